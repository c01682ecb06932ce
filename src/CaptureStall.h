// Audio the device overwrote before the capture callback read it.
//
// RtAudio's ALSA backend sets the stop threshold past the ring's boundary, so
// an overrun neither stops the stream nor gets reported. When the callback
// thread is held off until the device has captured more than its buffer
// holds (B frames: periods x period), ALSA goes on writing round the ring,
// and the reads that follow hand over, as if in sequence, audio B frames (or
// a multiple) later than the frames they stand for: with the reader L frames
// behind, the L - B frames from its position on are lost, and the stream
// then goes on in order. Nothing marks such a block; only time does.
//
// The device captures at the nominal rate against the monotonic clock, and
// the callback never gets a frame before it was captured, so the highest
// "frames handed over minus rate x arrival time" of the last 16 s (frames
// handed over, whether or not the ring buffer had room for them) pins the
// device's position: B frames later than that, any block that arrives
// further behind was read from an overwritten ring. The last 64 blocks are
// looked at again whenever the baseline rises, so a thread held off from its
// first block is found too (the first blocks on ALSA's dsnoop plugin may hand
// over a whole slave buffer of older audio). A window, not the whole run: a
// device whose clock drifts, or a clock that once jumped (seen in an emulated
// guest under load), would otherwise leave the baseline too high for good.
// The damage is then named in the stored stream, where the data files have
// it; frames the ring buffer had no room for are lost the other way (in no
// file) and are not counted here again.
// Limits: the stretch named covers the damage and is at most about one and
// a half periods longer (a thread held off between its read and its
// callback shows the loss one block early; half a block is added for the
// reader's own wake-up latency); a block that came back less than the
// buffer behind counts as no loss; the device's clock must be within about 0.1 % of the
// nominal rate (0.1 % of the 16 s window is 768 frames); a thread that stays
// more than the buffer behind for longer than the window is no longer seen.
// Only for backends that behave so (ALSA through RtAudio).
#ifndef CAPTURE_STALL_H
#define CAPTURE_STALL_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// One stretch of stored frames that hold later audio.
struct StallLoss {
    // Where a stretch lies when there was no room left to note it.
    static constexpr uint64_t Unplaced = UINT64_MAX;
    uint64_t firstFrame = 0; // in the run's stored stream, or Unplaced
    uint64_t frames = 0;
    uint64_t lagFrames = 0; // how far behind the capture thread had fallen
};

class CaptureStall {
public:
    // bufferFrames is the device's ring; 0 keeps the detection off.
    CaptureStall(uint64_t bufferFrames, uint32_t rate);

    // The ring a backend overwrites unnoticed: periods x period on ALSA
    // (the library's name "alsa"); 0, nothing to watch, on the others.
    static uint64_t RingFrames(const std::string& api, unsigned int periods, unsigned int periodFrames);

    // Sets the ring once the stream is open, before it starts.
    void Open(uint64_t bufferFrames) { m_Buffer = bufferFrames; }

    // Block() with the arrival time read now (CLOCK_MONOTONIC: a vDSO call,
    // no system call where the clock source allows).
    void Arrived(uint64_t firstFrame, uint32_t frames, uint64_t storedFirst, uint32_t stored);

    // On the callback thread, for each block, before it is stored: when it
    // arrived (monotonic clock, ns), its first frame among the frames
    // captured (timing goes by these: frames the ring buffer had no room
    // for were captured all the same), its length, where the part of it
    // that is stored begins in the stored stream and how long that part is
    // (the rest is dropped). Only stored frames are counted as overwritten:
    // a dropped one is in no data file. Constant work: no allocation, lock
    // or system call.
    void Block(int64_t arrivalNs, uint64_t firstFrame, uint32_t frames, uint64_t storedFirst, uint32_t stored);

    // Stored frames found overwritten so far (any thread).
    uint64_t LostFrames() const { return m_Lost.load(std::memory_order_relaxed); }
    const std::atomic<uint64_t>* LostCounter() const { return &m_Lost; }
    uint64_t BufferFrames() const { return m_Buffer; }

    // Main thread: hands each stretch noticed since the last call to report,
    // contiguous pieces joined into one. A stretch still growing is kept for
    // the next call unless final (the stream has stopped).
    void Take(const std::function<void(const StallLoss&)>& report, bool final);
    // Main thread: the first stored frame of a stretch noticed but not yet
    // handed to Take's report (one still growing, or kept to see whether it
    // grows); UINT64_MAX when there is none.
    uint64_t FirstUntold() const;

private:
    struct Arrival {
        double position;
        uint64_t firstFrame; // captured
        uint32_t frames;
        uint32_t stored;
        uint64_t storedFirst;
    };
    void note(const Arrival& a);
    void account(uint64_t to);
    void add(uint64_t storedFirst, uint64_t frames);
    void close();

    // Room for the stretches between two reads by main; more are counted
    // unplaced. The object lives on main's stack: 1024 slots overflowed the
    // sanitizer builds' stack, so the room stays small.
    static constexpr size_t Slots = 64;
    // Blocks looked at again whenever one arrives: 64 periods of 1024 frames
    // are 1.4 s.
    static constexpr uint64_t HistoryBlocks = 64;
    uint64_t m_Buffer;
    const double m_FramesPerNs;
    struct Window {
        int64_t second;
        double highest;
        bool used;
    };
    static constexpr uint64_t WindowSeconds = 16;
    // Callback thread only. The damage is judged among captured frames:
    // [m_DamageFrom, m_CoveredTo) is the latest stretch, which may reach
    // into blocks still to come; up to m_AccountedTo it has been turned into
    // stored frames.
    bool m_Started = false;
    double m_Baseline = 0.0; // highest frames - rate x time of the window
    std::array<Window, WindowSeconds> m_Window{};
    bool m_Damaged = false;
    uint64_t m_DamageFrom = 0;
    uint64_t m_CoveredTo = 0;
    uint64_t m_AccountedTo = 0;
    uint64_t m_Lag = 0;
    std::array<Arrival, HistoryBlocks> m_History{};
    uint64_t m_Blocks = 0;
    // The piece of stored frames being noted: the newest slot, which only
    // grows until closed (or, with no slot free, frames counted unplaced).
    bool m_Open = false;
    bool m_OpenUnplaced = false;
    uint64_t m_OpenEnd = 0;
    uint64_t m_OpenFrames = 0;
    // Single producer (callback), single consumer (main): a slot's
    // firstFrame is set before it is published; its frames and lag may grow
    // until closed is set.
    struct Slot {
        uint64_t firstFrame = 0;
        std::atomic<uint64_t> frames{0};
        std::atomic<uint64_t> lagFrames{0};
        std::atomic<bool> closed{false};
    };
    std::array<Slot, Slots> m_Slots{};
    std::atomic<uint64_t> m_Written{0};
    std::atomic<uint64_t> m_Unlisted{0};
    std::atomic<uint64_t> m_Lost{0};
    std::atomic<uint64_t> m_Consumed{0};
    // Main thread only.
    uint64_t m_UnlistedTold = 0;
    StallLoss m_Pending;
    bool m_HavePending = false;
};

// The journal's line for a stretch, e.g. "lost 4032 frames at D000000 frame
// 48128: the capture thread fell 8128 frames behind, past the audio device's
// buffer of 4096 frames; these frames hold later audio".
std::string StallLossText(const StallLoss& loss, uint64_t bufferFrames, uint64_t framesPerFile);

#endif

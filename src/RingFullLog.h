// Where the capture callback dropped frames for want of room in the ring
// buffer. A run of drops lies between two stored frames: at the place in
// the stored stream where the next stored frame goes (`at`, the frames
// stored before it). The callback notes each run as it grows; the health
// report reads them, so that each data file's line counts the drops that
// came after its first frame and before the next file's, and so that a
// stored frame is turned into a captured one exactly.
//
// Publish order: the callback notes a run after storing the frames before
// it, and before storing any frame after it; so a reader that has seen
// frame `at` of the ring (acquire) finds the whole run here.
#ifndef RING_FULL_LOG_H
#define RING_FULL_LOG_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

class RingFullLog {
public:
    // Where a run lies when there was no room left to note it.
    static constexpr uint64_t Unplaced = UINT64_MAX;

    // Callback thread: `frames` more frames dropped, with `at` frames stored
    // before them. Constant work: no allocation, lock or system call.
    void Dropped(uint64_t at, uint64_t frames);

    // Main thread: hands over what the runs grew by since the last call,
    // as (at, frames), in the order they happened.
    void Take(const std::function<void(uint64_t at, uint64_t frames)>& grown);

private:
    // Runs between two reads by main: about one per drain while the ring
    // stays full.
    static constexpr size_t Slots = 64;
    struct Slot {
        uint64_t at = 0;
        std::atomic<uint64_t> frames{0};
    };
    // Single producer (callback), single consumer (main): a slot's `at` is
    // set before it is published; its frames grow while it is the newest.
    std::array<Slot, Slots> m_Slots{};
    std::atomic<uint64_t> m_Written{0};
    std::atomic<uint64_t> m_Consumed{0};
    std::atomic<uint64_t> m_Unlisted{0};
    // Callback thread only.
    bool m_Open = false;
    bool m_OpenUnplaced = false;
    uint64_t m_OpenAt = 0;
    uint64_t m_OpenFrames = 0;
    // Main thread only.
    uint64_t m_Taken = 0; // of the oldest slot not yet consumed
    uint64_t m_UnlistedTaken = 0;
};

#endif

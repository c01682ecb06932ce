// When each captured frame arrived, from pairs of the capture callback's
// frame count with the clocks.
//
// The count moves a block at a time, and the callback that moves it runs
// some time after the block's last frame arrived, so every pair (n, t) only
// says that frame count n was reached at or before t. Frame arrival is a
// straight line in time; the best estimate of it is the lower envelope of
// the pairs: the line under all of them that touches them. Pairs taken just
// after the count moved lie close to the line; late ones cost nothing.
#ifndef FRAMECLOCK_H
#define FRAMECLOCK_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

// A frame count with CLOCK_MONOTONIC and CLOCK_REALTIME read just after it,
// and whether the kernel had the system clock synchronized then.
struct FramePair {
    uint64_t frames;
    int64_t monoNs;
    int64_t realNs;
    bool synchronized = false;
};

// A step of the system clock seen between two pairs: CLOCK_REALTIME moved
// byNs against CLOCK_MONOTONIC; atNs is its reading, after the step, at the
// first pair that saw it.
struct ClockStep {
    int64_t byNs;
    int64_t atNs;
};

// Where a frame lies on the system clock, and what that clock was worth.
struct FrameTime {
    // CLOCK_REALTIME as it read at the pair nearest the frame, so a later
    // step of the clock does not move it.
    int64_t realNs = 0;
    // The kernel's synchronization state at that pair.
    bool synchronized = false;
    // The steps of the clock since that pair, summed: realNs + steppedAfterNs
    // is the frame's time on the clock as it reads after them.
    int64_t steppedAfterNs = 0;
};

class FrameClock {
public:
    explicit FrameClock(uint32_t nominalRate);

    // Sleeps about sleepNs, stretched to end just before the first block the
    // pairs kept so far foretell after it; then waits at most waitNs for
    // count to move, and reads both clocks: the pair is taken within a poll
    // of a block's arrival. A signal cuts the sleep short, and then it pairs
    // at once.
    FramePair Take(const std::atomic<uint64_t>& count, int64_t sleepNs, int64_t waitNs) const;
    // Whether the kernel considers the system clock synchronized (adjtimex).
    static bool ClockSynchronized();

    // Keeps a pair; pairs at count 0 (taken before the first block, so they
    // bound nothing) and pairs whose count did not rise are ignored. Every
    // pair is looked at for a step of the system clock since the previous
    // one: true, with aStep filled, when there was one.
    bool Add(const FramePair& aPair, ClockStep* aStep = nullptr);
    // Drops the pairs no longer needed for frames from `frame` on: those
    // more than the timing window older than the pair nearest to it.
    void Forget(uint64_t frame);

    // CLOCK_REALTIME instant at which frame count `frame` was reached, i.e.
    // the arrival of frame number `frame`. False with no pairs at all.
    bool TimeOfFrame(uint64_t frame, FrameTime& aTime) const;
    bool TimeOfFrame(uint64_t frame, int64_t& realNs) const;
    // Capture rate over frames [from, to] against CLOCK_MONOTONIC, in parts
    // per million off the nominal rate. False unless the pairs inside span
    // at least MinimumRateSpan seconds.
    bool RatePpm(uint64_t from, uint64_t to, double& ppm) const;

    size_t Pairs() const { return m_Pairs.size(); }
    // Steps of the system clock seen so far.
    uint64_t Steps() const { return m_Steps; }

private:
    // A pair kept, with the steps seen before it.
    struct KeptPair : FramePair {
        int64_t steppedBeforeNs = 0;
    };

    size_t nearestTo(uint64_t frame) const;
    bool nextArrival(int64_t afterNs, int64_t& dueNs, int64_t& blockNs) const;
    bool envelopeSlope(size_t first, size_t last, double& nsPerFrame) const;

    std::deque<KeptPair> m_Pairs;
    uint32_t m_Rate;
    bool m_Offset_known;    // a pair has been looked at
    int64_t m_Offset_ns;    // CLOCK_REALTIME - CLOCK_MONOTONIC at the last pair
    int64_t m_Offset_mono;  // and that pair's CLOCK_MONOTONIC
    uint64_t m_Steps;
    int64_t m_Stepped_ns;   // the sum of the steps
};

#endif

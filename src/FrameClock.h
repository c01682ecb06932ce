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

// A frame count with CLOCK_MONOTONIC and CLOCK_REALTIME read just after it.
struct FramePair {
    uint64_t frames;
    int64_t monoNs;
    int64_t realNs;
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
    // bound nothing) and pairs whose count did not rise are ignored.
    void Add(const FramePair& aPair);
    // Drops the pairs no longer needed for frames from `frame` on: those
    // more than the timing window older than the pair nearest to it.
    void Forget(uint64_t frame);

    // CLOCK_REALTIME instant at which frame count `frame` was reached, i.e.
    // the arrival of frame number `frame`. False with no pairs at all.
    bool TimeOfFrame(uint64_t frame, int64_t& realNs) const;
    // Capture rate over frames [from, to] against CLOCK_MONOTONIC, in parts
    // per million off the nominal rate. False unless the pairs inside span
    // at least MinimumRateSpan seconds.
    bool RatePpm(uint64_t from, uint64_t to, double& ppm) const;

    size_t Pairs() const { return m_Pairs.size(); }

private:
    size_t nearestTo(uint64_t frame) const;
    bool nextArrival(int64_t afterNs, int64_t& dueNs) const;
    bool envelopeSlope(size_t first, size_t last, double& nsPerFrame) const;

    std::deque<FramePair> m_Pairs;
    uint32_t m_Rate;
};

#endif

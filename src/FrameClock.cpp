#include "FrameClock.h"

#include <sys/timex.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace {

// Pairs up to this far in time from a frame's nearest one place it; a minute
// holds about sixty, enough for some to fall within a poll of a block's
// arrival, and little enough for a slope error of a few ppm not to count.
const double TimingWindowSeconds = 60.0;
// A shorter span gives no useful rate: the pairs' spread over it would show
// as tens of ppm.
const double MinimumRateSpan = 20.0;
// How Take meets the next block: its sleep is stretched to end Lead before
// the first block the pairs so far foretell, and from there it looks at the
// count every Poll. A pair is thus late by about a poll, not up to a block;
// the lead keeps each pair an observation of the block's arrival rather
// than of the forecast. The sleep itself replaces the pass's own, so a pass
// costs only the few polls more wake-ups. Where nothing can be foreseen yet
// it polls all the way; between foretold blocks ever less often, up to
// MaxPoll apart.
const int64_t LeadNs = 350000;
const long PollNs = 120000;
const long MaxPollNs = 4000000;
// The pairs that foretell the next block: the last few seconds.
const size_t RecentPairs = 8;
// A step of the system clock: CLOCK_REALTIME against CLOCK_MONOTONIC moving
// by more than StepBoundNs plus SlewPpm of the time between two pairs. Both
// clocks run at the rate NTP sets, so their difference only changes when
// the system clock is set (or a leap second is inserted); the bound covers
// reading the two one after the other (bracketed in Take, microseconds)
// and, were the system clock slewed on its own, NTP's fastest slew of
// 500 ppm over the time between the pairs. It is far below the smallest
// step NTP clients make (ntpd's 128 ms; chrony and systemd-timesyncd slew
// smaller offsets), so every step they make is seen.
const int64_t StepBoundNs = 50000000;
const double SlewPpm = 500.0;
// Reading the two clocks once more when the reading took longer than this
// (a preemption between them).
const int64_t ReadBracketNs = 200000;

int64_t read_clock(clockid_t clock)
{
    struct timespec now {};
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

} // namespace

FrameClock::FrameClock(uint32_t nominalRate)
    : m_Rate(nominalRate), m_Offset_known(false), m_Offset_ns(0), m_Offset_mono(0), m_Steps(0), m_Stepped_ns(0)
{
}

FramePair FrameClock::Take(const std::atomic<uint64_t>& count, int64_t sleepNs, int64_t waitNs) const
{
    int64_t wake = read_clock(CLOCK_MONOTONIC) + sleepNs;
    int64_t due = 0;
    int64_t period = 0;
    if (nextArrival(wake + LeadNs, due, period)) {
        wake = due - LeadNs;
    }
    bool interrupted = false;
    if (wake > read_clock(CLOCK_MONOTONIC)) {
        const struct timespec until = {static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
        interrupted = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR;
    }
    // A signal ends the wait at once: the caller has to see it.
    const uint64_t before = count.load(std::memory_order_relaxed);
    const int64_t deadline = interrupted ? 0 : read_clock(CLOCK_MONOTONIC) + waitNs;
    // Around each foretold block (a lead either side) it polls every Poll.
    // A block not in by then came late (its callback ran late): its pair
    // lies above the envelope anyway and a later look costs it little, so
    // between blocks the interval doubles, up to the next block's lead. The
    // pairs that shape the envelope are still taken within a poll, and a
    // loaded machine, where the callback often runs late, is spared most of
    // the wake-ups. With nothing foretold yet, it polls every Poll.
    long interval = PollNs;
    uint64_t frames = before;
    for (int64_t now = read_clock(CLOCK_MONOTONIC); frames == before && now < deadline;
         now = read_clock(CLOCK_MONOTONIC)) {
        long sleep = PollNs;
        const int64_t phase = period > 2 * LeadNs && now > due ? (now - due) % period : 0;
        if (phase > LeadNs && phase < period - LeadNs) {
            interval = std::min(2 * interval, MaxPollNs);
            sleep = static_cast<long>(std::max<int64_t>(PollNs, std::min<int64_t>(interval, period - LeadNs - phase)));
        } else {
            interval = PollNs;
        }
        const struct timespec poll = {0, sleep};
        if (nanosleep(&poll, nullptr) != 0) {
            break;
        }
        frames = count.load(std::memory_order_relaxed);
    }
    FramePair aPair{};
    aPair.frames = count.load(std::memory_order_relaxed);
    aPair.monoNs = read_clock(CLOCK_MONOTONIC);
    // The system clock as it read at monoNs, from a reading bracketed by
    // the monotonic clock: a preemption between the two reads would
    // otherwise show as a step.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int64_t before = read_clock(CLOCK_MONOTONIC);
        const int64_t real = read_clock(CLOCK_REALTIME);
        const int64_t after = read_clock(CLOCK_MONOTONIC);
        aPair.realNs = real - (before - aPair.monoNs);
        if (after - before <= ReadBracketNs) {
            break;
        }
    }
    aPair.synchronized = ClockSynchronized();
    return aPair;
}

// When the first block due at or after afterNs should arrive: the counts
// move in blocks of a fixed length, the greatest common divisor of the
// counts seen; the recent pairs give the slope and the lowest of them, as
// seen along it, the offset.
bool FrameClock::nextArrival(int64_t afterNs, int64_t& dueNs, int64_t& blockNs) const
{
    if (m_Pairs.size() < 2) {
        return false;
    }
    const size_t first = m_Pairs.size() - std::min(m_Pairs.size(), RecentPairs);
    uint64_t block = 0;
    for (size_t i = first; i < m_Pairs.size(); ++i) {
        uint64_t a = block, b = m_Pairs[i].frames;
        while (b != 0) {
            const uint64_t r = a % b;
            a = b;
            b = r;
        }
        block = a;
    }
    const FramePair& oldest = m_Pairs[first];
    const FramePair& newest = m_Pairs.back();
    if (block == 0 || newest.frames <= oldest.frames) {
        return false;
    }
    const double slope = static_cast<double>(newest.monoNs - oldest.monoNs) /
                         static_cast<double>(newest.frames - oldest.frames);
    // The arrival of newest.frames along the lower envelope of the pairs.
    double offset = 0.0;
    for (size_t i = first; i < m_Pairs.size(); ++i) {
        const double along = (static_cast<double>(m_Pairs[i].frames) - static_cast<double>(newest.frames)) * slope;
        offset = std::min(offset, static_cast<double>(m_Pairs[i].monoNs - newest.monoNs) - along);
    }
    const double newestArrival = static_cast<double>(newest.monoNs) + offset;
    const double period = static_cast<double>(block) * slope;
    const double blocks = std::ceil((static_cast<double>(afterNs) - newestArrival) / period);
    if (!(blocks >= 0.0) || blocks > 1e6) {
        return false; // a forecast for long past the pairs is no forecast
    }
    dueNs = static_cast<int64_t>(newestArrival + blocks * period);
    blockNs = static_cast<int64_t>(period);
    return true;
}

bool FrameClock::ClockSynchronized()
{
    struct timex tx {};
    const int state = adjtimex(&tx);
    return state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
}

bool FrameClock::Add(const FramePair& aPair, ClockStep* aStep)
{
    const int64_t offset = aPair.realNs - aPair.monoNs;
    bool stepped = false;
    if (m_Offset_known) {
        const int64_t by = offset - m_Offset_ns;
        const double between = static_cast<double>(aPair.monoNs - m_Offset_mono);
        const double bound = static_cast<double>(StepBoundNs) + std::fabs(between) * SlewPpm / 1e6;
        if (std::fabs(static_cast<double>(by)) > bound) {
            stepped = true;
            ++m_Steps;
            m_Stepped_ns += by;
            if (aStep != nullptr) {
                *aStep = ClockStep{by, aPair.realNs};
            }
        }
    }
    m_Offset_known = true;
    m_Offset_ns = offset;
    m_Offset_mono = aPair.monoNs;

    // A later pair at the same count (a stream that stopped) bounds less
    // than the one before it.
    if (aPair.frames != 0 && (m_Pairs.empty() || aPair.frames > m_Pairs.back().frames)) {
        KeptPair kept;
        static_cast<FramePair&>(kept) = aPair;
        kept.steppedBeforeNs = m_Stepped_ns;
        m_Pairs.push_back(kept);
    }
    return stepped;
}

void FrameClock::Forget(uint64_t frame)
{
    if (m_Pairs.empty()) {
        return;
    }
    const int64_t keepFrom = m_Pairs[nearestTo(frame)].monoNs - static_cast<int64_t>(TimingWindowSeconds * 1e9);
    while (m_Pairs.front().monoNs < keepFrom) {
        m_Pairs.pop_front();
    }
}

size_t FrameClock::nearestTo(uint64_t frame) const
{
    size_t nearest = 0;
    double nearestDistance = HUGE_VAL;
    for (size_t i = 0; i < m_Pairs.size(); ++i) {
        const double distance = std::fabs(static_cast<double>(m_Pairs[i].frames) - static_cast<double>(frame));
        if (distance < nearestDistance) {
            nearestDistance = distance;
            nearest = i;
        }
    }
    return nearest;
}

// The slope of the lower envelope between the pairs [first, last]: the line
// through the lowest pair of the first third and the lowest pair of the
// last third, lowest as seen along the previous estimate of the slope. Two
// or three rounds settle it.
bool FrameClock::envelopeSlope(size_t first, size_t last, double& nsPerFrame) const
{
    const size_t count = last - first + 1;
    const size_t third = std::max<size_t>(1, count / 3);
    const FramePair& origin = m_Pairs[first];
    auto height = [&](size_t i, double slope) {
        return static_cast<double>(m_Pairs[i].monoNs - origin.monoNs) -
               slope * static_cast<double>(m_Pairs[i].frames - origin.frames);
    };
    auto lowest = [&](size_t from, size_t to, double slope) {
        size_t best = from;
        for (size_t i = from + 1; i <= to; ++i) {
            if (height(i, slope) < height(best, slope)) {
                best = i;
            }
        }
        return best;
    };
    double slope = 1e9 / m_Rate;
    for (int round = 0; round < 4; ++round) {
        const size_t a = lowest(first, first + third - 1, slope);
        const size_t b = lowest(last - third + 1, last, slope);
        if (m_Pairs[b].frames == m_Pairs[a].frames) {
            return false;
        }
        slope = static_cast<double>(m_Pairs[b].monoNs - m_Pairs[a].monoNs) /
                static_cast<double>(m_Pairs[b].frames - m_Pairs[a].frames);
    }
    nsPerFrame = slope;
    return std::isfinite(slope) && slope > 0.0;
}

bool FrameClock::RatePpm(uint64_t from, uint64_t to, double& ppm) const
{
    size_t first = 0;
    while (first < m_Pairs.size() && m_Pairs[first].frames < from) {
        ++first;
    }
    size_t last = first;
    while (last + 1 < m_Pairs.size() && m_Pairs[last + 1].frames <= to) {
        ++last;
    }
    if (first >= m_Pairs.size() || m_Pairs[last].monoNs - m_Pairs[first].monoNs < MinimumRateSpan * 1e9) {
        return false;
    }
    double nsPerFrame = 0.0;
    if (!envelopeSlope(first, last, nsPerFrame)) {
        return false;
    }
    ppm = (1e9 / nsPerFrame / m_Rate - 1.0) * 1e6;
    return true;
}

bool FrameClock::TimeOfFrame(uint64_t frame, int64_t& realNs) const
{
    FrameTime aTime;
    const bool known = TimeOfFrame(frame, aTime);
    realNs = aTime.realNs;
    return known;
}

bool FrameClock::TimeOfFrame(uint64_t frame, FrameTime& aTime) const
{
    if (m_Pairs.empty()) {
        return false;
    }
    const size_t nearest = nearestTo(frame);
    // The pairs within a window of time around the nearest one.
    const int64_t window = static_cast<int64_t>(TimingWindowSeconds * 1e9);
    size_t first = nearest;
    while (first > 0 && m_Pairs[nearest].monoNs - m_Pairs[first - 1].monoNs <= window) {
        --first;
    }
    size_t last = nearest;
    while (last + 1 < m_Pairs.size() && m_Pairs[last + 1].monoNs - m_Pairs[nearest].monoNs <= window) {
        ++last;
    }
    // The slope from the window when it spans enough time, else from all
    // the pairs kept (a short span still beats assuming the nominal rate:
    // over a few seconds its error carries little); the nominal rate only
    // when there is one pair.
    const int64_t span = static_cast<int64_t>(MinimumRateSpan * 1e9);
    double nsPerFrame = 1e9 / m_Rate;
    double measured = 0.0;
    if (m_Pairs[last].monoNs - m_Pairs[first].monoNs >= span && envelopeSlope(first, last, measured)) {
        nsPerFrame = measured;
    } else if (m_Pairs.size() > 1 && envelopeSlope(0, m_Pairs.size() - 1, measured)) {
        nsPerFrame = measured;
    }
    // Each pair, carried back (or forward) along the slope to the frame,
    // bounds its arrival from above: the lowest bound is the estimate.
    double best = HUGE_VAL;
    for (size_t i = first; i <= last; ++i) {
        const double frames = static_cast<double>(m_Pairs[i].frames) - static_cast<double>(frame);
        const double at = static_cast<double>(m_Pairs[i].monoNs - m_Pairs[nearest].monoNs) - frames * nsPerFrame;
        best = std::min(best, at);
    }
    // From the monotonic clock to the system clock with the offset between
    // them at the nearest pair alone, so a step of the system clock among
    // the pairs neither shifts an earlier frame nor mixes two offsets; the
    // time says what that pair's clock was worth.
    const KeptPair& used = m_Pairs[nearest];
    aTime.realNs = used.realNs + static_cast<int64_t>(std::llround(best));
    aTime.synchronized = used.synchronized;
    aTime.steppedAfterNs = m_Stepped_ns - used.steppedBeforeNs;
    return true;
}

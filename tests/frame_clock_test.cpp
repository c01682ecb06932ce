// Frame arrival times and the capture rate from (frame count, clock) pairs.
// The pairs are made here the way the recorder's passes see a device: the
// count moves a block at a time, and a pass reads it some time after.
#include "FrameClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>
#include <algorithm>
#include <time.h>
#include <thread>

namespace {

const uint32_t Rate = 48000;
const uint32_t Block = 512;
const int64_t Second = 1000000000;
// A polled pass sees the count move up to a poll (0.1 ms) late, and later
// still when it wakes late.
const double PollNs = 3e5;

// A device whose frame n arrives at startNs + n / (Rate * (1 + ppm / 1e6)),
// and a system clock that reads realOffsetNs ahead of the monotonic one.
struct Device {
    double ppm;
    int64_t startNs = 5 * Second;
    int64_t realOffsetNs = int64_t{1797322605} * Second;

    double arrival(uint64_t frame) const { return startNs + frame * 1e9 / (Rate * (1 + ppm / 1e6)); }

    // A pass at monotonic time t that read the count latencyNs after it
    // last moved: the count is that of the last block in by t - latency.
    FramePair pairAt(double t, double latencyNs) const
    {
        uint64_t blocks = 0;
        while (arrival((blocks + 1) * Block) <= t - latencyNs) {
            ++blocks;
        }
        return {blocks * Block, static_cast<int64_t>(t), static_cast<int64_t>(t) + realOffsetNs};
    }
};

// Passes once a second (plus scheduling slack) for `seconds`; polled passes
// wait for the count to move and read it within pollLatencyNs, others read
// it wherever the block stands.
FrameClock passes(const Device& d, double seconds, bool polled, double pollLatencyNs, unsigned seed,
                  uint64_t* blocksSeen = nullptr)
{
    FrameClock clock(Rate);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> slack(0.0, 3e6);
    std::uniform_real_distribution<double> latency(0.0, pollLatencyNs);
    double t = d.startNs + 1e9;
    uint64_t blocks = 0;
    while (t < d.startNs + seconds * 1e9) {
        t += 1e9 + slack(random);
        FramePair aPair{};
        if (polled) {
            // The next block after t, seen a little later.
            const uint64_t next = static_cast<uint64_t>((t - d.startNs) / 1e9 * Rate * (1 + d.ppm / 1e6) / Block) + 1;
            const double seen = d.arrival(next * Block) + latency(random);
            aPair = {next * Block, static_cast<int64_t>(seen), static_cast<int64_t>(seen) + d.realOffsetNs};
            t = seen;
        } else {
            aPair = d.pairAt(t, 0.0);
        }
        clock.Add(aPair);
        ++blocks;
    }
    if (blocksSeen != nullptr) {
        *blocksSeen = blocks;
    }
    return clock;
}

struct RateCase {
    double ppm;
    double seconds;
    bool polled;
    double tolerancePpm;
};

class MeasuredRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(MeasuredRate, IsMeasuredFromTheLowerEnvelope)
{
    const RateCase& c = GetParam();
    for (unsigned seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(seed);
        const Device d{c.ppm};
        const FrameClock clock = passes(d, c.seconds, c.polled, PollNs, seed);
        double ppm = 0.0;
        ASSERT_TRUE(clock.RatePpm(0, UINT64_MAX, ppm));
        EXPECT_NEAR(ppm, c.ppm, c.tolerancePpm);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, MeasuredRate,
    ::testing::Values(
        // Polled passes: a minute is enough for a few ppm.
        RateCase{100, 60, true, 5}, RateCase{-100, 60, true, 5}, RateCase{0, 60, true, 5},
        RateCase{1000, 60, true, 5},
        // Passes that do not wait see the count up to a block (10.7 ms)
        // late; the envelope still finds the rate over a ten-minute file.
        RateCase{100, 600, false, 5}));

TEST(FrameClock, PlacesAFrameInTimeWithinAPollOfTheTruth)
{
    const Device d{100};
    const FrameClock clock = passes(d, 120, true, PollNs, 3);
    for (uint64_t frame : {uint64_t{0}, uint64_t{48000} * 30 + 17, uint64_t{48000} * 119}) {
        SCOPED_TRACE(frame);
        int64_t realNs = 0;
        ASSERT_TRUE(clock.TimeOfFrame(frame, realNs));
        EXPECT_NEAR(static_cast<double>(realNs), d.arrival(frame) + d.realOffsetNs, 0.5e6);
    }
}

TEST(FrameClock, UsesTheSystemClockOffsetOfTheNearestPair)
{
    // The system clock is stepped by an hour half way: a frame before the
    // step keeps the offset of its time.
    Device d{0};
    FrameClock clock(Rate);
    for (int s = 1; s <= 60; ++s) {
        FramePair aPair = d.pairAt(d.startNs + s * 1e9, 0.0);
        if (s > 30) {
            aPair.realNs += 3600 * Second;
        }
        clock.Add(aPair);
    }
    int64_t early = 0, late = 0;
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 10, early));
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 50, late));
    EXPECT_NEAR(static_cast<double>(early), d.arrival(48000 * 10) + d.realOffsetNs, 11e6);
    EXPECT_NEAR(static_cast<double>(late), d.arrival(48000 * 50) + d.realOffsetNs + 3600e9, 11e6);
}

// Pairs once a second whose system clock moves against the monotonic one
// by moveNs between two of them, half way: a step only past 50 ms (plus
// 500 ppm of the time between the pairs); slewing and a preempted read are
// no step. A leap second is one.
struct StepCase {
    const char* name;
    int64_t moveNs;
    double gapSeconds;
    bool step;
};

void PrintTo(const StepCase& c, std::ostream* os)
{
    *os << c.name;
}

class ClockSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(ClockSteps, AreToldWithTheirSizeAndTime)
{
    const StepCase& c = GetParam();
    const Device d{0};
    FrameClock clock(Rate);
    int64_t t = d.startNs;
    int64_t moved = 0;
    int steps = 0;
    ClockStep seen{0, 0};
    for (int s = 1; s <= 40; ++s) {
        t += s == 21 ? static_cast<int64_t>(c.gapSeconds * 1e9) : Second;
        FramePair aPair = d.pairAt(static_cast<double>(t), 0.0);
        if (s == 21) {
            moved = c.moveNs;
        }
        aPair.realNs += moved;
        ClockStep aStep{0, 0};
        if (clock.Add(aPair, &aStep)) {
            ++steps;
            seen = aStep;
            EXPECT_EQ(s, 21);
            EXPECT_EQ(aStep.atNs, aPair.realNs) << "the clock's reading after the step";
        }
    }
    EXPECT_EQ(steps, c.step ? 1 : 0);
    EXPECT_EQ(clock.Steps(), c.step ? 1u : 0u);
    if (c.step) {
        EXPECT_EQ(seen.byNs, c.moveNs);
    }
    // A frame before the step keeps the clock of its time and says how far
    // it was stepped since; a frame after it is on the stepped clock.
    FrameTime early, late;
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 5, early));
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 35, late));
    EXPECT_NEAR(static_cast<double>(early.realNs), d.arrival(48000 * 5) + d.realOffsetNs, 11e6);
    EXPECT_EQ(early.steppedAfterNs, c.step ? c.moveNs : 0);
    EXPECT_EQ(late.steppedAfterNs, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Moves, ClockSteps,
    ::testing::Values(StepCase{"ntpStepsForwardAnHour", 3600 * Second + 123000000, 1.0, true},
                      StepCase{"stepBack", -2 * Second, 1.0, true},
                      StepCase{"leapSecond", -Second, 1.0, true},
                      StepCase{"justPastTheBound", 51000000, 1.0, true},
                      StepCase{"readPreemptedWithinTheBound", 40000000, 1.0, false},
                      StepCase{"slewOverALongStall", 70000000, 300.0, false},
                      StepCase{"none", 0, 1.0, false}));

// clock= speaks of the pair a time came from: the nearest to the frame.
TEST(FrameClock, SynchronizationIsThatOfTheNearestPair)
{
    const Device d{0};
    FrameClock clock(Rate);
    for (int s = 1; s <= 60; ++s) {
        FramePair aPair = d.pairAt(d.startNs + s * 1e9, 0.0);
        aPair.synchronized = s > 30; // NTP synchronized half way
        clock.Add(aPair);
    }
    FrameTime early, late;
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 10, early));
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 50, late));
    EXPECT_FALSE(early.synchronized) << "a time taken before synchronization";
    EXPECT_TRUE(late.synchronized);
}

TEST(FrameClock, SaysWhenItCannotTell)
{
    FrameClock clock(Rate);
    int64_t realNs = 0;
    double ppm = 0.0;
    EXPECT_FALSE(clock.TimeOfFrame(0, realNs));
    // A pair at count 0 bounds nothing: taken before the first block.
    clock.Add({0, Second, Second});
    EXPECT_FALSE(clock.TimeOfFrame(0, realNs));
    // One pair places a frame along the nominal rate.
    clock.Add({48000, 2 * Second, 2 * Second});
    ASSERT_TRUE(clock.TimeOfFrame(0, realNs));
    EXPECT_EQ(realNs, Second);
    // Ten seconds of pairs are too few for a rate.
    for (int s = 2; s <= 10; ++s) {
        clock.Add({uint64_t{48000} * s, (s + 1) * Second, (s + 1) * Second});
    }
    EXPECT_FALSE(clock.RatePpm(0, UINT64_MAX, ppm));
}

TEST(FrameClock, ForgetsOnlyPairsFarBeforeTheFramesStillAskedFor)
{
    const Device d{0};
    FrameClock clock = passes(d, 700, true, PollNs, 4);
    const size_t before = clock.Pairs();
    clock.Forget(48000 * 600);
    // Pairs of the last 160 s stay: the 100 s since frame 600 s, and the
    // minute before it.
    EXPECT_NEAR(static_cast<double>(clock.Pairs()), 160.0, 3.0);
    EXPECT_LT(clock.Pairs(), before);
    int64_t realNs = 0;
    ASSERT_TRUE(clock.TimeOfFrame(48000 * 600, realNs));
    EXPECT_NEAR(static_cast<double>(realNs), d.arrival(48000 * 600) + d.realOffsetNs, 0.5e6);
    double ppm = 0.0;
    ASSERT_TRUE(clock.RatePpm(48000 * 600, UINT64_MAX, ppm));
    EXPECT_NEAR(ppm, 0.0, 10);
}

TEST(FrameClock, TakeWaitsForTheCountToMove)
{
    // The device moves the count a block every 5 ms until told to stop, so
    // that a move comes after Take first looks, however late this thread
    // gets there on a loaded machine.
    std::atomic<uint64_t> count(512);
    std::atomic<bool> stop(false);
    std::thread device([&count, &stop] {
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            count.fetch_add(512);
        }
    });
    const auto begun = std::chrono::steady_clock::now();
    const FrameClock clock(Rate);
    const FramePair moved = clock.Take(count, 0, 10 * Second);
    stop.store(true);
    device.join();
    EXPECT_GT(moved.frames, 512u);
    EXPECT_EQ(moved.frames % 512, 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(9));

    // A count that stands still is paired once the wait is over.
    const uint64_t last = count.load();
    const FramePair still = clock.Take(count, 0, 20000000);
    EXPECT_EQ(still.frames, last);
    EXPECT_GE(still.monoNs - moved.monoNs, 20000000);
}

// A device thread moving the count a block at a time: once the pairs
// foretell the blocks, Take stretches its sleep to end just before one is
// due and still pairs the count within a poll or so of its move, not a
// block later, and not at the forecast.
TEST(FrameClock, TakeForetellsTheNextBlock)
{
    const int64_t periodNs = int64_t{Block} * Second / Rate;
    std::atomic<uint64_t> count(0);
    std::atomic<bool> stop(false);
    std::vector<int64_t> movedAt(4096, 0); // by block number
    std::atomic<int64_t> startNs(0);
    std::thread device([&] {
        struct timespec t {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        const int64_t start = int64_t{t.tv_sec} * Second + t.tv_nsec;
        startNs.store(start);
        for (uint64_t block = 1; block < movedAt.size() && !stop.load(); ++block) {
            const int64_t due = start + static_cast<int64_t>(block) * periodNs;
            const struct timespec until = {static_cast<time_t>(due / Second), static_cast<long>(due % Second)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
            clock_gettime(CLOCK_MONOTONIC, &t);
            movedAt[block] = int64_t{t.tv_sec} * Second + t.tv_nsec;
            count.store(block * Block);
        }
    });
    FrameClock clock(Rate);
    std::vector<FramePair> pairs;
    for (int pass = 0; pass < 40; ++pass) {
        const FramePair aPair = clock.Take(count, 37000000, 25000000);
        clock.Add(aPair);
        pairs.push_back(aPair);
    }
    stop.store(true);
    device.join();

    std::vector<double> lateMs;
    for (size_t i = 10; i < pairs.size(); ++i) { // once foretelling has begun
        const uint64_t block = pairs[i].frames / Block;
        ASSERT_LT(block, movedAt.size());
        lateMs.push_back((pairs[i].monoNs - movedAt[block]) / 1e6);
    }
    std::sort(lateMs.begin(), lateMs.end());
    const double median = lateMs[lateMs.size() / 2];
    RecordProperty("median_late_ms", std::to_string(median));
    EXPECT_LT(median, 2.0) << "a block is " << periodNs / 1e6 << " ms";
}

} // namespace

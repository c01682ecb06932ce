// CaptureStall against a model of RtAudio's ALSA capture loop: a device that
// writes round a ring of B frames at its own rate, a reader that blocks for
// each period, is held off now and then, and calls back after each read.
// The model knows which stored frames hold later audio (those read while the
// device was more than B frames ahead); the detection must name them all,
// within one period.
#include "CaptureBuffer.h"
#include "CaptureStall.h"
#include "LossReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

const uint32_t Rate = 48000;
const uint32_t Period = 1024;
const uint64_t Buffer = 4 * Period;

struct Hold {
    uint64_t block;   // before this block's read (or, late, its callback)
    double seconds;   // how long the thread is held off
    bool afterRead;   // between the read and the callback
};

struct Range {
    uint64_t first, end;
};

struct Outcome {
    std::vector<Range> truth;    // stored frames that really hold later audio
    std::vector<StallLoss> told; // what the detection reported
};

// Blocks [from, to) find the ring buffer full: none of their frames is stored.
struct Full {
    uint64_t from = 0, to = 0;
};

// Runs blocks periods through the model and the detection.
Outcome run(uint64_t blocks, const std::vector<Hold>& holds, double ppm = 0.0, double jitter = 0.002, Full full = {},
            uint64_t buffer = Buffer)
{
    const double deviceRate = Rate * (1.0 + ppm / 1e6);
    CaptureStall stall(buffer, Rate);
    Outcome o;
    double ready = 0.01; // when the reader next asks for a block
    uint64_t corruptTo = 0;
    uint64_t seed = 12345;
    uint64_t dropped = 0;
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t first = k * Period;
        const bool stored = k < full.from || k >= full.to;
        double hold = 0.0, late = 0.0;
        for (const Hold& h : holds) {
            if (h.block == k) {
                (h.afterRead ? late : hold) += h.seconds;
            }
        }
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        const double wobble = jitter * static_cast<double>(seed >> 40) / static_cast<double>(1ULL << 24);
        // The read returns once the period is in and the reader got there.
        const double read = std::max(ready + hold, (first + Period) / deviceRate) + wobble;
        const uint64_t device = static_cast<uint64_t>(read * deviceRate);
        if (device > first + buffer) {
            const uint64_t from = std::max(first, corruptTo);
            const uint64_t to = std::min(device - buffer, first + Period);
            if (to > from) {
                // A dropped block holds nothing of a data file.
                if (stored && !o.truth.empty() && o.truth.back().end == from - dropped) {
                    o.truth.back().end = to - dropped;
                } else if (stored) {
                    o.truth.push_back({from - dropped, to - dropped});
                }
                corruptTo = to;
            }
        }
        const double arrival = read + late;
        stall.Block(static_cast<int64_t>(arrival * 1e9), first, Period, first - dropped, stored ? Period : 0);
        dropped += stored ? 0 : Period;
        ready = arrival + 20e-6;
        if (k % 50 == 0) {
            stall.Take([&o](const StallLoss& l) { o.told.push_back(l); }, false);
        }
    }
    stall.Take([&o](const StallLoss& l) { o.told.push_back(l); }, true);
    return o;
}

uint64_t total(const std::vector<StallLoss>& told)
{
    uint64_t n = 0;
    for (const StallLoss& l : told) {
        n += l.frames;
    }
    return n;
}

// Each stretch told covers its damage, and no more than a period and the
// margin (half of one) besides, past a buffer of bufferFrames.
void expectEachStretchTold(const Outcome& o, uint64_t bufferFrames)
{
    ASSERT_EQ(o.told.size(), o.truth.size());
    for (size_t i = 0; i < o.truth.size(); ++i) {
        const StallLoss& l = o.told[i];
        const Range& t = o.truth[i];
        EXPECT_LE(l.firstFrame, t.first);
        EXPECT_GE(l.firstFrame + l.frames, t.end);
        EXPECT_LE(l.frames, t.end - t.first + Period + Period / 2);
        EXPECT_GT(l.lagFrames, bufferFrames);
    }
}

TEST(CaptureStall, NamesEveryOverwrittenStretchWithinOnePeriod)
{
    struct Case {
        const char* what;
        std::vector<Hold> holds;
    };
    const std::vector<Case> cases = {
        {"held off 100 ms before a read", {{300, 0.100, false}}},
        {"held off 150 ms before a read", {{300, 0.150, false}}},
        {"held off 300 ms: more than two buffers", {{300, 0.300, false}}},
        {"held off between a read and its callback", {{300, 0.150, true}}},
        {"two stalls far apart", {{200, 0.120, false}, {900, 0.200, false}}},
        {"held off from the very first block", {{0, 0.200, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(1500, c.holds);
        ASSERT_FALSE(o.truth.empty());
        expectEachStretchTold(o, Buffer);
    }
}

// The buffer the recorder asks of ALSA: 16 periods, 341 ms. A reader held
// off for less loses nothing, however far it falls behind the 4 periods of
// before; past it, the damage is named as in a shallow one.
TEST(CaptureStall, ADeeperBufferIsWatchedAtItsOwnDepth)
{
    const uint64_t Deep = 16 * Period;
    const struct {
        const char* what;
        std::vector<Hold> holds;
        bool overwritten;
    } cases[] = {
        {"held off 150 ms", {{300, 0.150, false}}, false},
        {"held off 300 ms, back about 2000 frames short of the buffer", {{300, 0.300, false}}, false},
        {"held off 500 ms before a read", {{300, 0.500, false}}, true},
        {"held off 800 ms: more than two buffers", {{300, 0.800, false}}, true},
        {"held off 500 ms between a read and its callback", {{300, 0.500, true}}, true},
        {"held off 600 ms from the very first block", {{0, 0.600, false}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(1500, c.holds, 0.0, 0.002, {}, Deep);
        ASSERT_EQ(o.truth.empty(), !c.overwritten);
        expectEachStretchTold(o, Deep);
    }
}

TEST(CaptureStall, StaysQuietWhileTheReaderKeepsWithinTheBuffer)
{
    struct Case {
        const char* what;
        std::vector<Hold> holds;
        double ppm;
    };
    const std::vector<Case> cases = {
        {"on time", {}, 0.0},
        {"held off 60 ms, less than the buffer", {{300, 0.060, false}}, 0.0},
        {"held off 79 ms, back about 150 frames short of the buffer", {{300, 0.079, false}}, 0.0},
        {"device 500 ppm slow for ten minutes", {}, -500.0},
        {"device 500 ppm fast for ten minutes", {}, 500.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(28125, c.holds, c.ppm);
        EXPECT_TRUE(o.truth.empty());
        EXPECT_TRUE(o.told.empty()) << o.told.front().frames << " frames at " << o.told.front().firstFrame;
    }
}

// While the ring buffer is full the stored count stands still but the
// device goes on: that is no stall. And frames the device overwrote that
// then found no room in the ring are in no file: not counted here.
TEST(CaptureStall, FramesTheRingHadNoRoomForAreNeitherAStallNorOverwritten)
{
    struct Case {
        const char* what;
        std::vector<Hold> holds;
        Full full;
    };
    const std::vector<Case> cases = {
        {"a second of blocks dropped, on time", {}, {300, 347}},
        {"twenty seconds dropped, on time", {}, {300, 1238}},
        {"held off 150 ms while the ring was full", {{300, 0.150, false}}, {290, 400}},
        {"held off 150 ms, the ring full during the catch-up", {{300, 0.150, false}}, {301, 304}},
        {"held off 300 ms, the ring full part of the way", {{300, 0.300, false}}, {305, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(1500, c.holds, 0.0, 0.002, c.full);
        uint64_t damage = 0;
        for (const Range& t : o.truth) {
            damage += t.end - t.first;
        }
        uint64_t told = 0;
        for (const StallLoss& l : o.told) {
            told += l.frames;
            EXPECT_NE(l.firstFrame, StallLoss::Unplaced);
        }
        // Every damaged stored frame named, and no more than the margin
        // (a period and a half per stretch) besides.
        for (const Range& t : o.truth) {
            bool covered = false;
            for (const StallLoss& l : o.told) {
                covered = covered || (l.firstFrame <= t.first && l.firstFrame + l.frames >= t.end);
            }
            EXPECT_TRUE(covered) << "stored frames " << t.first << " to " << t.end << " not named";
        }
        EXPECT_LE(told, damage + o.truth.size() * (Period + Period / 2));
        if (o.truth.empty()) {
            EXPECT_EQ(told, 0u) << o.told.front().frames << " frames at " << o.told.front().firstFrame;
        }
    }
}

TEST(CaptureStall, SlowDeviceStillShowsAStallLateInTheRun)
{
    const Outcome o = run(28125, {{28000, 0.150, false}}, -500.0);
    ASSERT_EQ(o.truth.size(), 1u);
    ASSERT_EQ(o.told.size(), 1u);
    EXPECT_LE(o.told[0].firstFrame, o.truth[0].first);
    EXPECT_GE(o.told[0].firstFrame + o.told[0].frames, o.truth[0].end);
}

TEST(CaptureStall, OffWithoutABufferSize)
{
    CaptureStall stall(0, Rate);
    stall.Block(0, 0, Period, 0, Period);
    stall.Block(1000000000, Period, Period, Period, Period);
    std::vector<StallLoss> told;
    stall.Take([&told](const StallLoss& l) { told.push_back(l); }, true);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(stall.LostFrames(), 0u);
}

TEST(CaptureStall, MoreStallsThanSlotsAreCountedUnplaced)
{
    // A stall of 150 ms every 20 blocks and nobody taking them for ten
    // minutes: what does not fit is still counted.
    CaptureStall stall(Buffer, Rate);
    double ready = 0.01;
    for (uint64_t k = 0; k < 30200; ++k) {
        const double hold = k >= 100 && k % 20 == 0 ? 0.150 : 0.0;
        const double read = std::max(ready + hold, (k + 1) * Period / static_cast<double>(Rate));
        stall.Block(static_cast<int64_t>(read * 1e9), k * Period, Period, k * Period, Period);
        ready = read + 20e-6;
    }
    std::vector<StallLoss> told;
    stall.Take([&told](const StallLoss& l) { told.push_back(l); }, true);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().firstFrame, StallLoss::Unplaced);
    EXPECT_EQ(total(told), stall.LostFrames());
    EXPECT_GT(told.size(), 5u);
}

// What a synced drain may take while a stretch is noticed but its line is
// still to come: everything before the stretch, and everything once it is
// told.
TEST(CaptureStall, AStretchNotYetToldHoldsItsAudioBack)
{
    CaptureStall stall(Buffer, Rate);
    std::vector<StallLoss> told;
    const auto take = [&stall, &told] { stall.Take([&told](const StallLoss& l) { told.push_back(l); }, false); };
    double ready = 0.01;
    const auto feed = [&stall, &ready](uint64_t from, uint64_t to, uint64_t holdAt) {
        for (uint64_t k = from; k < to; ++k) {
            const double hold = k == holdAt ? 0.150 : 0.0;
            const double read = std::max(ready + hold, (k + 1) * Period / static_cast<double>(Rate));
            stall.Block(static_cast<int64_t>(read * 1e9), k * Period, Period, k * Period, Period);
            ready = read + 20e-6;
        }
    };
    const size_t FrameBytes = 4;
    feed(0, 300, UINT64_MAX);
    take();
    EXPECT_EQ(stall.FirstUntold(), UINT64_MAX);
    EXPECT_EQ(BytesTold(stall, 0, 300 * Period * FrameBytes, FrameBytes), 300 * Period * FrameBytes);

    feed(300, 400, 320);
    ASSERT_NE(stall.FirstUntold(), UINT64_MAX) << "noticed before it is taken";
    take();
    ASSERT_TRUE(told.empty()) << "kept for one more look: it may still grow";
    const uint64_t first = stall.FirstUntold();
    ASSERT_GE(first, 300 * Period);
    ASSERT_LT(first, 330 * Period);
    const size_t buffered = 200 * Period * FrameBytes; // frames from 200 * Period on
    EXPECT_EQ(BytesTold(stall, 200 * Period, buffered, FrameBytes), (first - 200 * Period) * FrameBytes);
    EXPECT_EQ(BytesTold(stall, first, buffered, FrameBytes), 0u) << "nothing of the stretch itself";
    EXPECT_EQ(BytesTold(stall, 200 * Period, (first - 200 * Period - 1) * FrameBytes, FrameBytes),
              (first - 200 * Period - 1) * FrameBytes)
        << "what lies wholly before it goes";

    take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].firstFrame, first);
    EXPECT_EQ(stall.FirstUntold(), UINT64_MAX);
    EXPECT_EQ(BytesTold(stall, 200 * Period, buffered, FrameBytes), buffered);
}

} // namespace

namespace {

TEST(CaptureStall, WatchesOnlyTheALSABackendsRing)
{
    EXPECT_EQ(CaptureStall::RingFrames("alsa", 4, 1024), 4096u);
    EXPECT_EQ(CaptureStall::RingFrames("pulse", 4, 1024), 0u);
    EXPECT_EQ(CaptureStall::RingFrames("jack", 2, 1024), 0u);
}

// Only ALSA is asked for a deeper buffer, and for enough periods of the
// block asked to reach it; the sound servers keep their own.
TEST(CaptureBuffer, AsksTheALSABackendForPeriodsThatHoldTheBuffer)
{
    const struct {
        const char* api;
        unsigned int block;
        unsigned int periods;
    } cases[] = {
        {"alsa", 512, 32}, {"alsa", 1024, 16}, {"alsa", 1000, 17}, {"alsa", 16384, 2}, {"alsa", 100000, 2},
        {"alsa", 0, 0},    {"pulse", 512, 0},  {"jack", 512, 0},   {"", 512, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DevicePeriods(c.api, c.block), c.periods) << c.api << " " << c.block;
    }
}

TEST(CaptureStall, SaysWhereInWhichFileAndHowMuch)
{
    StallLoss l;
    l.firstFrame = 28800000 + 48128;
    l.frames = 4032;
    l.lagFrames = 8128;
    EXPECT_EQ(StallLossText(l, 4096, 28800000),
              "lost 4032 frames at D000001 frame 48128: the capture thread fell 8128 frames behind, past the audio "
              "device's buffer of 4096 frames; these frames hold later audio");
    l.firstFrame = StallLoss::Unplaced;
    EXPECT_EQ(StallLossText(l, 4096, 28800000),
              "lost 4032 frames: the capture thread fell behind past the audio device's buffer of 4096 frames too "
              "often to note each place");
}

} // namespace

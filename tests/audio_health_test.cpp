// Levels and input alerts over a stream of two-channel 16-bit frames.
#include "AudioHealth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// Frames per second of the test signals. Positions and durations in the expected event texts are
// frame counts, so 480000 means ten seconds.
const uint64_t Rate = 48000;

using Sample = std::function<int16_t(uint64_t frame, int channel)>;

// frames frames of the given samples, as the ring holds them.
std::vector<uint8_t> frames(uint64_t count, const Sample& sample, uint64_t first = 0)
{
    // Four bytes to a frame: two 16-bit samples, channel 0 before channel 1, in the host's byte
    // order.
    std::vector<uint8_t> bytes(count * 4);
    for (uint64_t i = 0; i < count; ++i) {
        const int16_t s[2] = {sample(first + i, 0), sample(first + i, 1)};
        std::memcpy(&bytes[i * 4], s, sizeof s);
    }
    return bytes;
}

// Quiet noise that is never all zeros in a frame.
int16_t hiss(uint64_t frame, int channel)
{
    // The remainder is 0 to 12, so each sample lies between 1 and 13: never zero, which would
    // lengthen a silent run, and far from the rails.
    return static_cast<int16_t>(1 + (frame * 7 + channel) % 13);
}

struct Analysed {
    LevelStats stats;
    std::vector<HealthEvent> events;
};

// The stream fed in pieces of the given length (the last one shorter).
Analysed analyse(const std::vector<uint8_t>& bytes, size_t pieceFrames)
{
    // One object takes every piece, so a run of silence or clipping can continue across a cut,
    // while the figures and events add up in r.
    AudioHealth health;
    Analysed r;
    const size_t total = bytes.size() / 4;
    // pieceFrames must not be 0, or the loop would never advance. With 48000 frames and pieces of
    // 4096, eleven full pieces are followed by one of 2944.
    for (size_t at = 0; at < total; at += pieceFrames) {
        const size_t n = std::min(pieceFrames, total - at);
        health.Analyse(bytes.data() + at * 4, n, r.stats, r.events);
    }
    EXPECT_EQ(health.Position(), total);
    return r;
}

// Writes each event as name@since+duration and a space, so a whole sequence compares as one string
// and a failure shows it readably.
std::string describe(const std::vector<HealthEvent>& events)
{
    // Indexed by the event's kind, so the order here must follow the numeric values of the kinds.
    static const char* const names[] = {"silent", "back", "clipping", "unclipped"};
    std::string text;
    for (const HealthEvent& e : events) {
        text += std::string(names[e.kind]) + "@" + std::to_string(e.since) + "+" + std::to_string(e.duration) + " ";
    }
    return text;
}

// One signal and its figures over exactly one second. A channel that stays at zero has minus
// infinity for both peak and RMS.
struct LevelCase {
    const char* name;
    Sample sample;
    double peakDbfs[2];
    double rmsDbfs[2];
    uint64_t clippedPerChannel[2]; // per 48000 frames
    uint64_t zeroFrames;           // per 48000 frames
};

class Levels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(Levels, MatchTheFormula)
{
    const LevelCase& c = GetParam();
    const Analysed r = analyse(frames(Rate, c.sample), 4096);
    EXPECT_EQ(r.stats.frames, Rate);
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        // The difference of two infinities is NaN, which is within no tolerance, so a silent
        // channel is checked for infinity and sign instead.
        if (std::isinf(c.peakDbfs[ch])) {
            EXPECT_TRUE(std::isinf(r.stats.PeakDbfs(ch)) && r.stats.PeakDbfs(ch) < 0);
            EXPECT_TRUE(std::isinf(r.stats.RmsDbfs(ch)) && r.stats.RmsDbfs(ch) < 0);
        } else {
            EXPECT_NEAR(r.stats.PeakDbfs(ch), c.peakDbfs[ch], 0.01);
            EXPECT_NEAR(r.stats.RmsDbfs(ch), c.rmsDbfs[ch], 0.01);
        }
        EXPECT_EQ(r.stats.clipped[ch], c.clippedPerChannel[ch]);
    }
    EXPECT_EQ(r.stats.zeroFrames, c.zeroFrames);
    // One second is too short for either alert, so even digital silence and the full-scale square
    // must raise none.
    EXPECT_EQ(r.events.size(), 0u) << describe(r.events);
}

const double Inf = HUGE_VAL;

INSTANTIATE_TEST_SUITE_P(
    Signals, Levels,
    ::testing::Values(
        // Half scale at 1 kHz: peak 20 log10(16384/32768), RMS 3.01 dB lower;
        // sin is 0 on both channels at every 24th frame.
        LevelCase{"sineHalfScale",
                  [](uint64_t n, int) { return static_cast<int16_t>(std::lround(16384 * std::sin(2 * M_PI * n / 48.0))); },
                  {-6.021, -6.021}, {-9.031, -9.031}, {0, 0}, 2000},
        // The rails on both sides count as full scale; -32768 reads 0.0 dBFS.
        LevelCase{"squareFullScale", [](uint64_t n, int) { return static_cast<int16_t>(n / 24 % 2 ? -32768 : 32767); },
                  {0.0, 0.0}, {-0.0001, -0.0001}, {48000, 48000}, 0},
        LevelCase{"leftOnly", [](uint64_t n, int ch) { return static_cast<int16_t>(ch == 0 && n % 2 ? 32767 : 0); },
                  {-0.0003, -Inf}, {-3.0106, -Inf}, {24000, 0}, 24000},
        LevelCase{"digitalSilence", [](uint64_t, int) { return int16_t{0}; }, {-Inf, -Inf}, {-Inf, -Inf}, {0, 0},
                  48000},
        // The peak is the largest magnitude on either side of zero.
        LevelCase{"negativeLouder", [](uint64_t n, int) { return static_cast<int16_t>(n % 2 ? -16384 : 4096); },
                  {-6.021, -6.021}, {-8.768, -8.768}, {0, 0}, 0},
        // One step below the rails is not clipping.
        LevelCase{"justBelowFullScale", [](uint64_t n, int) { return static_cast<int16_t>(n % 2 ? 32766 : -32767); },
                  {-0.0003, -0.0003}, {-0.0004, -0.0004}, {0, 0}, 0}),
    [](const ::testing::TestParamInfo<LevelCase>& c) { return std::string(c.param.name); });

TEST(AudioHealth, FiguresDoNotDependOnHowTheStreamIsCut)
{
    // Noise with silent and clipping stretches, 150 s of it.
    std::mt19937 random(7);
    const uint64_t count = 150 * Rate;
    const std::vector<uint8_t> bytes = frames(count, [](uint64_t n, int ch) {
        // 65 seconds of zeros, 3120000 frames from frame 480000: long enough for the silence alert
        // and then its end.
        if (n >= 10 * Rate && n < 75 * Rate) {
            return int16_t{0};
        }
        if (n >= 90 * Rate && n < 120 * Rate) {
            // Every 20th frame is at the rail on both channels: 4800 of 96000 samples a second, or
            // 5 %, for 30 seconds.
            return static_cast<int16_t>(n % 20 == 0 ? 32767 : 1000);
        }
        return hiss(n, ch);
    });
    const Analysed whole = analyse(bytes, count);
    // An alert is raised while its run is still going on, hence duration 0. The closing event
    // repeats the start and carries the full length.
    EXPECT_EQ(describe(whole.events), "silent@480000+0 back@480000+3120000 clipping@4320000+0 unclipped@4320000+1440000 ");
    // Single frames, sizes around 512, cuts exactly on the seconds, cuts that drift one frame
    // further past them each time, and pieces spanning many seconds.
    for (size_t piece : {1ul, 511ul, 512ul, 48000ul, 48001ul, 1000003ul}) {
        SCOPED_TRACE(piece);
        const Analysed cut = analyse(bytes, piece);
        EXPECT_EQ(describe(cut.events), describe(whole.events));
        EXPECT_EQ(cut.stats.zeroFrames, whole.stats.zeroFrames);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(cut.stats.peak[ch], whole.stats.peak[ch]);
            // Compared exactly, without a tolerance: the sum must not change with the grouping of
            // the frames.
            EXPECT_EQ(cut.stats.sumSquares[ch], whole.stats.sumSquares[ch]);
            EXPECT_EQ(cut.stats.clipped[ch], whole.stats.clipped[ch]);
        }
    }
}

// A stretch of all-zero frames inside quiet noise.
struct SilenceCase {
    const char* name;
    uint64_t from;
    uint64_t to; // exclusive
    uint64_t total;
    std::string events;
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, IsToldAfterAMinuteAndWhenItEnds)
{
    const SilenceCase& c = GetParam();
    const Analysed r = analyse(frames(c.total, [&c](uint64_t n, int ch) {
                              return n >= c.from && n < c.to ? int16_t{0} : hiss(n, ch);
                          }),
                          512);
    EXPECT_EQ(describe(r.events), c.events);
    // Zero frames are counted even when the stretch is too short for an alert.
    EXPECT_EQ(r.stats.zeroFrames, c.to - c.from);
}

// A minute is 2880000 frames; one fewer raises nothing. Silence that lasts to the end of the
// stream gets no back event, while a single non-zero last frame is enough to produce one.
INSTANTIATE_TEST_SUITE_P(
    Stretches, Silence,
    ::testing::Values(SilenceCase{"oneFrameShortOfAMinute", 1000, 1000 + 60 * Rate - 1, 70 * Rate, ""},
                      SilenceCase{"exactlyAMinute", 1000, 1000 + 60 * Rate, 70 * Rate,
                                  "silent@1000+0 back@1000+2880000 "},
                      SilenceCase{"fromTheFirstFrameToTheEnd", 0, 70 * Rate, 70 * Rate, "silent@0+0 "},
                      SilenceCase{"endsOnTheLastFrame", 5 * Rate, 70 * Rate - 1, 70 * Rate,
                                  "silent@240000+0 back@240000+3119999 "}),
    [](const ::testing::TestParamInfo<SilenceCase>& c) { return std::string(c.param.name); });

// Seconds of 1 kHz audio with a given number of full-scale samples (spread
// over both channels) in each second.
struct ClippingCase {
    const char* name;
    // One entry per second, so the number of entries also sets the length of the stream.
    std::vector<uint64_t> clippedPerSecond;
    std::string events;
};

class Clipping : public ::testing::TestWithParam<ClippingCase> {};

TEST_P(Clipping, IsToldWhenSustained)
{
    const ClippingCase& c = GetParam();
    // 777 does not divide 48000, so seconds straddle the pieces and their clipped counts must
    // carry over between calls.
    const Analysed r = analyse(frames(c.clippedPerSecond.size() * Rate,
                                 [&c](uint64_t n, int ch) {
                                     const uint64_t within = n % Rate;
                                     // Numbers the second's samples 0 to 95999, alternating
                                     // channels, and the lowest ones clip. With 959, frames 0 to
                                     // 478 clip on both channels and frame 479 only on channel 0.
                                     const uint64_t sample = 2 * within + static_cast<uint64_t>(ch);
                                     if (sample < c.clippedPerSecond[n / Rate]) {
                                         return static_cast<int16_t>(ch ? -32768 : 32767);
                                     }
                                     return hiss(n, ch);
                                 }),
                          777);
    EXPECT_EQ(describe(r.events), c.events);
}

// Each pair is a number of seconds and the clipped samples in each: {2, 0}, {10, 960} gives twelve
// entries.
std::vector<uint64_t> seconds(std::initializer_list<std::pair<uint64_t, uint64_t>> runs)
{
    std::vector<uint64_t> s;
    for (const auto& run : runs) {
        s.insert(s.end(), run.first, run.second);
    }
    return s;
}

// In interrupted, neither the first 5 seconds nor the next 9 suffice; the last ten start at second
// 16, frame 768000, and the 3 clean seconds after them are too few to end the alert. The unclipped
// duration of 480000 covers the ten clipping seconds and leaves out the clean ones that follow.
INSTANTIATE_TEST_SUITE_P(
    Shares, Clipping,
    ::testing::Values(
        // 960 of 96000 samples is the 1 % share.
        ClippingCase{"tenSecondsAtTheShare", seconds({{2, 0}, {10, 960}, {12, 0}}),
                     "clipping@96000+0 unclipped@96000+480000 "},
        ClippingCase{"tenSecondsJustBelowTheShare", seconds({{2, 0}, {10, 959}, {12, 0}}), ""},
        ClippingCase{"nineSeconds", seconds({{2, 0}, {9, 96000}, {12, 0}}), ""},
        // A clean second in between starts the count again.
        ClippingCase{"interrupted", seconds({{5, 5000}, {1, 0}, {9, 5000}, {1, 0}, {10, 5000}, {3, 0}}),
                     "clipping@768000+0 "},
        // Short clean spells do not end it.
        ClippingCase{"staysOnThroughShortBreaks", seconds({{10, 5000}, {9, 0}, {10, 5000}}), "clipping@0+0 "}),
    [](const ::testing::TestParamInfo<ClippingCase>& c) { return std::string(c.param.name); });

} // namespace

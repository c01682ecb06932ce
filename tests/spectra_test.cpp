// The spectra and levels of a file's audio: tones land in their bins and
// bands at their level on the health report's scale, the channels stay
// apart, intervals and minutes lie on the UTC clock, and silence is no
// signal.
#include "AudioHealth.h"
#include "Spectra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

const int64_t At0820 = 1797322800000; // 2026-12-15 08:20:00.000 UTC
const double BinHz = 48000.0 / spectra::FftSize;

struct Tone {
    double hz;
    double rmsDbfs;
};

// Interleaved frames: each channel the sum of its tones.
std::vector<int16_t> tones(size_t frames, const std::vector<Tone>& left, const std::vector<Tone>& right)
{
    std::vector<int16_t> out(2 * frames);
    const std::vector<Tone>* channels[2] = {&left, &right};
    for (int c = 0; c < 2; ++c) {
        for (size_t n = 0; n < frames; ++n) {
            double v = 0;
            for (const Tone& t : *channels[c]) {
                const double amplitude = 32768.0 * std::pow(10.0, t.rmsDbfs / 20.0) * std::sqrt(2.0);
                v += amplitude * std::sin(2 * M_PI * t.hz * static_cast<double>(n) / 48000.0 + 0.3);
            }
            out[2 * n + c] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
        }
    }
    return out;
}

Sidecar analyse(const std::vector<int16_t>& audio, int64_t firstMs, size_t chunk = 8192)
{
    SpectraBuilder builder(firstMs);
    const size_t frames = audio.size() / 2;
    for (size_t at = 0; at < frames; at += chunk) {
        builder.Add(audio.data() + 2 * at, std::min(chunk, frames - at));
    }
    Sidecar s;
    builder.Finish(s);
    return s;
}

size_t band(double centre)
{
    const auto& c = spectra::OctaveCentresHz();
    return static_cast<size_t>(std::find(c.begin(), c.end(), centre) - c.begin());
}

TEST(Spectra, ATonesLevelIsInItsBinOnTheReportsScale)
{
    // A bin's centre reads the tone's RMS level; half way between two bins
    // the Hann window's scalloping takes 1.42 dB from each. Left and right
    // carry different tones, and neither shows in the other.
    struct Case {
        double bin;
        double dbfs;
        double expected;
    } cases[] = {
        {256, -20, -20},     // 3000 Hz
        {256.5, -20, -21.42},
        {1000, -3.0103, -3.0103}, // a full-scale sine, as the report reads it
        {40, -60, -60},
    };
    for (const Case& c : cases) {
        const double hz = c.bin * BinHz;
        const auto audio = tones(48000 * 10, {{hz, c.dbfs}}, {{0.7 * hz, c.dbfs - 10}});
        const Sidecar s = analyse(audio, At0820);
        ASSERT_EQ(s.intervals.size(), 1u) << c.bin;
        EXPECT_EQ(s.fftSize, spectra::FftSize);
        EXPECT_EQ(s.sampleRate, 48000);
        const auto& left = s.intervals[0].dbfs[0];
        const auto& right = s.intervals[0].dbfs[1];
        ASSERT_EQ(left.size(), static_cast<size_t>(spectra::Bins));
        const size_t k = static_cast<size_t>(c.bin);
        EXPECT_NEAR(left[k], c.expected, 0.05) << c.bin;
        // The strongest bin is the tone's, and far from it there is nothing.
        EXPECT_NEAR(*std::max_element(left.begin(), left.end()), left[k], 0.05) << c.bin;
        EXPECT_LT(left[k + 20], c.dbfs - 60) << c.bin;
        const size_t rightBin = static_cast<size_t>(std::lround(0.7 * c.bin));
        EXPECT_NEAR(*std::max_element(right.begin(), right.end()), c.expected - 10, 1.5) << c.bin;
        EXPECT_LT(right[k], c.dbfs - 60) << c.bin;
        EXPECT_LT(left[rightBin], c.dbfs - 60) << c.bin;

        // The minute's RMS is the report's own.
        LevelStats stats;
        AudioHealth health;
        std::vector<HealthEvent> events;
        health.Analyse(reinterpret_cast<const uint8_t*>(audio.data()), audio.size() / 2, stats, events);
        ASSERT_EQ(s.minutes.size(), 1u);
        EXPECT_FLOAT_EQ(s.minutes[0].rmsDbfs[0], static_cast<float>(stats.RmsDbfs(0))) << c.bin;
        EXPECT_FLOAT_EQ(s.minutes[0].rmsDbfs[1], static_cast<float>(stats.RmsDbfs(1))) << c.bin;
        EXPECT_NEAR(s.minutes[0].rmsDbfs[0], c.dbfs, 0.01) << c.bin;
    }
}

TEST(Spectra, OctaveBandsHoldTheirTonesAndSumToTheLevel)
{
    // 1 kHz (not at a bin's centre) on the left, 125 Hz on the right.
    const auto audio = tones(48000 * 10, {{1000, -12}}, {{125, -30}});
    const Sidecar s = analyse(audio, At0820);
    ASSERT_EQ(s.minutes.size(), 1u);
    ASSERT_EQ(s.octaveCentresHz, spectra::OctaveCentresHz());
    const auto& left = s.minutes[0].octaveDbfs[0];
    const auto& right = s.minutes[0].octaveDbfs[1];
    ASSERT_EQ(left.size(), s.octaveCentresHz.size());
    EXPECT_NEAR(left[band(1000)], -12, 0.1);
    EXPECT_LT(left[band(500)], -80);
    EXPECT_LT(left[band(2000)], -80);
    EXPECT_NEAR(right[band(125)], -30, 0.1);
    EXPECT_LT(right[band(1000)], -100);
    EXPECT_LT(left[band(125)], -100);

    // White noise: the bands, which cover 44.7 Hz .. 22.4 kHz of the 24 kHz,
    // add up to the level of that share of it.
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> white(2 * 48000 * 10);
    for (auto& v : white) {
        v = static_cast<int16_t>(std::lround(noise(random)));
    }
    const Sidecar w = analyse(white, At0820);
    for (int c = 0; c < 2; ++c) {
        double sum = 0;
        for (float b : w.minutes[0].octaveDbfs[c]) {
            sum += std::pow(10.0, b / 10.0);
        }
        const double share = (1000 * std::pow(10.0, 1.2 + 0.15) - 1000 * std::pow(10.0, -1.2 - 0.15)) / 24000;
        EXPECT_NEAR(10 * std::log10(sum), w.minutes[0].rmsDbfs[c] + 10 * std::log10(share), 0.2) << c;
    }
}

TEST(Spectra, IntervalsAndMinutesLieOnTheUtcClock)
{
    // 08:20:33.500 to 08:21:48.500: 75 s. The first interval holds 6.5 s
    // of it, the last 8.5 s; the first minute 26.5 s.
    const int64_t first = At0820 + 33500;
    const auto audio = tones(48000 * 75, {{500, -20}}, {});
    const Sidecar s = analyse(audio, first);
    EXPECT_EQ(s.firstFrameUtcMs, first);
    EXPECT_EQ(s.frames, 48000u * 75);
    EXPECT_EQ(s.intervalSeconds, 10);
    ASSERT_EQ(s.intervals.size(), 8u);
    EXPECT_EQ(s.intervals[0].startUtcMs, first);
    EXPECT_EQ(s.intervals[0].frames, 48000u * 13 / 2);
    uint64_t sum = 0;
    for (size_t i = 0; i < s.intervals.size(); ++i) {
        if (i > 0) {
            EXPECT_EQ(s.intervals[i].startUtcMs, At0820 + 30000 + 10000 * static_cast<int64_t>(i)) << i;
        }
        sum += s.intervals[i].frames;
    }
    EXPECT_EQ(s.intervals.back().frames, 48000u * 17 / 2);
    EXPECT_EQ(sum, s.frames);
    ASSERT_EQ(s.minutes.size(), 2u);
    EXPECT_EQ(s.minutes[0].minuteUtcMs, At0820);
    EXPECT_EQ(s.minutes[0].frames, 48000u * 53 / 2);
    EXPECT_EQ(s.minutes[1].minuteUtcMs, At0820 + 60000);
    EXPECT_EQ(s.minutes[1].frames, 48000u * 97 / 2);
    for (const MinuteLevels& m : s.minutes) {
        EXPECT_NEAR(m.rmsDbfs[0], -20, 0.01);
        EXPECT_NEAR(m.octaveDbfs[0][band(500)], -20, 0.1);
    }

    // However the frames come in, the figures are the same.
    const auto shortAudio = tones(48000 * 12, {{500, -20}}, {{3000, -40}});
    const Sidecar whole = analyse(shortAudio, first, shortAudio.size());
    for (size_t chunk : {size_t{1}, size_t{777}, size_t{4096}}) {
        const Sidecar pieces = analyse(shortAudio, first, chunk);
        ASSERT_EQ(pieces.intervals.size(), whole.intervals.size()) << chunk;
        for (size_t i = 0; i < whole.intervals.size(); ++i) {
            EXPECT_EQ(pieces.intervals[i].dbfs[1], whole.intervals[i].dbfs[1]) << chunk;
            EXPECT_EQ(pieces.intervals[i].frames, whole.intervals[i].frames) << chunk;
        }
        ASSERT_EQ(pieces.minutes.size(), whole.minutes.size()) << chunk;
        EXPECT_EQ(pieces.minutes[0].rmsDbfs[1], whole.minutes[0].rmsDbfs[1]) << chunk;
        EXPECT_EQ(pieces.minutes[0].octaveDbfs[0], whole.minutes[0].octaveDbfs[0]) << chunk;
    }
}

TEST(Spectra, SilenceIsNoSignalAndTooShortAFileHasNoSpectrum)
{
    const Sidecar s = analyse(std::vector<int16_t>(2 * 48000 * 10), At0820);
    ASSERT_EQ(s.intervals.size(), 1u);
    for (int c = 0; c < 2; ++c) {
        for (float v : s.intervals[0].dbfs[c]) {
            EXPECT_TRUE(std::isinf(v) && v < 0);
        }
        EXPECT_TRUE(std::isinf(s.minutes[0].rmsDbfs[c]) && s.minutes[0].rmsDbfs[c] < 0);
        for (float v : s.minutes[0].octaveDbfs[c]) {
            EXPECT_TRUE(std::isinf(v) && v < 0);
        }
    }

    // Less than an FFT frame: its level, but no spectrum.
    const Sidecar tiny = analyse(tones(1000, {{1000, -20}}, {}), At0820);
    EXPECT_TRUE(tiny.intervals.empty());
    ASSERT_EQ(tiny.minutes.size(), 1u);
    EXPECT_EQ(tiny.minutes[0].frames, 1000u);
    EXPECT_TRUE(tiny.minutes[0].octaveDbfs[0].empty());
    EXPECT_NEAR(tiny.minutes[0].rmsDbfs[0], -20, 0.1);
}

} // namespace

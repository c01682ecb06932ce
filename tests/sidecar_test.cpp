// The sidecar file beside each output: what is written is read back as it
// was, a damaged or cut file is refused whole with one line, and the
// stretches that are not audio are placed where the file's line and its
// run's alerts put them.
#include "FileSidecar.h"
#include "OutputNames.h"
#include "Sidecar.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cmath>
#include <limits>

namespace {

using testsupport::TempDir;

// Builds a sidecar with every field set, for the tests that write one. The numbers agree with each
// other: 1440000 frames at 48000 per second are 30 s, which is three intervals of 10 s with 480000
// frames each.
Sidecar sample()
{
    Sidecar s;
    s.station = "forest-07";
    s.output = "forest-07_20261215_082000.flac";
    s.deploymentId = "site 7, east";
    s.sampleRate = 48000;
    s.fftSize = 8;
    s.intervalSeconds = 10;
    s.octaveCentresHz = {63, 125, 250};
    s.firstFrameUtcMs = 1797322800123;
    s.frames = 1440000;
    for (int i = 0; i < 3; ++i) {
        SpectrumInterval in;
        in.startUtcMs = s.firstFrameUtcMs + i * 10000;
        in.frames = 480000;
        for (int c = 0; c < SidecarChannels; ++c) {
            // An fftSize of 8 gives 8/2 + 1 = 5 bins, from zero up to half the sample rate. Change
            // one and the other has to follow.
            for (int b = 0; b < 5; ++b) {
                in.dbfs[c].push_back(-10.25f * b - c - i);
            }
        }
        s.intervals.push_back(in);
    }
    // Minus infinity is the level of zero power in decibels. It compares equal to itself, unlike
    // NaN, so the plain comparisons in expectSame still work.
    s.intervals[1].dbfs[1][2] = -std::numeric_limits<float>::infinity(); // no signal at all
    MinuteLevels m;
    // The start of the whole minute in which the first frame falls, 123 ms before that frame.
    m.minuteUtcMs = 1797322800000;
    m.frames = 1440000;
    m.rmsDbfs[0] = -20.5f;
    m.rmsDbfs[1] = -std::numeric_limits<float>::infinity();
    m.octaveDbfs[0] = {-30, -31, -32};
    m.octaveDbfs[1] = {-40, -41, -42};
    s.minutes.push_back(m);
    // The first three carry small made-up times, one of them with a negative end before its start:
    // the file has to bring back signed values as given, without judging them.
    s.stretches = {{StretchKind::LostRingFull, 1, 2},
                   {StretchKind::LostOverwritten, 3, 4},
                   {StretchKind::InputSilent, 5, -6},
                   {StretchKind::Clipping, 1797322800123, 1797322810123}};
    return s;
}

// Compares field by field, so a failure names the field that differs. A field added to Sidecar has
// to be added here too, or its loss would go unnoticed. The ASSERTs on the sizes guard the
// indexing into b, but they leave only this function: the calling test goes on.
void expectSame(const Sidecar& a, const Sidecar& b)
{
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.output, b.output);
    EXPECT_EQ(a.deploymentId, b.deploymentId);
    EXPECT_EQ(a.sampleRate, b.sampleRate);
    EXPECT_EQ(a.fftSize, b.fftSize);
    EXPECT_EQ(a.intervalSeconds, b.intervalSeconds);
    EXPECT_EQ(a.octaveCentresHz, b.octaveCentresHz);
    EXPECT_EQ(a.firstFrameUtcMs, b.firstFrameUtcMs);
    EXPECT_EQ(a.frames, b.frames);
    ASSERT_EQ(a.intervals.size(), b.intervals.size());
    for (size_t i = 0; i < a.intervals.size(); ++i) {
        EXPECT_EQ(a.intervals[i].startUtcMs, b.intervals[i].startUtcMs);
        EXPECT_EQ(a.intervals[i].frames, b.intervals[i].frames);
        for (int c = 0; c < SidecarChannels; ++c) {
            // Exact equality of floats is meant: the levels are stored and read, not computed
            // again.
            EXPECT_EQ(a.intervals[i].dbfs[c], b.intervals[i].dbfs[c]) << i << " " << c;
        }
    }
    ASSERT_EQ(a.minutes.size(), b.minutes.size());
    for (size_t i = 0; i < a.minutes.size(); ++i) {
        EXPECT_EQ(a.minutes[i].minuteUtcMs, b.minutes[i].minuteUtcMs);
        EXPECT_EQ(a.minutes[i].frames, b.minutes[i].frames);
        for (int c = 0; c < SidecarChannels; ++c) {
            EXPECT_EQ(a.minutes[i].rmsDbfs[c], b.minutes[i].rmsDbfs[c]);
            EXPECT_EQ(a.minutes[i].octaveDbfs[c], b.minutes[i].octaveDbfs[c]);
        }
    }
    ASSERT_EQ(a.stretches.size(), b.stretches.size());
    for (size_t i = 0; i < a.stretches.size(); ++i) {
        EXPECT_EQ(a.stretches[i].kind, b.stretches[i].kind);
        EXPECT_EQ(a.stretches[i].startUtcMs, b.stretches[i].startUtcMs);
        EXPECT_EQ(a.stretches[i].endUtcMs, b.stretches[i].endUtcMs);
    }
}

// Lists a directory without "." and "..", in the order readdir gives, which is not sorted; compare
// more than one name only after sorting. A directory that can't be opened gives an empty list.
std::vector<std::string> namesIn(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (const dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
            names.push_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

TEST(Sidecar, PathIsBesideTheOutput)
{
    // Only an extension of the last path component is replaced. In "/x.y/noext" the one dot
    // belongs to the directory, so the new ending is appended; cutting at the last dot of the
    // whole path would give "/x.spectra".
    EXPECT_EQ(SidecarPath("/x/forest_20261215_082000.flac"), "/x/forest_20261215_082000.spectra");
    EXPECT_EQ(SidecarPath("/x.y/forest_20261215_082000.wav"), "/x.y/forest_20261215_082000.spectra");
    EXPECT_EQ(SidecarPath("/x.y/noext"), "/x.y/noext.spectra");
}

TEST(Sidecar, WhatIsWrittenIsReadBackAndReplacesTheOldOne)
{
    TempDir dir;
    const std::string path = dir / "forest-07_20261215_082000.spectra";
    std::string error;
    Sidecar first;
    first.station = "old";
    // Puts another sidecar at the path first, so the second write has something to replace.
    ASSERT_TRUE(WriteSidecar(path, first, error)) << error;
    const Sidecar written = sample();
    ASSERT_TRUE(WriteSidecar(path, written, error)) << error;
    Sidecar read;
    ASSERT_TRUE(ReadSidecar(path, read, error)) << error;
    expectSame(written, read);
    EXPECT_TRUE(std::isinf(read.intervals[1].dbfs[1][2]));
    // Only the sidecar: no temporary file left behind.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"forest-07_20261215_082000.spectra"});

    // Empty vectors stay empty (a file with no whole interval).
    Sidecar bare;
    ASSERT_TRUE(WriteSidecar(path, bare, error)) << error;
    // read still holds the three intervals of the sample, so this also shows that reading replaces
    // old contents instead of adding to them.
    ASSERT_TRUE(ReadSidecar(path, read, error)) << error;
    expectSame(bare, read);
}

TEST(Sidecar, DamagedFilesAreRefusedWithOneLine)
{
    TempDir dir;
    const std::string path = dir / "s.spectra";
    std::string error;
    ASSERT_TRUE(WriteSidecar(path, sample(), error)) << error;
    const std::string whole = testsupport::readFile(path);

    const std::string bad = dir / "bad.spectra";
    // Writes the bytes to a second file and expects a refusal that leaves the caller's Sidecar as
    // it was, with a message of one line that starts with the path and contains the expected text.
    // An empty expected text matches any message.
    const auto refused = [&](const std::string& content, const std::string& expected, const std::string& what) {
        testsupport::writeFile(bad, content);
        Sidecar s;
        s.station = "untouched";
        error.clear();
        EXPECT_FALSE(ReadSidecar(bad, s, error)) << what;
        EXPECT_EQ(s.station, "untouched") << what;
        EXPECT_EQ(error.find(bad + ": "), 0u) << what << ": " << error;
        EXPECT_NE(error.find(expected), std::string::npos) << what << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << what;
    };
    // Every cut length, and every single flipped byte.
    for (size_t n = 0; n < whole.size(); ++n) {
        // A cut within the first 24 bytes may be refused with any message; from there on it must
        // be called damaged.
        refused(whole.substr(0, n), n < 24 ? "" : "damaged", "cut at " + std::to_string(n));
    }
    for (size_t i = 0; i < whole.size(); ++i) {
        std::string flipped = whole;
        // The XOR turns over exactly one bit, so the byte is sure to differ. Which message comes
        // depends on the byte that was hit, so none is required.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x10);
        refused(flipped, "", "byte " + std::to_string(i) + " flipped");
    }
    refused(whole + "x", "damaged", "a byte too many");
    std::string later = whole;
    // The version is at byte 8. Nothing else is adjusted to the change, and the message must still
    // name the version, so that is looked at before the file is judged damaged.
    later[8] = 2;
    refused(later, "version 2", "a later version");
    refused("", "not a sidecar", "empty");

    Sidecar s;
    EXPECT_FALSE(ReadSidecar(dir / "missing.spectra", s, error));
    EXPECT_NE(error.find("missing.spectra: can't open"), std::string::npos) << error;
}

TEST(Sidecar, StretchesOfAFileFromItsLineAndItsRunsAlerts)
{
    // A minute from 08:20:00.000, with 4800 frames overwritten and 2400
    // dropped for a full ring, silent from before it began to 08:20:10,
    // clipping from 08:20:50 on past its end, and an alert of another hour.
    DataFile file;
    file.time.utcMs = 1797322800000;
    file.frames = 48000 * 60;
    file.hasLine = true;
    file.line.lost[LossIndex(LossKind::Overwritten)] = 4800;
    file.line.lost[LossIndex(LossKind::RingFull)] = 2400;
    const int64_t t = file.time.utcMs;
    // The second alert has no end yet, which INT64_MAX stands for.
    file.alerts = {{StretchKind::InputSilent, t - 50000, t + 10000},
                   {StretchKind::Clipping, t + 50000, INT64_MAX},
                   {StretchKind::InputSilent, t + 3600000, t + 3700000}};
    const std::vector<Stretch> got = StretchesOf(file);
    // At 48 frames per ms, 4800 frames are 100 ms and 2400 are 50 ms. The overwritten ones are
    // placed in the last 100 ms of the file, 59900 to 60000, and those lost to a full ring just
    // after its end, 60000 to 60050. The alerts follow in their own order, cut to the file:
    // silence starts at t and not 50 s earlier, clipping stops at 60000, and the alert an hour
    // later is dropped.
    const std::vector<Stretch> expected = {{StretchKind::LostOverwritten, t + 59900, t + 60000},
                                           {StretchKind::LostRingFull, t + 60000, t + 60050},
                                           {StretchKind::InputSilent, t, t + 10000},
                                           {StretchKind::Clipping, t + 50000, t + 60000}};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, expected[i].kind) << i;
        EXPECT_EQ(got[i].startUtcMs, expected[i].startUtcMs) << i;
        EXPECT_EQ(got[i].endUtcMs, expected[i].endUtcMs) << i;
    }
    // A file without a line loses nothing it could tell.
    file.hasLine = false;
    file.alerts.clear();
    EXPECT_TRUE(StretchesOf(file).empty());
}

TEST(Sidecar, AnUnwritableDirectoryIsNamed)
{
    std::string error;
    EXPECT_FALSE(WriteSidecar("/nonexistent-dir/s.spectra", sample(), error));
    // The message has to begin with the path the caller gave, even though it is the directory that
    // is missing.
    EXPECT_EQ(error.find("/nonexistent-dir/s.spectra: can't create"), 0u) << error;
}

} // namespace

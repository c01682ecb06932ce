// The health report's line texts, exactly as the journal shows them.
#include "ReportLines.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

const double NoSignal = -std::numeric_limits<double>::infinity();
// 2026-12-15T08:16:45.123456789Z
const int64_t SomeInstant = int64_t{1797322605} * 1000000000 + 123456789;

FileFigures example()
{
    FileFigures f;
    f.file = 3;
    f.frames = 28800000;
    f.timeKnown = true;
    f.firstFrameUtcNs = SomeInstant;
    f.synchronized = true;
    f.rateKnown = true;
    f.ratePpm = 12.34;
    f.peakDbfs[0] = -3.1;
    f.peakDbfs[1] = -2.94;
    f.rmsDbfs[0] = -41.2;
    f.rmsDbfs[1] = -40.76;
    f.freeKnown = true;
    f.freeMinutes = 1234;
    return f;
}

struct LineCase {
    const char* name;
    std::string line;
    std::string expected;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, ReadExactly)
{
    EXPECT_EQ(GetParam().line, GetParam().expected);
}

FileFigures unknownFigures()
{
    FileFigures f;
    f.peakDbfs[0] = f.peakDbfs[1] = f.rmsDbfs[0] = f.rmsDbfs[1] = NoSignal;
    return f;
}

FileFigures lossyFigures()
{
    FileFigures f = example();
    f.file = 1234567; // seven digits once a run passes a million files
    f.synchronized = false;
    f.ratePpm = -0.04;
    f.peakDbfs[0] = -0.01;
    f.peakDbfs[1] = 0.0;
    f.clipped[0] = 17;
    f.clipped[1] = 0;
    f.zeroFrames = 5;
    f.lost[LossIndex(LossKind::RingFull)] = 1005569;
    f.lost[LossIndex(LossKind::Overwritten)] = 4032;
    f.overflowBlocks = 2;
    return f;
}

// A time taken before the system clock was stepped by an hour, told in a
// line written after.
FileFigures steppedFigures()
{
    FileFigures f = example();
    f.clockStepped = true;
    f.steppedAfterNs = int64_t{3600123} * 1000000;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Lines,
    ::testing::Values(
        LineCase{"file", FileLine(example()),
                 "file D000003 frames=28800000 first_frame_utc=2026-12-15T08:16:45.123Z clock=synchronized "
                 "rate_ppm=+12.3 peak_dbfs=-3.1,-2.9 rms_dbfs=-41.2,-40.8 clipped=0,0 zero_frames=0 "
                 "lost_frames=0 lost_ring_full=0 lost_overwritten=0 overflow_blocks=0 free_minutes=1234"},
        LineCase{"fileUnknowns", FileLine(unknownFigures()),
                 "file D000000 frames=0 first_frame_utc=unknown clock=unsynchronized rate_ppm=unknown "
                 "peak_dbfs=-inf,-inf rms_dbfs=-inf,-inf clipped=0,0 zero_frames=0 lost_frames=0 "
                 "lost_ring_full=0 lost_overwritten=0 overflow_blocks=0 free_minutes=unknown"},
        LineCase{"fileLosses", FileLine(lossyFigures()),
                 "file D1234567 frames=28800000 first_frame_utc=2026-12-15T08:16:45.123Z clock=unsynchronized "
                 "rate_ppm=+0.0 peak_dbfs=0.0,0.0 rms_dbfs=-41.2,-40.8 clipped=17,0 zero_frames=5 "
                 "lost_frames=1009601 lost_ring_full=1005569 lost_overwritten=4032 overflow_blocks=2 free_minutes=1234"},
        LineCase{"fileAfterAStep", FileLine(steppedFigures()),
                 "file D000003 frames=28800000 first_frame_utc=2026-12-15T08:16:45.123Z clock=synchronized "
                 "stepped_after=+3600.123 rate_ppm=+12.3 peak_dbfs=-3.1,-2.9 rms_dbfs=-41.2,-40.8 clipped=0,0 "
                 "zero_frames=0 lost_frames=0 lost_ring_full=0 lost_overwritten=0 overflow_blocks=0 free_minutes=1234"},
        LineCase{"steppedAfterNothing", SteppedAfterField(true, 0), " stepped_after=+0.000"},
        LineCase{"steppedAfterHidden", SteppedAfterField(false, 5), ""},
        LineCase{"clockStepForward", ClockStepLine(int64_t{3600123} * 1000000, SomeInstant),
                 "clock step by=+3600.123 at=2026-12-15T08:16:45.123Z"},
        LineCase{"clockStepBack", ClockStepLine(-1000000000, SomeInstant),
                 "clock step by=-1.000 at=2026-12-15T08:16:45.123Z"},
        LineCase{"signedSecondsNoMinusZero", SignedSecondsText(-400), "+0.000"},
        LineCase{"silent", SilentLine(true, SomeInstant), "input silent since=2026-12-15T08:16:45.123Z"},
        LineCase{"silentUnknown", SilentLine(false, 0), "input silent since=unknown"},
        LineCase{"back", BackLine(75.34), "input back after=75.3"},
        LineCase{"clipping", ClippingLine(true, SomeInstant), "input clipping since=2026-12-15T08:16:45.123Z"},
        LineCase{"unclipped", UnclippedLine(600.0), "input unclipped after=600.0"},
        LineCase{"diskLow", DiskLowLine(59), "disk low free_minutes=59"},
        // Milliseconds truncate: .999999999 is still that second.
        LineCase{"utcTruncates", UtcText(int64_t{1797322605} * 1000000000 + 999999999), "2026-12-15T08:16:45.999Z"},
        LineCase{"utcEpoch", UtcText(0), "1970-01-01T00:00:00.000Z"},
        LineCase{"utcBeforeEpoch", UtcText(-1), "1969-12-31T23:59:59.999Z"},
        LineCase{"utcLeapDay", UtcText(int64_t{1709164800} * 1000000000 + 5000000), "2024-02-29T00:00:00.005Z"},
        LineCase{"dbfsRounds", DbfsText(-41.25), "-41.2"},
        LineCase{"dbfsSilence", DbfsText(NoSignal), "-inf"},
        LineCase{"dbfsNoMinusZero", DbfsText(-0.04), "0.0"},
        LineCase{"ppmSlow", PpmText(-12.36), "-12.4"},
        LineCase{"ppmNoMinusZero", PpmText(-0.04), "+0.0"}),
    [](const ::testing::TestParamInfo<LineCase>& c) { return std::string(c.param.name); });

} // namespace

// The health report's line texts, exactly as the journal shows them.
#include "ReportLines.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Minus infinity is the decibel level of zero amplitude. The level fields have no known flag here,
// so silence is told by this value, which the line shows as -inf.
const double NoSignal = -std::numeric_limits<double>::infinity();
// 2026-12-15T08:16:45.123456789Z
const int64_t SomeInstant = int64_t{1797322605} * 1000000000 + 123456789;

// The baseline the other figures are built from. The clipped, zero frame, lost and overflow counts
// keep their defaults and must print as 0, and clockStepped stays unset so that no stepped_after
// appears. Changing a value here changes several expected texts below.
FileFigures example()
{
    FileFigures f;
    f.file = 3;
    f.frames = 28800000;
    f.timeKnown = true;
    f.firstFrameUtcNs = SomeInstant;
    f.synchronized = true;
    f.rateKnown = true;
    // The second decimal is there to be rounded off: 12.34 prints as +12.3, and below -2.94 prints
    // as -2.9 while -40.76 goes the other way to -40.8.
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
    // Becomes part of the test's name through the generator at the end of the suite, so it must be
    // unique in the list and hold only letters, digits or underscores.
    const char* name;
    // Already built by the writer when the case is listed; the test body only compares.
    std::string line;
    std::string expected;
};

class Lines : public ::testing::TestWithParam<LineCase> {};

TEST_P(Lines, ReadExactly)
{
    EXPECT_EQ(GetParam().line, GetParam().expected);
}

// The known flags keep their defaults, which must print as unknown. The levels have no such flag
// and are set to NoSignal instead.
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
    // Rounds to zero at one decimal, where plain formatting would give -0.0. The line must say
    // +0.0, and the peak of -0.01 below likewise 0.0.
    f.ratePpm = -0.04;
    f.peakDbfs[0] = -0.01;
    f.peakDbfs[1] = 0.0;
    f.clipped[0] = 17;
    f.clipped[1] = 0;
    f.zeroFrames = 5;
    // The two causes differ so that a swap shows, and the line's lost_frames is their sum: 1005569
    // + 4032 = 1009601.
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
    // 3600123 milliseconds, shown as +3600.123 seconds. The product is about 3.6e12 and needs the
    // 64-bit operand, since it would overflow a 32-bit int.
    f.steppedAfterNs = int64_t{3600123} * 1000000;
    return f;
}

// Adjacent literals join into one text, so the space that ends each piece is part of what is
// expected. An empty expected text means the writer gives no line or field at all, as for a host
// name that is empty or holds a space. Times before the epoch round down, not towards zero: -1 ns
// is 23:59:59.999 of the day before. A step of -400 ns is below a millisecond and reads +0.000,
// and -41.25, an exact tie, goes to the even digit, -41.2.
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
        LineCase{"clockStepForward", ClockStepLine(int64_t{3600123} * 1000000, SomeInstant, true),
                 "clock step by=+3600.123 at=2026-12-15T08:16:45.123Z clock=synchronized"},
        LineCase{"clockStepBack", ClockStepLine(-1000000000, SomeInstant, false),
                 "clock step by=-1.000 at=2026-12-15T08:16:45.123Z clock=unsynchronized"},
        LineCase{"host", HostLine("board-7.local"), "host name=board-7.local"},
        LineCase{"hostWithASpace", HostLine("my board"), ""},
        LineCase{"hostEmpty", HostLine(""), ""},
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

// Every field the writer puts in a line comes back from the reader as it
// was written: a field added to the line without a reader, or one the
// reader lets drop, fails here. Each figure differs from its default, so a
// field read into the wrong figure shows too.
TEST(FileLineFields, TheReaderGetsBackEveryFieldTheWriterWrites)
{
    FileFigures everything = lossyFigures();
    everything.clockStepped = true;
    // Five days and 123 milliseconds backwards, so a negative step is read back as well as the
    // positive one of steppedFigures.
    everything.steppedAfterNs = -int64_t{432000123} * 1000000;
    // Both peaks of lossyFigures print as 0.0, so exchanged channels would go unseen without this.
    everything.peakDbfs[1] = -6.5;
    everything.clipped[1] = 3;
    everything.rmsDbfs[0] = NoSignal;
    for (const FileFigures& written : {everything, example(), unknownFigures(), steppedFigures()}) {
        const std::string line = FileLine(written);
        // Fresh for each line, so a figure left from the line before cannot hide a field that was
        // not read.
        FileFigures read;
        ASSERT_TRUE(ParseFileLine(line, read)) << line;
        EXPECT_EQ(read.file, written.file) << line;
        EXPECT_EQ(read.garbled, 0u) << line;
        // Every key=value of the text is a field the reader gave back.
        std::istringstream words(line);
        size_t fields = 0;
        for (std::string word; words >> word;) {
            // Adds one for each word with an equals sign. The leading "file" and the D number have
            // none and are not counted.
            fields += word.find('=') != std::string::npos;
        }
        // One bit is set per field read, so the bit count is the number of fields. A field whose
        // text is "unknown" counts too, as the writer did put it in the line.
        EXPECT_EQ(std::bitset<32>(read.given).count(), fields) << line;
        for (const FileFieldRule& rule : FileFieldRules()) {
            // Checked both ways: a shown field must be given, and a hidden one, such as
            // stepped_after without a step, must not be.
            EXPECT_EQ(read.Gives(rule.field), rule.shown(written)) << rule.key << " in " << line;
            if (rule.shown(written)) {
                // Compares texts, not figures, because the line holds rounded values: a rate of
                // 12.34 comes back as 12.3, which would never equal the original double.
                EXPECT_EQ(rule.write(read), rule.write(written)) << rule.key << " in " << line;
                EXPECT_EQ(FileFieldText(read, rule.field), rule.write(written)) << rule.key;
            }
        }
        // And the whole line again.
        EXPECT_EQ(FileLine(read), line);
    }
    // The table is the line: one row per field, each key once, in order.
    ASSERT_EQ(FileFieldRules().size(), size_t{FileFieldCount});
    // A field's value is both its row in the table and its bit in the given and garbled masks, so
    // a row out of place breaks lookups by field.
    for (size_t i = 0; i < FileFieldRules().size(); ++i) {
        EXPECT_EQ(FileFieldRules()[i].field, i) << FileFieldRules()[i].key;
    }
}

TEST(FileLineFields, WhatIsNoneOfTheWritersTextsIsNotTaken)
{
    FileFigures read;
    // The line is still taken as a whole: a bad value spoils only its own field. The unknown key
    // newer_field sets no bit in either mask, so a line with additional keys stays readable.
    ASSERT_TRUE(ParseFileLine("file D000002 frames=12x first_frame_utc=2026-12-15T08:16:45Z clock=maybe "
                              "stepped_after=+3600.5 rate_ppm=unknown lost_frames=7 newer_field=1",
                              read));
    EXPECT_EQ(read.file, 2u);
    // 12x has a trailing letter, the time lacks its milliseconds, "maybe" is no clock state, and
    // +3600.5 has one decimal where the writer puts three.
    const uint32_t garbled = 1u << FieldFrames | 1u << FieldFirstFrameUtc | 1u << FieldClock | 1u << FieldSteppedAfter;
    EXPECT_EQ(read.garbled, garbled);
    // The rate is given although its value is unknown, since "unknown" is one of the writer's own
    // texts.
    EXPECT_EQ(read.given, 1u << FieldRatePpm | 1u << FieldLostFrames);
    EXPECT_FALSE(read.timeKnown);
    EXPECT_FALSE(read.clockStepped);
    // The line has a total but neither cause, so the 7 frames are kept apart as unsorted. The
    // total still reads 7, while a cause that was not given reads unknown, not 0.
    EXPECT_EQ(read.lostUnsorted, 7u);
    EXPECT_EQ(FileFieldText(read, FieldLostFrames), "7");
    EXPECT_EQ(FileFieldText(read, FieldLostRingFull), "unknown");
    // The first word must match whole, and the number must follow D with the writer's padding: D01
    // is too short beside D000001.
    for (const char* notOne : {"input silent since=2026-12-15T09:55:15.070Z", "file X000001 frames=1", "file",
                               "Start of recording", "filed D000001", "file D01 frames=1"}) {
        EXPECT_FALSE(ParseFileLine(notOne, read)) << notOne;
    }
}

TEST(FileLineFields, ClockStepHostAndDeviceLinesReadBack)
{
    ClockStepFigures step;
    for (bool synchronized : {false, true}) {
        ASSERT_TRUE(ParseClockStepLine(ClockStepLine(-1000000000, SomeInstant, synchronized), step));
        EXPECT_TRUE(step.readable);
        EXPECT_EQ(step.byNs, -1000000000);
        // The text stops at milliseconds, so the last 456789 ns of SomeInstant are gone after
        // reading.
        EXPECT_EQ(step.atUtcNs, SomeInstant / 1000000 * 1000000);
        EXPECT_TRUE(step.clockGiven);
        EXPECT_EQ(step.synchronized, synchronized);
    }
    // The clock field may be absent. The same step last held clockGiven as true, so this also
    // shows that the reader clears it.
    ASSERT_TRUE(ParseClockStepLine("clock step by=+1.000 at=2026-12-15T08:16:45.123Z", step));
    EXPECT_TRUE(step.readable);
    EXPECT_FALSE(step.clockGiven);
    // Recognised as a clock step line, so the result is true, but +1 lacks its three decimals and
    // the figures are not readable.
    ASSERT_TRUE(ParseClockStepLine("clock step by=+1 at=2026-12-15T08:16:45.123Z", step));
    EXPECT_FALSE(step.readable);
    EXPECT_FALSE(ParseClockStepLine("clock stepped by=+1.000", step));

    std::string host;
    ASSERT_TRUE(ParseHostLine(HostLine("site7"), host));
    EXPECT_EQ(host, "site7");
    EXPECT_FALSE(ParseHostLine("host name=", host));
    EXPECT_FALSE(ParseHostLine("hostname=x", host));

    DeviceBufferFigures device;
    // The buffer is the product of the other two, 16 * 1024 = 16384, and the reader uses it as a
    // cross-check.
    EXPECT_EQ(DeviceBufferLine({16, 1024}), "device buffer=16384 periods=16 period=1024");
    ASSERT_TRUE(ParseDeviceBufferLine(DeviceBufferLine({3, 4800}), device));
    EXPECT_EQ(device.periods, 3u);
    EXPECT_EQ(device.periodFrames, 4800u);
    EXPECT_EQ(device.BufferFrames(), 14400u);
    // Figures that disagree, are missing, zero or not whole numbers tell no
    // buffer: a time is not stated within a bound read from them.
    for (const char* bad : {"device buffer=16384 periods=4 period=1024", "device periods=16 period=1024",
                            "device buffer=0 periods=0 period=1024", "device buffer=16384 periods=16 period=1024.0",
                            "device buffer=-16384 periods=-16 period=1024", "devices buffer=4096 periods=4 period=1024",
                            "device buffer=18446744073709551616 periods=4294967296 period=4294967296"}) {
        EXPECT_FALSE(ParseDeviceBufferLine(bad, device)) << bad;
    }

    int64_t ns = 0;
    // Whole milliseconds only, so that the values survive the text exactly.
    for (int64_t value : {int64_t{0}, int64_t{-1000000}, int64_t{432000123} * 1000000, -int64_t{3600001} * 1000000}) {
        ASSERT_TRUE(ParseSignedSeconds(SignedSecondsText(value), ns)) << value;
        EXPECT_EQ(ns, value);
    }
    // In turn: no sign, no decimals, two decimals, no whole digits, four decimals, and a letter
    // for a digit.
    for (const char* bad : {"3600.000", "+3600", "+3600.12", "+.123", "+1.1234", "-x.000"}) {
        EXPECT_FALSE(ParseSignedSeconds(bad, ns)) << bad;
    }
    int64_t utc = 0;
    // Covers the epoch, a time before it, and the start of the year 2100, which still fits in
    // 64-bit nanoseconds.
    for (int64_t value :
         {int64_t{0}, SomeInstant / 1000000 * 1000000, int64_t{-1000000}, int64_t{4102444800} * 1000000000}) {
        ASSERT_TRUE(ParseUtcText(UtcText(value), utc)) << value;
        EXPECT_EQ(utc, value);
    }
    EXPECT_FALSE(ParseUtcText("2026-13-15T08:16:45.123Z", utc));
    EXPECT_FALSE(ParseUtcText("2026-12-15 08:16:45.123Z", utc));
}

TEST(FileLineFields, AlertLinesReadBack)
{
    const int64_t since = SomeInstant / 1000000 * 1000000;
    struct Case {
        std::string text;
        AlertFigures::Kind kind;
        bool timeKnown;
        bool stepped;
        int64_t steppedAfterNs;
        bool durationKnown;
        // Durations carry the text's one decimal: 75.34 seconds is written as 75.3 and comes back
        // as 75300000000 ns. The form 1e3 is refused as a duration, but the line is still known as
        // Back.
        int64_t durationNs;
    } cases[] = {
        {SilentLine(true, since), AlertFigures::Silent, true, false, 0, false, 0},
        {SilentLine(false, 0), AlertFigures::Silent, false, false, 0, false, 0},
        {ClippingLine(true, since) + SteppedAfterField(true, -3600123000000), AlertFigures::Clipping, true, true,
         -3600123000000, false, 0},
        {BackLine(75.34), AlertFigures::Back, false, false, 0, true, 75300000000},
        {UnclippedLine(10.0), AlertFigures::Unclipped, false, false, 0, true, 10000000000},
        {"input back after=1e3", AlertFigures::Back, false, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        AlertFigures a;
        ASSERT_TRUE(ParseAlertLine(c.text, a)) << c.text;
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.timeKnown, c.timeKnown) << c.text;
        // The time is compared only when the line gave one; otherwise its value carries no
        // meaning.
        if (c.timeKnown) {
            EXPECT_EQ(a.sinceUtcNs, since) << c.text;
        }
        EXPECT_EQ(a.stepped, c.stepped) << c.text;
        EXPECT_EQ(a.steppedAfterNs, c.steppedAfterNs) << c.text;
        EXPECT_EQ(a.durationKnown, c.durationKnown) << c.text;
        EXPECT_EQ(a.durationNs, c.durationNs) << c.text;
    }
    AlertFigures a;
    // A shared beginning is not enough: "silently" must not pass for "silent", nor "input" alone
    // for an alert.
    for (const char* other : {"input silently", "disk low free_minutes=3", "input", "file D000001 frames=1"}) {
        EXPECT_FALSE(ParseAlertLine(other, a)) << other;
    }
}

} // namespace

// The exporter's rooms on their own: the comments file, the time of a file's
// first frame, output names, the metadata texts, the scan of the inputs and
// the judgement of the guard file, and the command line the companion
// programs share.
#include "CommandLine.h"
#include "Comments.h"
#include "ExportFixture.h"
#include "FrameTime.h"
#include "Inputs.h"
#include "LiveGuard.h"
#include "Metadata.h"
#include "OutputMd5.h"
#include "OutputNames.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;
namespace fx = exportfixture;

// Size of a data file filled to the end: 28800000 frames of 4 bytes, which is ten minutes at 48000
// frames a second. The expected start times count 600 s for each full file before the one asked
// for, and the truncation figures subtract from this size, so the three numbers have to change
// together.
const uint64_t FullFile = 115200000;
// Whole seconds since 1970. The cases multiply it by 1000 where milliseconds are wanted and by
// 1000000000 for nanoseconds, so check the unit of the parameter before passing it on.
const int64_t Dec15 = 1797322800; // 2026-12-15 08:20:00 UTC

// Pins the process to UTC for tests that go through comments lines, whose ctime text names no zone
// and so depends on the local one. The old setting is kept and put back, as the environment is
// shared by every test in the program.
class UtcZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The text has to be copied into m_Old before setenv runs, because the pointer getenv
        // returned may no longer be good once the variable is changed.
        const char* tz = std::getenv("TZ");
        m_Had = tz != nullptr;
        m_Old = m_Had ? tz : "";
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new zone at once; not all of its time functions look at
        // TZ again by themselves.
        tzset();
    }
    void TearDown() override
    {
        // A variable that was unset is removed again rather than set to an empty text: the C
        // library reads an empty TZ as UTC, while an unset one means the system's own zone.
        if (m_Had) {
            setenv("TZ", m_Old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed after either branch, or tests that run later could go on with UTC although the
        // environment has been restored.
        tzset();
    }

private:
    // Tells a TZ that was unset from one set to an empty text, since m_Old is empty in both cases.
    bool m_Had = false;
    std::string m_Old;
};

// Pins how strict the reader is. The day may be padded with a blank or a zero, and second 60 is
// taken as a leap second; a trailing newline, an unknown weekday or month name, hour 24 and a
// letter among the year's digits are each refused.
TEST(ExportComments, CtimeTextsAreReadOrRefused)
{
    // The six figures count only when ok is true; rows that are to be refused carry zeros that are
    // not compared.
    struct Case {
        const char* text;
        bool ok;
        int y, mo, d, h, mi, s;
    } cases[] = {
        {"Thu Dec 14 11:02:00 2023", true, 2023, 12, 14, 11, 2, 0},
        {"Mon Jan  5 00:00:59 2026", true, 2026, 1, 5, 0, 0, 59},
        {"Mon Jan 05 23:59:60 2026", true, 2026, 1, 5, 23, 59, 60},
        {"Thu Dec 14 11:02:00 2023\n", false, 0, 0, 0, 0, 0, 0},
        {"Xyz Dec 14 11:02:00 2023", false, 0, 0, 0, 0, 0, 0},
        {"Thu Foo 14 11:02:00 2023", false, 0, 0, 0, 0, 0, 0},
        {"Thu Dec 14 24:02:00 2023", false, 0, 0, 0, 0, 0, 0},
        {"Thu Dec 14 11:02:00 20x3", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
        EXPECT_EQ(ParseCtime(c.text, y, mo, d, h, mi, s), c.ok) << c.text;
        if (c.ok) {
            // Comparing the six figures as one list makes a failure print them all, so swapped
            // fields can be told from a single wrong one.
            EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s}))
                << c.text;
        }
    }
}

// A run's lines are those that name it: the data directory's comments file
// holds every run's, and a run's own file may have been replaced by it.
TEST_F(UtcZone, CommentsGiveTheStartTheHostAndTheLinesOfTheirRunOnly)
{
    const std::string mine = "/media/card: 2/R00001"; // a path may hold ": " itself
    // Lines of several runs in one text, as the shared comments file has them. R000001 and XR00001
    // are there because each resembles R00001, the second even ending in it, so a match on part of
    // the path would take in their lines for file 1. The garbage line and the cut last line must
    // be passed over without losing the rest.
    const std::string content =
        fx::commentLine(Dec15 - 3600, "/d/R00000", "Start of recording") + "\n" +
        fx::commentLine(Dec15 - 3600, "/d/R00000", HostLine("elsewhere")) + "\n" +
        fx::commentLine(Dec15 - 3600, "/d/R00000", DeviceBufferLine({4, 1024})) + "\n" +
        fx::commentLine(Dec15 - 3000, "/d/R00000", fx::fileLine(0, 5, "2026-12-15T07:20:01.000Z", "unknown")) + "\n" +
        fx::commentLine(Dec15, mine, "init") + "\n" + fx::commentLine(Dec15, mine, "Start of recording") + "\n" +
        fx::commentLine(Dec15, mine, HostLine("site7")) + "\n" + "garbage that is no comments line\n" +
        fx::commentLine(Dec15 + 600, mine, fx::fileLine(0, 5, "2026-12-15T08:20:01.000Z", "unknown")) + "\n" +
        fx::commentLine(Dec15 + 601, mine, fx::fileLine(0, 5, "2026-12-15T08:20:01.500Z", "-3.0")) + "\n" +
        fx::commentLine(Dec15 + 602, mine,
                        ClockStepLine(int64_t{3600} * 1000000000, (Dec15 + 3600) * 1000000000, false)) +
        "\n" + fx::commentLine(Dec15 + 900, "/d/R000001", fx::fileLine(1, 5, "2026-12-15T07:30:01.000Z", "unknown")) +
        "\n" + fx::commentLine(Dec15 + 900, "/d/XR00001", fx::fileLine(1, 5, "2026-12-15T07:30:01.000Z", "unknown")) +
        "\n" + "Tue Dec 15 08:3"; // a line cut short
    const RunComments run = ParseComments(content, "R00001");
    ASSERT_TRUE(run.startKnown);
    EXPECT_EQ(run.startUtcSeconds, Dec15);
    EXPECT_EQ(run.startUtcOffsetSeconds, 0);
    EXPECT_EQ(run.host, "site7");
    EXPECT_EQ(run.device.periods, 0u) << "another run's device taken";
    // Two lines of this run tell of file 0, yet one entry is expected: files are keyed by number
    // and the later line replaces the earlier. The checks below therefore want 08:20:01.500 and
    // -3.0, not 08:20:01.000 and unknown. A second entry would mean that file 1 of a similarly
    // named run got in.
    ASSERT_EQ(run.files.size(), 1u) << "another run's lines were taken";
    const FileFigures& last = run.files.at(0).figures;
    EXPECT_EQ(UtcText(last.firstFrameUtcNs), "2026-12-15T08:20:01.500Z");
    EXPECT_EQ(FileFieldText(last, FieldRatePpm), "-3.0");
    // The order figures rise with a line's place in the text, here start line, then file line,
    // then step line. The times of lines cannot take their place, because a stepped clock may make
    // a later line carry an earlier time.
    EXPECT_GT(run.files.at(0).order, run.startOrder);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_TRUE(run.steps[0].step.readable);
    EXPECT_EQ(run.steps[0].step.byNs, int64_t{3600} * 1000000000);
    EXPECT_GT(run.steps[0].order, run.files.at(0).order);

    // The same text read for the other run, which shows that the choice works both ways: this run
    // has the device line, 4 periods of 1024 giving 4096 frames, and none of the clock steps.
    const RunComments other = ParseComments(content, "R00000");
    EXPECT_EQ(other.startUtcSeconds, Dec15 - 3600);
    EXPECT_EQ(other.host, "elsewhere");
    EXPECT_EQ(other.device.BufferFrames(), 4096u);
    ASSERT_EQ(other.files.size(), 1u);
    EXPECT_EQ(UtcText(other.files.at(0).figures.firstFrameUtcNs), "2026-12-15T07:20:01.000Z");
    EXPECT_TRUE(other.steps.empty());
}

// A data file's line as the recorder writes it, of a full file.
std::string reportLine(uint32_t file, const std::string& first, bool synchronized, const char* steppedAfter = nullptr,
                       uint64_t dropped = 0, const std::string& rate = "unknown")
{
    // The figures always claim a full file of 28800000 frames, so a file that follows starts 600 s
    // later at the nominal rate, before any lost frames are added.
    FileFigures f = fx::fileFigures(file, 28800000, first, rate);
    f.synchronized = synchronized;
    // All the lost frames are put down to a full ring, the kind that the cases below expect to
    // push later files back in time: 48000 of them are one second.
    f.lost[LossIndex(LossKind::RingFull)] = dropped;
    // A null pointer leaves the line without a word about a step. That is not the same as
    // "+0.000", which says outright that the time was taken after the step; a line following a
    // step line without either cannot be placed.
    if (steppedAfter != nullptr) {
        f.clockStepped = true;
        // The check also does the work: the parse fills steppedAfterNs, so it cannot be dropped as
        // a mere test of the input.
        EXPECT_TRUE(ParseSignedSeconds(steppedAfter, f.steppedAfterNs)) << steppedAfter;
    }
    return FileLine(f);
}

// Every source of a time, on a clock that may have been stepped (a board
// without a battery clock starting 5 days behind, NTP stepping it), with
// frames dropped from a full ring between, and what each is worth.
TEST_F(UtcZone, FirstFrameTimesOnTheSteppedClock)
{
    // The stale clock's reading at the start of recording. The step lines add 432000 s (5 days)
    // and are told at OldStart + 432008, which is 06:00:10 on the right clock. The first frame, at
    // 06:00:03.500 on the stale clock, was thus taken 6.5 s before the step and belongs at
    // 06:00:03.500 on 15 December.
    const int64_t OldStart = 1796882402; // 2026-12-10 06:00:02 UTC, the stale clock
    // Told by a pass that found the clock not yet synchronized.
    const std::string Step = ClockStepLine(int64_t{432000} * 1000000000, (OldStart + 432008) * 1000000000, false);
    // Differs from Step only in its last argument, that the clock was found synchronized. That
    // alone is enough for an accuracy figure where no later line vouches for the clock; with Step
    // the same case ends in NotSeenSynced.
    const std::string SyncedStep = ClockStepLine(int64_t{432000} * 1000000000, (OldStart + 432008) * 1000000000, true);
    const std::string OldFirst = "2026-12-10T06:00:03.500Z";
    // File 1's line, written on the stepped clock 600 s after file 0's corrected start. Beyond its
    // own time it serves as the proof that the clock was synchronized after the step.
    const std::string NewLater = reportLine(1, "2026-12-15T06:10:03.500Z", true, "+0.000");
    const std::string NotSynced = "unknown (the system clock was not synchronized)";
    const std::string NotSeenSynced =
        "unknown (the system clock was stepped during the run and not seen synchronized after the step)";
    const std::string NotPlaced =
        "unknown (the system clock was stepped during the run and this time could not be placed on the stepped "
        "clock: ";
    // The 432000 s of the step in milliseconds, the unit of movedMs.
    const int64_t Moved = 432000000;
    const std::string Start = "Start of recording";
    std::string oldOnly = reportLine(0, "2026-12-15T08:20:01.070Z", true, nullptr, 4800);
    // A line of a recorder that did not tell the kinds of loss apart.
    for (const char* kind : {" lost_ring_full=4800", " lost_overwritten=0"}) {
        // With the two fields cut out, the line no longer says that its 4800 lost frames came from
        // a full ring. The expected time for file 1 is then not shifted, and the 100 ms those
        // frames may stand for goes into the accuracy instead: 80 ms becomes 180 ms.
        oldOnly.erase(oldOnly.find(kind), std::string(kind).size());
    }

    // Each row is a run's comments and what one file's start must come out as. An accuracy is a
    // sum: 20 ms for a line's own time, or the device buffer rounded up (16 x 1024 frames at 48000
    // are 341.3 ms, so 342), plus 60 ms for each 600 s of frames counted at the nominal rate. File
    // 2 reckoned from file 0's line therefore has 20 + 120 = 140 ms, or 86 + 120 = 206 ms with a
    // buffer of 4 x 1024.
    struct Case {
        const char* what;
        int64_t start; // the comments' ctime
        // The order of the texts is part of the case. All lines of a row get the same ctime, so
        // only their order tells whether a file's line was written before or after the step line.
        std::vector<std::string> texts;
        // The number of the file whose start is asked for. With only a start line at 08:20:00,
        // file 2 begins two full files later, at 08:40:00.
        uint32_t file;
        std::string time;
        // Report is the file's own line, EarlierReport a line of a file before it plus the frames
        // between, StartLine the start of recording plus those frames. A later file's line is not
        // counted back from.
        TimeSource source;
        // Either a figure or the reason why there is none; the reasons are compared word for word,
        // so a change of wording in the exporter has to be made here too.
        std::string accuracy;
        // Judged apart from the source of the time: a later file's line gives no time for this
        // file, yet it can show whether the clock was synchronized, as the rows with a start line
        // and a line of file 1 or 3 do.
        std::string clock;
        // How far the time was shifted to bring it onto the stepped clock, negative for a step
        // back. It is 0 when the time was already taken on the stepped clock, and also when it
        // could not be placed and was left as read.
        int64_t movedMs;
    } cases[] = {
        // No step.
        {"own line", Dec15, {Start, reportLine(2, "2026-12-15T08:20:01.070Z", true)}, 2, "2026-12-15T08:20:01.070Z",
         TimeSource::Report, "20 ms", "synchronized", 0},
        // A run that tells its device's buffer: a frame reached the
        // recorder at most that long after it was captured.
        {"own line, 16 periods of 1024 frames told", Dec15,
         {Start, DeviceBufferLine({16, 1024}), reportLine(2, "2026-12-15T08:20:01.070Z", true)}, 2,
         "2026-12-15T08:20:01.070Z", TimeSource::Report, "342 ms", "synchronized", 0},
        {"earlier line, 4 periods of 1024 frames told", Dec15,
         {Start, DeviceBufferLine({4, 1024}), reportLine(0, "2026-12-15T08:20:01.070Z", true)}, 2,
         "2026-12-15T08:40:01.070Z", TimeSource::EarlierReport, "206 ms", "synchronized", 0},
        {"own line, a device line whose figures disagree", Dec15,
         {Start, "device buffer=4096 periods=16 period=1024", reportLine(2, "2026-12-15T08:20:01.070Z", true)}, 2,
         "2026-12-15T08:20:01.070Z", TimeSource::Report, "20 ms", "synchronized", 0},
        {"start line, the device's buffer told", Dec15, {Start, DeviceBufferLine({16, 1024})}, 0,
         "2026-12-15T08:20:00.000Z", TimeSource::StartLine, "2.0 s", "unknown", 0},
        {"own line, clock unsynchronized", Dec15, {Start, reportLine(0, "2026-12-15T08:20:01.070Z", false)}, 0,
         "2026-12-15T08:20:01.070Z", TimeSource::Report, NotSynced, "unsynchronized", 0},
        {"earlier line, nominal rate", Dec15, {Start, reportLine(0, "2026-12-15T08:20:01.070Z", true)}, 2,
         "2026-12-15T08:40:01.070Z", TimeSource::EarlierReport, "140 ms", "synchronized", 0},
        // 0.1 % fast: ten minutes of frames took 599.4 s.
        {"earlier line, a measured rate between", Dec15,
         {Start, reportLine(0, "2026-12-15T08:20:01.070Z", true),
          reportLine(1, "unknown", true, nullptr, 0, "+1000.0")},
         2, "2026-12-15T08:40:00.471Z", TimeSource::EarlierReport, "81 ms", "synchronized", 0},
        {"earlier line, frames dropped in it", Dec15,
         {Start, reportLine(0, "2026-12-15T08:20:01.070Z", true, nullptr, 48000)}, 1, "2026-12-15T08:30:02.070Z",
         TimeSource::EarlierReport, "81 ms", "synchronized", 0},
        {"earlier line, frames dropped in two files", Dec15,
         {Start, reportLine(0, "2026-12-15T08:20:01.070Z", true, nullptr, 48000),
          reportLine(1, "unknown", true, nullptr, 24000)},
         2, "2026-12-15T08:40:02.570Z", TimeSource::EarlierReport, "141 ms", "synchronized", 0},
        {"earlier line that does not tell its losses apart", Dec15, {Start, oldOnly}, 1, "2026-12-15T08:30:01.070Z",
         TimeSource::EarlierReport, "180 ms", "synchronized", 0},
        {"earlier line, clock unsynchronized", Dec15, {Start, reportLine(0, "2026-12-15T08:20:01.070Z", false)}, 1,
         "2026-12-15T08:30:01.070Z", TimeSource::EarlierReport, NotSynced, "unsynchronized", 0},
        {"start line, first file", Dec15, {Start}, 0, "2026-12-15T08:20:00.000Z", TimeSource::StartLine, "2.0 s",
         "unknown", 0},
        {"start line, third file", Dec15, {Start}, 2, "2026-12-15T08:40:00.000Z", TimeSource::StartLine, "2.1 s",
         "unknown", 0},
        {"start line, a later file's line does not count", Dec15,
         {Start, reportLine(3, "2026-12-15T08:50:01.070Z", true)}, 1, "2026-12-15T08:30:00.000Z",
         TimeSource::StartLine, "2.1 s", "synchronized", 0},
        {"start line on a clock a line shows unsynchronized", Dec15,
         {Start, reportLine(1, "2026-12-15T08:30:01.070Z", false)}, 0, "2026-12-15T08:20:00.000Z",
         TimeSource::StartLine, NotSynced, "unsynchronized", 0},
        // A step of +5 days, 6.5 s after the first frame.
        {"own line taken before the step, synchronized after", OldStart,
         {Start, Step, reportLine(0, OldFirst, false, "+432000.000"), NewLater}, 0, "2026-12-15T06:00:03.500Z",
         TimeSource::Report, "22 ms", "synchronized", Moved},
        {"own line taken before the step, nothing seen after", OldStart,
         {Start, Step, reportLine(0, OldFirst, false, "+432000.000")}, 0, "2026-12-15T06:00:03.500Z",
         TimeSource::Report, NotSeenSynced, "unknown", Moved},
        {"own line taken before the step, which found the clock synchronized", OldStart,
         {Start, SyncedStep, reportLine(0, OldFirst, false, "+432000.000")}, 0, "2026-12-15T06:00:03.500Z",
         TimeSource::Report, "22 ms", "synchronized", Moved},
        {"own line written before the step", OldStart, {Start, reportLine(0, OldFirst, false), Step, NewLater}, 0,
         "2026-12-15T06:00:03.500Z", TimeSource::Report, "22 ms", "synchronized", Moved},
        {"own line taken after the step", OldStart, {Start, Step, NewLater}, 1, "2026-12-15T06:10:03.500Z",
         TimeSource::Report, "20 ms", "synchronized", 0},
        {"earlier line before the step plus frames with drops", OldStart,
         {Start, reportLine(0, OldFirst, false, nullptr, 48000), Step,
          reportLine(3, "2026-12-15T06:30:04.500Z", true, "+0.000")},
         2, "2026-12-15T06:20:04.500Z", TimeSource::EarlierReport, "143 ms", "synchronized", Moved},
        {"start line plus frames, then a step", OldStart, {Start, Step, NewLater}, 0, "2026-12-15T06:00:02.000Z",
         TimeSource::StartLine, "2.0 s", "synchronized", Moved},
        {"start line plus frames, then a step, nothing seen after", OldStart, {Start, Step}, 0,
         "2026-12-15T06:00:02.000Z", TimeSource::StartLine, NotSeenSynced, "unknown", Moved},
        // A leap second on a synchronized clock: no drift before it.
        {"a step back on a synchronized clock", Dec15,
         {Start, reportLine(0, "2026-12-15T08:20:01.070Z", true),
          ClockStepLine(-1000000000, (Dec15 + 300) * 1000000000, true), reportLine(1, "2026-12-15T08:30:00.070Z", true,
                                                                              "+0.000")},
         0, "2026-12-15T08:20:00.070Z", TimeSource::Report, "21 ms", "synchronized", -1000},
        {"a step line that cannot be read", OldStart,
         {Start, reportLine(0, OldFirst, false), "clock step by=+4.5 at=later", NewLater}, 0, OldFirst,
         TimeSource::Report, NotPlaced + "a clock step line of the run cannot be read)", "unsynchronized", 0},
        {"a line after a step without stepped_after", OldStart, {Start, Step, reportLine(0, OldFirst, false)}, 0,
         OldFirst, TimeSource::Report,
         NotPlaced + "its line does not say whether it was taken before the clock step told before it)",
         "unsynchronized", 0},
    };
    for (const Case& c : cases) {
        std::string content;
        for (const std::string& text : c.texts) {
            content += fx::commentLine(c.start, "/d/R00001", text) + "\n";
        }
        const RunComments run = ParseComments(content, "R00001");
        DataFileTime time;
        std::string why;
        // A time that was not found ends the test here, since the checks below would then read
        // fields that nobody had filled.
        ASSERT_TRUE(FirstFrameTime(run, c.file, time, why)) << c.what;
        EXPECT_EQ(IsoUtcZText(time.utcMs), c.time) << c.what;
        EXPECT_EQ(time.source, c.source) << c.what;
        EXPECT_EQ(AccuracyText(time), c.accuracy) << c.what;
        EXPECT_EQ(time.clock, c.clock) << c.what;
        EXPECT_EQ(time.movedMs, c.movedMs) << c.what;
        // The expected flag is worked out from the text instead of a column in the table. Both
        // searches are needed: a step line holds "clock step" but not "stepped", while a file's
        // line tells of a step through its stepped_after field.
        EXPECT_EQ(time.runStepped, content.find("stepped") != std::string::npos || content.find("clock step") !=
                                       std::string::npos)
            << c.what;
        // The time as the clock showed it before the step must stay recoverable. For file 0 with a
        // step of 5 days this gives back 10 December 06:00:03.500; where nothing was moved both
        // times are the same.
        EXPECT_EQ(time.beforeStepUtcMs, time.utcMs - time.movedMs) << c.what;
    }

    // With neither a start line nor any file's line there is nothing to reckon from. The call must
    // refuse, and its reason must name the line that was looked for.
    RunComments noStart;
    DataFileTime time;
    std::string why;
    EXPECT_FALSE(FirstFrameTime(noStart, 0, time, why));
    EXPECT_NE(why.find("Start of recording"), std::string::npos) << why;
}

TEST_F(UtcZone, AlertsAreStretchesOnTheSteppedClock)
{
    const int64_t At = 1797322800000; // 2026-12-15T08:20:00.000Z
    // The alert and step lines are built from nanoseconds while the stretches are compared in
    // milliseconds.
    const auto ns = [](int64_t ms) { return ms * 1000000; };
    // The end of a stretch that no later line closes: it runs on to the end of the run, whatever
    // that turns out to be.
    const int64_t End = INT64_MAX;
    // An end line carries a length in seconds, not a time, so the end is the start plus that
    // length: silent from At + 1000 and back after 75.3 s ends at At + 76300. Silence and clipping
    // are followed separately, so the end of the silence leaves the clipping open. A start an hour
    // before At, moved by the 3600 s step, lands on At; one that cannot be placed gives no stretch
    // rather than a wrong one.
    struct Case {
        const char* what;
        std::vector<std::string> texts;
        std::vector<Stretch> expected;
    } cases[] = {
        {"silent, then back",
         {SilentLine(true, ns(At + 1000)), BackLine(75.3)},
         {{StretchKind::InputSilent, At + 1000, At + 76300}}},
        {"clipping to the end of the run, silent between",
         {ClippingLine(true, ns(At)), SilentLine(true, ns(At + 5000)), BackLine(61.0)},
         {{StretchKind::Clipping, At, End}, {StretchKind::InputSilent, At + 5000, At + 66000}}},
        {"an unknown time gives nothing, and its end closes nothing",
         {SilentLine(false, 0), BackLine(61.0), UnclippedLine(12.0)},
         {}},
        {"taken before a step told after it",
         {SilentLine(true, ns(At - 3600000)), ClockStepLine(ns(3600000), ns(At + 100000), true), BackLine(70.0)},
         {{StretchKind::InputSilent, At, At + 70000}}},
        {"taken before a step told before it",
         {ClockStepLine(ns(3600000), ns(At + 100000), true),
          ClippingLine(true, ns(At - 3600000)) + SteppedAfterField(true, ns(3600000))},
         {{StretchKind::Clipping, At, End}}},
        {"after a step, not saying so: not placed",
         {ClockStepLine(ns(3600000), ns(At + 100000), true), SilentLine(true, ns(At))},
         {}},
    };
    for (const Case& c : cases) {
        std::string content = fx::commentLine(Dec15, "/d/R00001", "Start of recording") + "\n";
        for (const std::string& text : c.texts) {
            content += fx::commentLine(Dec15, "/d/R00001", text) + "\n";
        }
        const std::vector<Stretch> got = AlertStretches(ParseComments(content, "R00001"));
        // Has to stop the test on a difference, as the loop below uses one index for both lists.
        // It also makes the order of the stretches count.
        ASSERT_EQ(got.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expected[i].kind) << c.what;
            EXPECT_EQ(got[i].startUtcMs, c.expected[i].startUtcMs) << c.what;
            EXPECT_EQ(got[i].endUtcMs, c.expected[i].endUtcMs) << c.what;
        }
    }
}

// The round trip alone would pass if both conversions shared an error, so the texts below tie them
// to known dates. The times include 1970 itself, the leap day of 2000 and the last milliseconds of
// 2099 and 9999.
TEST(ExportFrameTime, CalendarRoundTripsAndTexts)
{
    for (int64_t ms : {int64_t{0}, int64_t{951782400000}, Dec15 * 1000 + 123, int64_t{4102444799999},
                       int64_t{253402300799999}}) {
        int y, mo, d, h, mi, s, milli;
        CivilFromUtcMs(ms, y, mo, d, h, mi, s, milli);
        EXPECT_EQ(UtcMsFromCivil(y, mo, d, h, mi, s, milli), ms);
    }
    EXPECT_EQ(IsoUtcText(Dec15 * 1000 + 5), "2026-12-15T08:20:00.005+00:00");
    EXPECT_EQ(IsoUtcZText(951782400000), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(AccuracyText(20), "20 ms");
    // From milliseconds to seconds with one decimal: 2120 ms reads 2.1 s. This is why the table
    // above expects "2.1 s" for a start line's 2000 ms plus the 120 ms of two files.
    EXPECT_EQ(AccuracyText(2120), "2.1 s");
    EXPECT_EQ(OffsetText(3600), "+01:00");
    // The sign belongs to the whole offset: -16200 s is four and a half hours behind, with the
    // minutes written as a plain 30.
    EXPECT_EQ(OffsetText(-16200), "-04:30");
}

TEST(ExportNames, TimeOrderedNamesAndTheirSuffixes)
{
    // The 999 ms are cut off, not rounded up, so the name keeps the second in which the first
    // frame fell.
    const std::string base = BaseName("board", Dec15 * 1000 + 999);
    EXPECT_EQ(base, "board_20261215_082000");
    // Number 1 is the plain name. Higher numbers go between the prefix and the time, which keeps
    // the time at the end; the earlier form checked further down had the number after the time.
    EXPECT_EQ(CandidateName(base, 1, "flac"), "board_20261215_082000.flac");
    EXPECT_EQ(CandidateName(base, 2, "flac"), "board_2_20261215_082000.flac");
    EXPECT_EQ(CandidateName(base, 13, "wav"), "board_13_20261215_082000.wav");
    EXPECT_EQ(EarlierCandidateName(base, 2, "flac"), "board_20261215_082000_2.flac");
    EXPECT_EQ(EarlierCandidateName(base, 1, "flac"), "board_20261215_082000.flac");
    // Every name ends in "_YYYYMMDD_HHMMSS" before its extension, as tools
    // that read the time from the end of the name want; plain names sort
    // in time order.
    for (unsigned n : {1u, 2u, 3u, 1000u}) {
        for (const char* prefix : {"b", "site_7", "x_20261215_082000"}) {
            const std::string name = CandidateName(BaseName(prefix, Dec15 * 1000), n, "flac");
            // The last 20 characters are the 15 of the date and time plus the 5 of ".flac". The
            // third prefix ends in a time stamp of its own, which must not disturb the one at the
            // end.
            EXPECT_EQ(name.substr(name.size() - 20), "20261215_082000.flac") << name;
            EXPECT_EQ(name[name.size() - 21], '_') << name;
            // rfind with position 0 can match only at the very start, so this asks whether the
            // name begins with the prefix and an underscore.
            EXPECT_EQ(name.rfind(std::string(prefix) + "_", 0), 0u) << name;
        }
    }
    // Given latest first, so the sort has work to do, and with 08:19:59 beside 08:20:00 so that
    // the order must also hold where the minute changes.
    std::vector<std::string> names = {CandidateName(BaseName("b", (Dec15 + 1) * 1000), 1, "wav"),
                                      CandidateName(BaseName("b", Dec15 * 1000), 1, "wav"),
                                      CandidateName(BaseName("b", (Dec15 - 1) * 1000), 1, "wav")};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"b_20261215_081959.wav", "b_20261215_082000.wav",
                                               "b_20261215_082001.wav"}));
    EXPECT_TRUE(IsTemporaryName(TemporaryName("b_20261215_082000.wav")));
    EXPECT_FALSE(IsTemporaryName("b_20261215_082000.wav"));

    struct Case {
        std::string prefix;
        bool ok;
    } prefixes[] = {{"board-7.local", true}, {"site_A", true}, {"", false},       {".hidden", false},
                    {"-x", false},           {"a/b", false},   {"tab\there", false}, {std::string(101, 'x'), false},
                    // it would read as the suffix between prefix and time stamp
                    {"board_2", false},      {"board_07", false}, {"board_2a", true},  {"board_", true}};
    for (const Case& c : prefixes) {
        // CheckPrefix returns the complaint, and an empty text means the prefix will do. "board_2"
        // is refused because its plain name for this second, board_2_20261215_082000, would equal
        // the second candidate of "board"; "board_2a" and "board_" cannot be mistaken that way.
        // The row of 101 characters is there for the length limit.
        EXPECT_EQ(CheckPrefix(c.prefix).empty(), c.ok) << c.prefix;
    }
    // The prefix used when none is given has to pass the same check as one typed in.
    EXPECT_TRUE(CheckPrefix(DefaultPrefix()).empty());
}

// The upload trusts an output's MD5 record only in the exact line the
// export writes for that output; anything else counts as no record.
TEST(ExportMd5Record, OnlyTheExportsOwnLineForThatOutputIsRead)
{
    testsupport::TempDir tmp;
    const std::string name = "site_20261215_082000.flac", md5 = "0123456789abcdef0123456789abcdef";
    // The sum, two blanks, the name and a newline: the form md5sum itself prints, so its check
    // option can read the record too.
    EXPECT_EQ(Md5RecordText(md5, name), md5 + "  " + name + "\n");
    // An empty second text means that no record was recognized. The refused rows are each near
    // misses: another output's name, capital hex digits, a sum of 31 digits, no closing newline,
    // and the right line twice over.
    const std::pair<std::string, std::string> cases[] = {
        {Md5RecordText(md5, name), md5},
        {md5 + "  site_20261215_092000.flac\n", ""},  // another output's
        {"0123456789ABCDEF0123456789ABCDEF  " + name + "\n", ""},
        {md5.substr(1) + "  " + name + "\n", ""},
        {md5 + "  " + name, ""},                       // cut short
        {Md5RecordText(md5, name) + Md5RecordText(md5, name), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        fx::writeFile(tmp / "r.md5", c.first);
        EXPECT_EQ(ReadMd5Record(tmp / "r.md5", name), c.second) << c.first;
    }
    // A record that does not exist gives the same answer as one that is damaged, so a caller sees
    // just one "no record" case.
    EXPECT_EQ(ReadMd5Record(tmp / "missing.md5", name), "");
    // The sum itself, against md5sum's.
    fx::writeFile(tmp / "f", std::string(200000, 'x'));
    // Starts at a value that is neither success nor an errno, so the check for 0 below proves that
    // the call itself set it.
    int err = -1;
    EXPECT_EQ(Md5OfFile(tmp / "f", err), "4b98146705d4b0b98b758a78ff6fb73f");
    EXPECT_EQ(err, 0);
    // On failure the sum is empty and err holds the errno, which lets a caller tell a missing file
    // from one it may not read.
    EXPECT_EQ(Md5OfFile(tmp / "missing", err), "");
    EXPECT_EQ(err, ENOENT);
}

TEST(ExportMetadata, GuanoTextFollowsTheFormat)
{
    ExportFacts facts;
    facts.run = "R00003";
    facts.dataFile = "D000002";
    facts.frames = 28800000;
    facts.time.utcMs = Dec15 * 1000 + 70;
    facts.time.source = TimeSource::Report;
    facts.time.accuracyMs = 20;
    facts.ratePpm = "+12.3";
    // Two bytes are less than a frame of 4, so they cannot be exported and the text has to mention
    // them; with 0 the field must be absent, not written as zero.
    for (uint32_t partial : {0u, 2u}) {
        facts.partialBytes = partial;
        const std::string text = GuanoText(facts);
        // The format wants the version as the very first field.
        EXPECT_EQ(text.rfind("GUANO|Version: 1.0\n", 0), 0u);
        // The text's length must be even, since data in a RIFF chunk is aligned to two bytes. The
        // run number 0 or 2 adds or drops a field, so the evenness is checked on two different
        // texts.
        EXPECT_EQ(text.size() % 2, 0u);
        const auto fields = ParseGuano(text);
        EXPECT_EQ(fields.at("Timestamp"), "2026-12-15T08:20:00.070+00:00");
        EXPECT_EQ(fields.at("Samplerate"), "48000");
        // 28800000 frames at 48000 a second are 600 s, written with six decimals.
        EXPECT_EQ(fields.at("Length"), "600.000000");
        EXPECT_EQ(fields.at("Original Filename"), "R00003/D000002");
        EXPECT_EQ(fields.at("RECORD|Time Source"), "report");
        EXPECT_EQ(fields.at("RECORD|Rate ppm"), "+12.3");
        EXPECT_EQ(fields.count("RECORD|Partial Frame Left Out"), partial != 0 ? 1u : 0u);
        // The text read back must be recognized as coming from the same facts. The checks after
        // the loop show the other side: one frame fewer or one millisecond later is already
        // another source.
        EXPECT_TRUE(SameSource(fields, facts));
    }
    auto fields = ParseGuano(GuanoText(facts));
    ExportFacts other = facts;
    other.frames -= 1;
    EXPECT_FALSE(SameSource(fields, other));
    // Put back to the full facts first, so that only the time differs and the refusal cannot come
    // from the frame count changed above.
    other = facts;
    other.time.utcMs += 1;
    EXPECT_FALSE(SameSource(fields, other));
    // Midnight to 08:20:00.070 is 30000 s x 48000 plus 70 ms x 48, or 1440003360 samples.
    EXPECT_EQ(SamplesSinceMidnight(Dec15 * 1000 + 70), uint64_t{(8 * 3600 + 20 * 60) * 48000ull + 70 * 48});
}

TEST_F(UtcZone, ScanFindsFilesInOrderAndNamesEachBadInput)
{
    TempDir tmp;
    fx::Run run;
    // 4002 bytes are 1000 whole frames and 2 bytes over, which the checks below expect to find as
    // frames and partialBytes.
    run.fileBytes = {FullFile, 4002};
    run.comments = {"init", "Start of recording"};
    run.sparse = true;
    // Copied before its sizes are replaced, so it shares the comments and differs only in holding
    // one file of 40 bytes, 10 frames.
    fx::Run second = run;
    second.fileBytes = {40};
    const std::string data = tmp / "data";
    fx::makeDataDir(data, {run, second});

    InputScan scan = ScanInputs({data, data + "/R00001"}); // a run named twice is taken once
    // The message after << is only evaluated when the check fails, that is when there is a first
    // problem to show; front() is not called on an empty list.
    ASSERT_TRUE(scan.problems.empty()) << scan.problems.front();
    ASSERT_EQ(scan.files.size(), 3u);
    EXPECT_EQ(scan.files[0].path, data + "/R00000/D000000");
    EXPECT_EQ(scan.files[1].frames, 1000u);
    EXPECT_EQ(scan.files[1].partialBytes, 2u);
    // File 1 has no line of its own, so its start is the start line's time plus the 600 s of the
    // full file before it.
    EXPECT_EQ(scan.files[1].time.utcMs, (Dec15 + 600) * 1000);
    EXPECT_EQ(scan.files[2].path, data + "/R00001/D000000");
    for (const DataFile& f : scan.files) {
        EXPECT_FALSE(f.live);
    }

    // A path given that is no data or run directory is refused; anything
    // damaged or odd inside is named and left, the rest still listed. The
    // names are the recorder's own form only, their numbers never walked,
    // and no state, comments or list file is followed or waited on.
    auto symlinkTo = [](const std::string& target, const std::string& path) {
        // Removes what is there first, because symlink fails on a path that exists. The same goes
        // for mkfifo below.
        unlink(path.c_str());
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    };
    // Opening a FIFO to read normally waits until someone writes. A scan that opened one of these
    // that way would hang the test instead of failing it.
    auto fifoAt = [](const std::string& path) {
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
    };
    // One kind of damage per row. The texts are compared in full and in order, so wording, figures
    // and the sequence of lines are all fixed here.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        std::string path;                   // of the input given
        std::vector<std::string> expected;  // the lines, each after the scratch directory's path
        // Chooses which list the lines belong in: problems when the input given cannot be used at
        // all, damaged when it was scanned and something inside it was odd.
        bool refused;                       // the input itself: problems, not damaged
        // How many files are still offered for export. The undamaged inputs hold 3, or 1 when only
        // R00001 is given, so a lower figure shows which damage costs a file.
        size_t files;                       // still listed
    } cases[] = {
        {"not a directory", [](const std::string& d) { fx::writeFile(d + "/plain", "x"); }, "plain",
         {"plain: not a data or run directory"}, true, 0},
        {"an empty directory", [](const std::string& d) { mkdir((d + "/empty").c_str(), 0755); }, "empty",
         {"empty: not a data or run directory"}, true, 0},
        {"no such path", [](const std::string&) {}, "absent", {"absent: No such file or directory"}, true, 0},
        {"a missing data file",
         [](const std::string& d) {
             // A gap shows only when a higher number exists, hence the new D000002 before D000001
             // is removed. With D000000 and the file of R00001 that still leaves 3.
             fx::writeFile(d + "/data/R00000/D000002", std::string(40, '\0'));
             unlink((d + "/data/R00000/D000001").c_str());
         },
         "data", {"data/R00000/D000001: missing (the run's data files go up to D000002)"}, false, 3},
        {"a truncated data file", [](const std::string& d) { truncate((d + "/data/R00000/D000000").c_str(), 1000); },
         "data",
         {"data/R00000/D000000: truncated: 1000 of 115200000 bytes, and a later data file follows; exported as far "
          "as it goes, 28799750 frames missing; kept"},
         false, 3},
        {"a data file longer than the recorder writes",
         [](const std::string& d) { truncate((d + "/data/R00001/D000000").c_str(), FullFile + 4); }, "data",
         {"data/R00001/D000000: 115200004 bytes, more than a data file holds (115200000); kept"}, false, 2},
        {"a comments file without the start line",
         [](const std::string& d) { fx::writeFile(d + "/data/R00001/Log_comments", "x\n"); }, "data/R00001",
         {"data/R00001/Log_comments: no \"Start of recording\" line and no report line with a time for this file or "
          "an earlier one (D000000); kept"},
         false, 0},
        {"a missing comments file", [](const std::string& d) { unlink((d + "/data/R00001/Log_comments").c_str()); },
         "data/R00001", {"data/R00001/Log_comments: can't read (No such file or directory)"}, false, 0},
        {"a file shorter than its report line says",
         [](const std::string& d) {
             // The run's own file claims 11 frames while the data file's 40 bytes hold 10, so
             // exactly 1 frame is reported missing and the file is still listed.
             fx::writeFile(d + "/data/R00001/Log_comments",
                           fx::commentLine(Dec15, "/x/R00001", "Start of recording") + "\n" +
                               fx::commentLine(Dec15, "/x/R00001",
                                               fx::fileLine(0, 11, "2026-12-15T08:20:00.500Z", "unknown")) +
                               "\n");
         },
         "data/R00001",
         {"data/R00001/D000000: truncated: holds 10 frames, the report's line says 11; exported as far as it goes, 1 "
          "frames missing; kept"},
         false, 1},
        {"an empty data file of the highest number",
         [](const std::string& d) { fx::writeFile(d + "/data/R00001/D4294967295", ""); }, "data",
         {"data/R00001/D000001 to D4294967294: missing (the run's data files go up to D4294967295)",
          "data/R00001/D000000: truncated: 40 of 115200000 bytes, and a later data file follows; exported as far as "
          "it goes, 28799990 frames missing; kept"},
         false, 3},
        {"a state file naming the highest number",
         [](const std::string& d) { fx::writeFile(d + "/data/R00001/.Log_cur_file", "D4294967295\n"); }, "data",
         {"data/R00001/D000001 to D4294967295: missing (the run's data files go up to D4294967295)",
          "data/R00001/D000000: truncated: 40 of 115200000 bytes, and a later data file follows; exported as far as "
          "it goes, 28799990 frames missing; kept"},
         false, 3},
        {"a data file named in another form",
         [](const std::string& d) { fx::writeFile(d + "/data/R00000/D1", std::string(40, '\0')); }, "data",
         {"data/R00000/D1: not a name the recorder gives a data file; left alone"}, false, 3},
        {"a run named in another form",
         [](const std::string& d) {
             // The directory holds a data file with a proper name, so the unchanged count of 3
             // proves that nothing below an oddly named run is taken in.
             mkdir((d + "/data/R1").c_str(), 0755);
             fx::writeFile(d + "/data/R1/D000000", std::string(40, '\0'));
         },
         "data", {"data/R1: not a name the recorder gives a run; left alone"}, false, 3},
        {"a run name on a plain file", [](const std::string& d) { fx::writeFile(d + "/data/R00002", "x"); }, "data",
         {"data/R00002: not a directory; left alone"}, false, 3},
        {"a data file that is a symbolic link",
         [&](const std::string& d) { symlinkTo(d + "/data/R00000/D000001", d + "/data/R00001/D000000"); }, "data",
         {"data/R00001/D000000: not a regular file; left alone"}, false, 2},
        {"a state file that is a FIFO", [&](const std::string& d) { fifoAt(d + "/data/R00001/.Log_cur_file"); },
         "data", {"data/R00001/.Log_cur_file: not a regular file; not read"}, false, 3},
        {"a run state file that is a symbolic link",
         [&](const std::string& d) { symlinkTo("R00000/.Log_cur_file", d + "/data/.Log_cur_run"); }, "data",
         {"data/.Log_cur_run: a symbolic link; not followed"}, false, 3},
        {"a comments file that is a FIFO", [&](const std::string& d) { fifoAt(d + "/data/R00001/Log_comments"); },
         "data", {"data/R00001/Log_comments: not a regular file; not read"}, false, 2},
        {"a comments file that is a symbolic link",
         [&](const std::string& d) { symlinkTo("../Log_comments", d + "/data/R00001/Log_comments"); }, "data",
         {"data/R00001/Log_comments: a symbolic link; not followed"}, false, 2},
        {"a list of removed files that is a FIFO",
         [&](const std::string& d) { fifoAt(d + "/data/R00001/" + EXPORTED_FILE); }, "data",
         {"data/R00001/Log_exported: not a regular file; not read"}, false, 3},
    };
    for (const Case& c : cases) {
        // A new directory for every row, so that one row's damage cannot show up in the next.
        TempDir case_dir;
        fx::makeDataDir(case_dir / "data", {run, second});
        c.damage(case_dir.path());
        scan = ScanInputs({case_dir / c.path});
        std::vector<std::string> expected;
        for (const std::string& line : c.expected) {
            expected.push_back(case_dir / line);
        }
        // The two checks swap the lists: the lines must be in the one that fits, and the other
        // must be empty, so a message put in the wrong list fails both.
        EXPECT_EQ(c.refused ? scan.problems : scan.damaged, expected) << c.what;
        EXPECT_EQ(c.refused ? scan.damaged : scan.problems, std::vector<std::string>{}) << c.what;
        EXPECT_EQ(scan.files.size(), c.files) << c.what;
    }
}

TEST_F(UtcZone, ScanPassesOverWhatAnExportRemoved)
{
    TempDir tmp;
    fx::Run run;
    run.fileBytes = {FullFile, 400};
    run.comments = {"Start of recording"};
    run.sparse = true;
    const std::string data = tmp / "data";
    fx::makeDataDir(data, {run});
    // The file is gone and the list written next names it with its output. It must then be counted
    // in removedBefore, and the scan goes on with D000001.
    unlink((data + "/R00000/D000000").c_str());
    fx::writeFile(data + "/R00000/" + EXPORTED_FILE, "D000000 b_20261215_082000.flac\n");
    const InputScan scan = ScanInputs({data});
    ASSERT_TRUE(scan.problems.empty()) << scan.problems.front();
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(scan.files[0].name, "D000001");
    EXPECT_EQ(scan.removedBefore, 1u);
}

TEST_F(UtcZone, ALiveRecordersNewestFilesAreMarked)
{
    TempDir tmp;
    fx::Run run;
    run.fileBytes = {FullFile, FullFile, 400};
    run.comments = {"Start of recording"};
    run.sparse = true;
    const std::string data = tmp / "data";
    // Two runs of three files each: only the last file of the last run may be marked live, not the
    // last file of every run.
    fx::makeDataDir(data, {run, run});
    fx::writeFile(data + "/.Log_active", std::to_string(getpid()) + "\n");
    // Locked for its whole life, as a recorder holds its guard.
    const int guard = open((data + "/.Log_active").c_str(), O_RDONLY | O_CLOEXEC);
    // A flock lock belongs to the open file description, not to the process. The scan meets the
    // lock as a stranger would when it opens the guard for itself, although it runs in this same
    // process.
    ASSERT_GE(guard, 0);
    ASSERT_EQ(flock(guard, LOCK_EX), 0);
    const InputScan scan = ScanInputs({data});
    // Lets go of the lock before the checks, since a failing ASSERT leaves the test at once and
    // would skip a later close. The second scan below also needs the guard free.
    close(guard);
    ASSERT_TRUE(scan.problems.empty()) << scan.problems.front();
    ASSERT_EQ(scan.files.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // Index 5 is R00001/D000002, the newest file of the newest run; the five before it are
        // finished and may be exported during the recording.
        EXPECT_EQ(scan.files[i].live, i == 5) << scan.files[i].path;
    }
    // Left by a recorder whose battery died, its id now a kernel thread's:
    // nothing is being recorded, and the last file is exported too.
    fx::writeFile(data + "/.Log_active", "2\n");
    const InputScan after = ScanInputs({data});
    ASSERT_EQ(after.files.size(), 6u);
    for (const auto& file : after.files) {
        EXPECT_FALSE(file.live) << file.path;
    }
}

// The recorder's judgement: a held lock is a live recording; with the lock
// free, only a process that runs the recorder keeps the guard live.
// How the companion programs read their command lines: each argument as
// "o:<name>" (with "=<value>" when one is attached, "!" when it stands for
// none) or "p:<operand>", a value taken as "v:<value>" for the options that
// want one (here --v and -v), "missing" when there is none.
TEST(CompanionCommandLine, OptionsValuesAndOperands)
{
    // The expected text puts down the sequence of answers, so an argument that is skipped, read
    // twice or taken for the wrong kind shows up at its place.
    struct Case {
        std::vector<std::string> args;
        std::string read;
    };
    // After a "--" everything is an operand, a second "--" included, and "--=x" ends the options
    // as well. A lone "-" comes back as an option and an empty argument as an operand, which
    // leaves their meaning to the program.
    const Case cases[] = {
        {{"a", "--f", "b"}, "p:a o:--f! p:b"},
        {{"--v", "x", "y"}, "o:--v v:x p:y"},
        {{"--v=x", "y"}, "o:--v v:x p:y"},
        {{"--v=", "y"}, "o:--v v: p:y"},           // an empty value is the program's to judge
        {{"--v=a=b"}, "o:--v v:a=b"},
        {{"--v", "--f"}, "o:--v v:--f"},           // the next argument, whatever it looks like
        {{"-v", "x"}, "o:-v v:x"},
        {{"-v=x"}, "o:-v=x!"},                     // only long options take "=value"
        {{"--v"}, "o:--v missing"},
        {{"--f=1"}, "o:--f=1"},                    // a value given to an option that takes none
        {{"--", "--f", "-v", "--"}, "p:--f p:-v p:--"},
        {{"--=x", "--f"}, "p:--f"},
        {{"", "-", "--f"}, "p: o:-! o:--f!"},
        {{"x", "--", "--v=1"}, "p:x p:--v=1"},
    };
    for (const Case& c : cases) {
        // The first word stands for the program's name, as in main, and does not turn up among the
        // arguments read.
        std::vector<std::string> words = {"program"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            // The pointers lead into the strings of words, so that list must not grow or go away
            // while line is in use; this is why all the words are added before any pointer is
            // taken.
            argv.push_back(w.data());
        }
        CommandLine line(static_cast<int>(argv.size()), argv.data());
        std::string read;
        while (line.Next()) {
            read += read.empty() ? "" : " ";
            // Asked before the name is looked at: after "--" even "-v" is an operand and must not
            // take the next argument as its value.
            if (line.Operand()) {
                read += "p:" + line.Arg();
            } else if (line.Arg() == "--v" || line.Arg() == "-v") {
                std::string value;
                // Value uses the attached text if there is one and otherwise takes the next
                // argument, which the following Next then steps over. It returns false when
                // neither exists, as with "--v" at the end.
                read += "o:" + line.Arg() + (line.Value(value) ? " v:" + value : " missing");
            } else {
                // NoValue is false only where a value was attached, as in "--f=1"; Value is then
                // called to fetch it. A program uses this to refuse a value on an option that
                // takes none.
                read += "o:" + line.Arg() + (line.NoValue() ? "!" : "=" + [&] {
                    std::string value;
                    line.Value(value);
                    return value;
                }());
            }
        }
        EXPECT_EQ(read, c.read) << c.args.size() << " arguments, first '" << (c.args.empty() ? "" : c.args[0]) << "'";
    }
}

// Takes one guard file through its states in turn: first those that must count as dead, then a
// running recorder without a lock, and last a held lock with no recorder behind it, so that each
// of the two signs of life is shown to be enough alone.
TEST(ExportGuard, LiveWhenLockedOrARecorderRuns)
{
    TempDir tmp;
    const std::string guard = tmp / ".Log_active";
    EXPECT_FALSE(JudgeLiveGuard(tmp.path()).live) << "no guard file";

    // The number is that of this test program, which certainly runs; being alive is thus not
    // enough, the program has to be the recorder.
    fx::writeFile(guard, std::to_string(getpid()) + "\n");
    EXPECT_FALSE(JudgeLiveGuard(tmp.path()).live) << "a running process that is no recorder";

    const pid_t child = fork();
    // _exit ends the child without running the exit handlers and buffered output it shares with
    // the test program.
    if (child == 0) {
        _exit(0);
    }
    // The child must be collected before its number is used: until then it stays in the process
    // table as a zombie and the case would not be that of an ended process.
    waitpid(child, nullptr, 0);
    fx::writeFile(guard, std::to_string(child) + "\n");
    EXPECT_FALSE(JudgeLiveGuard(tmp.path()).live) << "a process that ended";

    // Only checked where process 2 is the kernel's thread; in a container with process numbers of
    // its own it may be something else or not exist.
    if (fx::readFile("/proc/2/comm") == "kthreadd\n") {
        fx::writeFile(guard, "2\n");
        EXPECT_FALSE(JudgeLiveGuard(tmp.path()).live) << "a kernel thread with a recorder's old id";
    }

    fx::writeFile(guard, "");
    EXPECT_FALSE(JudgeLiveGuard(tmp.path()).live) << "a free guard that names no process";

    // A process whose program is named as the recorder's: a guard written by
    // hand, or by a recorder that held no lock.
    const std::string recorder = tmp / "record";
    // A copy of sleep under the recorder's name gives a harmless process that is called "record"
    // for as long as it is needed.
    ASSERT_EQ(std::system(("cp \"$(command -v sleep)\" " + recorder).c_str()), 0);
    int execed[2];
    // The pipe tells the parent when the child has become the other program: close-on-exec shuts
    // the child's write end at a successful execl, and the read below then meets the end of the
    // data. Judged any earlier, the child would still be a copy of this test program.
    ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
    const pid_t running = fork();
    if (running == 0) {
        execl(recorder.c_str(), "record", "600", static_cast<char*>(nullptr));
        // Reached only if execl failed. The exit closes the pipe too, so the parent is not left
        // waiting and the check below fails instead.
        _exit(127);
    }
    // The parent's own write end has to go first; while it is open the read cannot reach the end
    // of the data and would wait for good.
    close(execed[1]);
    char c;
    // Nothing is ever written, so the read returns 0 at the end of the data; it is repeated only
    // when a signal broke it off.
    while (read(execed[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(execed[0]);
    fx::writeFile(guard, std::to_string(running) + "\n");
    EXPECT_TRUE(JudgeLiveGuard(tmp.path()).live) << "a running recorder";
    // The check above does not stop the test when it fails, so the child is ended and collected
    // either way instead of sleeping out its 600 s.
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);

    // Names a process that is no recorder, so a live verdict in this last case can come only from
    // the lock.
    fx::writeFile(guard, "2\n");
    const int fd = open(guard.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // The lock is judged from another open file description: a child's.
    const pid_t judge = fork();
    if (judge == 0) {
        // The verdict comes back as the exit status, 0 for live. The parent also asks for a normal
        // exit, so a child that crashed does not pass for one that found the guard live.
        _exit(JudgeLiveGuard(tmp.path()).live ? 0 : 1);
    }
    int status = 0;
    waitpid(judge, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a locked guard";
    // Closed only after the judge has been collected, as the lock has to be held for the whole of
    // its check.
    close(fd);
}

} // namespace

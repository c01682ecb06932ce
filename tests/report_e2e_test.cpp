// End-to-end tests of the health report (RECORD_REPORT=1) against the
// simulated device: the per-file lines and the alerts, checked against the
// signal the device was told to deliver and against its own clock.
#include "E2eSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/timex.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef RECORD_SIM_BIN
#error "RECORD_SIM_BIN must name the recorder built against the simulated device"
#endif

namespace {

using testsupport::TempDir;
using Env = std::map<std::string, std::string>;
using Fields = std::map<std::string, std::string>;
using namespace std::chrono_literals;

const uint64_t FramesPerFile = 28800000;
const uint64_t Rate = 48000;
const auto RunTimeout = 300s;

int64_t systemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// "2026-12-15T08:16:45.123Z" as nanoseconds since the epoch; -1 when the
// text has any other form.
int64_t utcNs(const std::string& text)
{
    struct tm parts {};
    int ms = -1;
    char zone = 0;
    if (text.size() != 24 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                                         &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms,
                                         &zone) != 8 ||
        zone != 'Z') {
        return -1;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return int64_t{timegm(&parts)} * 1000000000 + int64_t{ms} * 1000000;
}

// A line's leading words and its key=value fields.
struct Line {
    std::string words;
    Fields fields;
};

Line parse(const std::string& text)
{
    Line line;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos) {
            line.words += (line.words.empty() ? "" : " ") + word;
        } else {
            line.fields[word.substr(0, eq)] = word.substr(eq + 1);
        }
    }
    return line;
}

// "a,b" as two numbers.
std::pair<double, double> both(const std::string& text)
{
    const auto comma = text.find(',');
    return {std::strtod(text.substr(0, comma).c_str(), nullptr),
            comma == std::string::npos ? NAN : std::strtod(text.substr(comma + 1).c_str(), nullptr)};
}

uint64_t number(const Fields& f, const std::string& key)
{
    const auto it = f.find(key);
    return it == f.end() ? UINT64_MAX : std::strtoull(it->second.c_str(), nullptr, 10);
}

class ReportRun : public ::testing::Test {
protected:
    TempDir scratch;
    TempDir disk;
    const std::string data = disk / "data";
    const std::string run = data + "/R00000";
    const std::string simReport = scratch / "sim-report";

    e2e::Outcome record(const std::string& duration, Env env)
    {
        env.emplace("RECORD_REPORT", "1");
        env.emplace("SIM_DEVICE_REPORT", simReport);
        return e2e::run({RECORD_SIM_BIN, duration, data}, env, scratch.path(), RunTimeout);
    }

    // The comment texts, the same in both comments files and each in the
    // journal's form.
    std::vector<std::string> texts()
    {
        std::string bad;
        const auto outer = e2e::commentTexts(data + "/Log_comments", run, bad);
        EXPECT_EQ(bad, "");
        EXPECT_EQ(e2e::commentTexts(run + "/Log_comments", run, bad), outer);
        EXPECT_EQ(bad, "");
        return outer;
    }

    // The "file" lines in order; each must name the next data file.
    std::vector<Fields> fileLines(const std::vector<std::string>& all)
    {
        std::vector<Fields> files;
        for (const std::string& text : all) {
            const Line line = parse(text);
            if (line.words.rfind("file ", 0) == 0) {
                char name[32];
                std::snprintf(name, sizeof name, "file D%06u", static_cast<unsigned>(files.size()));
                EXPECT_EQ(line.words, name);
                files.push_back(line.fields);
            }
        }
        return files;
    }

    // The alert lines (all but file lines, the log's own and the loss notes).
    std::vector<std::string> alerts(const std::vector<std::string>& all)
    {
        std::vector<std::string> found;
        for (const std::string& text : all) {
            if (text.rfind("input ", 0) == 0 || text.rfind("disk ", 0) == 0) {
                found.push_back(text);
            }
        }
        return found;
    }

    // The device's CLOCK_REALTIME reading when frame 0 arrived.
    int64_t deviceStartNs() { return e2e::deviceStartNs(simReport); }
    // The system clock's own move while the device ran (NTP on the test
    // machine): a time read anywhere along it is right.
    int64_t clockMovedNs() { return e2e::deviceClockMovedNs(simReport); }
};

TEST_F(ReportRun, ABadValueIsRefusedBeforeAnythingIsTouched)
{
    for (const char* value : {"2", "yes", "on", " 1"}) {
        SCOPED_TRACE(value);
        const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "0.01", data}, {{"RECORD_REPORT", value}}, scratch.path(),
                                        RunTimeout);
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, std::string("record: bad RECORD_REPORT='") + value + "': give 1 (on) or 0 (off)\n");
        EXPECT_FALSE(testsupport::exists(data));
    }
}

TEST_F(ReportRun, OffWritesTheJournalAsWithoutIt)
{
    const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "0.5", data}, {{"RECORD_REPORT", "0"}, {"SIM_DEVICE_SPEED", "max"}},
                                    scratch.path(), RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(o.err, "");
    // The setting itself is listed, as every setting given is.
    EXPECT_EQ(texts(), (std::vector<std::string>{"init", "Start of recording", "settings RECORD_REPORT=0", "close"}));
}

// The settings in force follow "Start of recording"; a misspelt one is
// warned of on stderr and in both comments files, and the recording goes on.
TEST_F(ReportRun, ListsTheSettingsAndWarnsOfUnknownOnes)
{
    const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "0.05", data},
                                    {{"RECORD_REPORT", "0"},
                                     {"RECORD_SYNC_SECONDS", "5"},
                                     {"RECORD_SYNC_SECOND", "10"},
                                     {"SIM_DEVICE_SPEED", "max"}},
                                    scratch.path(), RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0") << o.err;
    EXPECT_EQ(o.err, "record: unknown setting RECORD_SYNC_SECOND ignored\n");
    EXPECT_EQ(texts(), (std::vector<std::string>{"init", "Start of recording",
                                                 "settings RECORD_SYNC_SECONDS=5 RECORD_REPORT=0",
                                                 "unknown setting RECORD_SYNC_SECOND ignored", "close"}));
    EXPECT_EQ(testsupport::fileSize(run + "/D000000"), 0.05 * 60 * Rate * 4);
}

// Half a minute (1440000 frames) of each signal at full speed: levels from
// the formula, exact counts of clipped and all-zero frames.
struct LevelCase {
    const char* name;
    Env env;
    double peakDbfs; // both channels; -inf: silence
    double rmsDbfs;
    uint64_t clipped; // per channel
    uint64_t zeroFrames;
};

void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << c.name;
}

class Levels : public ReportRun, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(Levels, AreReportedForTheFile)
{
    const LevelCase& c = GetParam();
    Env env = c.env;
    env.emplace("SIM_DEVICE_SPEED", "max");
    const e2e::Outcome o = record("0.5", env);
    EXPECT_EQ(o.describe(), "exit status 0");
    const auto all = texts();
    const auto files = fileLines(all);
    ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(all);
    const Fields& f = files[0];
    EXPECT_EQ(f.size(), 13u) << ::testing::PrintToString(f);
    EXPECT_EQ(number(f, "frames"), 1440000u);
    const auto peak = both(f.at("peak_dbfs"));
    const auto rms = both(f.at("rms_dbfs"));
    if (std::isinf(c.peakDbfs)) {
        EXPECT_EQ(f.at("peak_dbfs"), "-inf,-inf");
        EXPECT_EQ(f.at("rms_dbfs"), "-inf,-inf");
    } else {
        EXPECT_NEAR(peak.first, c.peakDbfs, 0.1);
        EXPECT_NEAR(peak.second, c.peakDbfs, 0.1);
        EXPECT_NEAR(rms.first, c.rmsDbfs, 0.1);
        EXPECT_NEAR(rms.second, c.rmsDbfs, 0.1);
    }
    EXPECT_EQ(f.at("clipped"), std::to_string(c.clipped) + "," + std::to_string(c.clipped));
    EXPECT_EQ(number(f, "zero_frames"), c.zeroFrames);
    EXPECT_EQ(number(f, "lost_frames"), 0u);
    EXPECT_EQ(number(f, "lost_ring_full"), 0u);
    EXPECT_EQ(number(f, "lost_overwritten"), 0u);
    EXPECT_EQ(number(f, "overflow_blocks"), 0u);
    // Half a minute at full scale is sustained clipping.
    EXPECT_EQ(alerts(all).size(), c.clipped != 0 ? 1u : 0u) << ::testing::PrintToString(alerts(all));
}

double dbfs(double amplitude)
{
    return 20 * std::log10(amplitude / 32768);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Levels,
    ::testing::Values(
        LevelCase{"sineHalfScale", {{"SIM_DEVICE_SIGNAL", "sine:16384:1000"}}, dbfs(16384), dbfs(16384 / std::sqrt(2.0)),
                  0, 60000},
        // 400 Hz crosses zero on every 60th frame.
        LevelCase{"sineQuiet", {{"SIM_DEVICE_SIGNAL", "sine:1000:400"}}, dbfs(1000), dbfs(1000 / std::sqrt(2.0)), 0,
                  24000},
        // Every sample at full scale but in a stretch of 100000 zero frames.
        LevelCase{"squareWithAGap", {{"SIM_DEVICE_SIGNAL", "square"}, {"SIM_DEVICE_SILENT", "100000-200000"}}, 0.0,
                  dbfs(32767.5 * std::sqrt(1340000.0 / 1440000.0)), 1340000, 100000},
        LevelCase{"silence", {{"SIM_DEVICE_SIGNAL", "silence"}}, -HUGE_VAL, -HUGE_VAL, 0, 1440000}),
    [](const ::testing::TestParamInfo<LevelCase>& c) { return std::string(c.param.name); });

// The alerts, at full speed: they count stream time, not wall time.
struct AlertCase {
    const char* name;
    std::string duration;
    Env env;
    std::vector<std::string> alerts; // since= values left out
};

void PrintTo(const AlertCase& c, std::ostream* os)
{
    *os << c.name;
}

class Alerts : public ReportRun, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(Alerts, AreToldInTheJournalAndOnStderr)
{
    const AlertCase& c = GetParam();
    Env env = c.env;
    env.emplace("SIM_DEVICE_SPEED", "max");
    const e2e::Outcome o = record(c.duration, env);
    EXPECT_EQ(o.describe(), "exit status 0");
    std::vector<std::string> found;
    std::string stderrExpected;
    for (const std::string& text : alerts(texts())) {
        stderrExpected += "record: " + text + "\n";
        const Line line = parse(text);
        const auto since = line.fields.find("since");
        if (since != line.fields.end()) {
            EXPECT_NE(utcNs(since->second), -1) << text;
            found.push_back(line.words + " since=");
        } else {
            found.push_back(text);
        }
    }
    EXPECT_EQ(found, c.alerts);
    EXPECT_EQ(o.err, stderrExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Alerts,
    ::testing::Values(
        AlertCase{"silentForSixtySixSeconds", "1.5",
                  {{"SIM_DEVICE_SIGNAL", "sine:3000:440"}, {"SIM_DEVICE_SILENT", "480000-3648000"}},
                  {"input silent since=", "input back after=66.0"}},
        AlertCase{"silentForFiftyNineSeconds", "1.5",
                  {{"SIM_DEVICE_SIGNAL", "sine:3000:440"}, {"SIM_DEVICE_SILENT", "480000-3312000"}}, {}},
        AlertCase{"deadFromTheStart", "1.2", {{"SIM_DEVICE_SIGNAL", "silence"}}, {"input silent since="}},
        // Full scale throughout but for 15 s of silence from second 15.
        AlertCase{"clippingWithAPause", "0.6", {{"SIM_DEVICE_SIGNAL", "square"}, {"SIM_DEVICE_SILENT", "720000-1440000"}},
                  {"input clipping since=", "input unclipped after=15.0"}}),
    [](const ::testing::TestParamInfo<AlertCase>& c) { return std::string(c.param.name); });

// The device's own frame numbers run 0, 1, 2, ...: a full ring drops some,
// and the files' lines account for every frame captured.
// In both drain modes. Whole-file drains at full speed let the ring run
// full; periodic drains fill a data file in many drains while blocks keep
// arriving, and each drain must release only audio the report has read.
TEST_F(ReportRun, FilesAndLossesAddUpToTheFramesCaptured)
{
    const uint64_t captured = 12 * 60 * Rate;
    const struct {
        const char* syncSeconds;
        const char* speed;
        bool ringRunsFull;
    } modes[] = {{"", "max", true}, {"1", "100", false}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(std::string("RECORD_SYNC_SECONDS='") + mode.syncSeconds + "'");
        testsupport::removeTree(data);
        const e2e::Outcome o =
            record("12", {{"SIM_DEVICE_SPEED", mode.speed}, {"RECORD_SYNC_SECONDS", mode.syncSeconds}});
        EXPECT_EQ(o.describe(), "exit status 0");
        const auto all = texts();
        const auto files = fileLines(all);
        ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(all);
        EXPECT_EQ(number(files[0], "frames"), FramesPerFile);
        uint64_t stored = 0, lost = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            stored += number(files[i], "frames");
            lost += number(files[i], "lost_frames");
            // No device ring to overwrite here: every loss is the ring buffer's.
            EXPECT_EQ(number(files[i], "lost_ring_full"), number(files[i], "lost_frames"));
            EXPECT_EQ(number(files[i], "lost_overwritten"), 0u);
            char name[32];
            std::snprintf(name, sizeof name, "D%06u", static_cast<unsigned>(i));
            EXPECT_EQ(testsupport::fileSize(run + "/" + name), static_cast<off_t>(number(files[i], "frames") * 4));
        }
        EXPECT_EQ(stored + lost, captured);
        // Each file's losses are its own: its frames and those dropped after
        // its first frame and before the next file's are the frames captured
        // between the two first frames (the device numbers each frame).
        uint64_t firstOfNext = captured;
        for (size_t i = files.size(); i-- > 0;) {
            char name[32];
            std::snprintf(name, sizeof name, "D%06u", static_cast<unsigned>(i));
            uint32_t first = 0;
            const std::string content = e2e::readWhole(run + "/" + name);
            ASSERT_GE(content.size(), 4u);
            std::memcpy(&first, content.data(), 4);
            EXPECT_EQ(number(files[i], "frames") + number(files[i], "lost_ring_full"), firstOfNext - first) << name;
            firstOfNext = first;
        }
        // An emulated device may be too slow to outrun the drains; natively
        // the ring always runs full at full speed, and the test must see it.
        if (mode.ringRunsFull && std::getenv("TEST_RECORD_EMULATOR") == nullptr) {
            EXPECT_GT(lost, 0u) << "the ring did not run full: nothing to account for";
        }
        int lines = 0;
        EXPECT_EQ(e2e::sumCounts(all, "dropped ", " frames: ring buffer full", lines), lost);
    }
}

// Whole-file drains hold ten minutes in the ring: the silent alert still
// comes from the audio as it arrives, long before any of it is on disk.
TEST_F(ReportRun, TheSilentAlertDoesNotWaitForADrain)
{
    e2e::Child child(scratch.path());
    child.start({RECORD_SIM_BIN, "2", data},
                {{"RECORD_REPORT", "1"}, {"SIM_DEVICE_SIGNAL", "silence"}, {"SIM_DEVICE_SPEED", "12"}});
    bool seen = false;
    off_t onDisk = -1;
    const auto giveUp = std::chrono::steady_clock::now() + RunTimeout;
    while (!seen && std::chrono::steady_clock::now() < giveUp && kill(child.pid(), 0) == 0) {
        std::this_thread::sleep_for(100ms);
        seen = testsupport::readFile(run + "/Log_comments").find("input silent since=") != std::string::npos;
        if (seen) {
            onDisk = testsupport::fileSize(run + "/D000000");
        }
    }
    const e2e::Outcome o = child.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_TRUE(seen) << "no silent alert while the recorder ran";
    EXPECT_EQ(onDisk, 0) << "the alert came only after a drain";
    EXPECT_EQ(o.err.rfind("record: input silent since=", 0), 0u) << o.err;
}

// At real time, against a device whose clock runs 100 ppm fast: the first
// frame's time within 20 ms of when the device started, and the rate within
// 10 ppm.
TEST_F(ReportRun, TimesTheFirstFrameAndMeasuresTheRate)
{
    const int64_t before = systemNowNs();
    const e2e::Outcome o = record("1", {{"SIM_DEVICE_PPM", "100"}, {"SIM_DEVICE_SIGNAL", "sine:16384:1000"}});
    const int64_t after = systemNowNs();
    EXPECT_EQ(o.describe(), "exit status 0");
    const auto files = fileLines(texts());
    ASSERT_EQ(files.size(), 1u);
    const Fields& f = files[0];

    const int64_t start = deviceStartNs();
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    const int64_t first = utcNs(f.at("first_frame_utc"));
    ASSERT_NE(first, -1) << f.at("first_frame_utc");
    const double off = e2e::msOffSchedule(first, start, clockMovedNs());
    RecordProperty("first_frame_error_ms", std::to_string(off));
    EXPECT_NEAR(off, 0.0, 20.0) << f.at("first_frame_utc");

    RecordProperty("rate_ppm", f.at("rate_ppm"));
    EXPECT_NEAR(std::strtod(f.at("rate_ppm").c_str(), nullptr), 100.0, 10.0);

    struct timex tx {};
    const int state = adjtimex(&tx);
    const bool synchronized = state != -1 && state != TIME_ERROR && (tx.status & STA_UNSYNC) == 0;
    EXPECT_EQ(f.at("clock"), synchronized ? "synchronized" : "unsynchronized");

    struct statvfs fs {};
    ASSERT_EQ(statvfs(data.c_str(), &fs), 0);
    const double freeMinutes = double(fs.f_bavail) * fs.f_frsize / (Rate * 4 * 60);
    // Others may write to the same file system meanwhile.
    EXPECT_NEAR(double(number(f, "free_minutes")), freeMinutes, 100.0);
}

// A later file's first frame, at 20 times real time: the frames before it
// are placed along the measured rate, whatever it is.
TEST_F(ReportRun, TimesTheFirstFrameOfALaterFile)
{
    const e2e::Outcome o = record("11", {{"SIM_DEVICE_SPEED", "20"}});
    EXPECT_EQ(o.describe(), "exit status 0");
    const auto files = fileLines(texts());
    ASSERT_EQ(files.size(), 2u);
    const int64_t start = deviceStartNs();
    const double expected = start + FramesPerFile * 1e9 / (Rate * 20);
    const int64_t first = utcNs(files[1].at("first_frame_utc"));
    const double off = e2e::msOffSchedule(first, expected, clockMovedNs());
    RecordProperty("later_file_error_ms", std::to_string(off));
    EXPECT_NEAR(off, 0.0, 20.0) << files[1].at("first_frame_utc");
    EXPECT_NEAR(std::strtod(files[0].at("rate_ppm").c_str(), nullptr), 19e6, 100.0) << files[0].at("rate_ppm");
}

// The system clock stepped forward an hour 3 s into a run of two files:
// the step is told with its size, the first file keeps the time its clock
// read and says how far the clock was stepped since, the second is on the
// stepped clock.
TEST_F(ReportRun, AStepOfTheSystemClockIsToldAndTimesSayTheirClock)
{
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "the simulated device steps the clock on 64-bit hosts only";
    }
    const e2e::Outcome o = record("11", {{"SIM_DEVICE_SPEED", "20"}, {"SIM_DEVICE_CLOCK_STEP", "3:3600"}});
    EXPECT_EQ(o.describe(), "exit status 0") << o.err;
    const std::vector<std::string> all = texts();
    std::vector<Line> steps;
    for (const std::string& text : all) {
        if (text.rfind("clock step ", 0) == 0) {
            steps.push_back(parse(text));
        }
    }
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].words, "clock step");
    EXPECT_NEAR(std::strtod(steps[0].fields["by"].c_str(), nullptr), 3600.0, 0.01);
    const int64_t start = deviceStartNs();
    const double stepAt = start + 3600e9 + 3e9;
    EXPECT_NEAR((utcNs(steps[0].fields["at"]) - stepAt) / 1e9, 0.0, 3.0) << steps[0].fields["at"];
    EXPECT_NE(o.err.find("record: clock step by=+3600.0"), std::string::npos) << o.err;

    const auto files = fileLines(all);
    ASSERT_EQ(files.size(), 2u);
    const int64_t moved = clockMovedNs() - int64_t{3600} * 1000000000; // beside the simulated step
    EXPECT_NEAR(e2e::msOffSchedule(utcNs(files[0].at("first_frame_utc")), start, moved), 0.0, 20.0)
        << "on the clock before the step";
    EXPECT_NEAR(std::strtod(files[0].at("stepped_after").c_str(), nullptr), 3600.0, 0.01);
    const double second = start + 3600e9 + FramesPerFile * 1e9 / (Rate * 20);
    EXPECT_NEAR(e2e::msOffSchedule(utcNs(files[1].at("first_frame_utc")), second, moved), 0.0, 20.0)
        << "on the stepped clock";
    EXPECT_EQ(files[1].at("stepped_after"), "+0.000");
}

} // namespace

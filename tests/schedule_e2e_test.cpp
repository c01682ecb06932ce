// record-schedule end to end: the scheduler on the tests' clock (days in
// seconds: it stands still while the scheduler works and jumps to what it
// waits for after a short real pause) running the recorder built against
// the simulated device. The runs start and stop on the planned seconds; a
// recorder killed in a window ends the scheduler for systemd's restart,
// after which the window's remainder is recorded; a step of the clock
// mid-day and an unsynchronized clock are planned for again; the nights
// the clocks change neither lose nor double an hour.
#include "E2eSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#ifndef RECORD_SCHEDULE_BIN
#error "RECORD_SCHEDULE_BIN must name record-schedule built with the tests' clock"
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::utc;

const auto RunTimeout = 300s;
const int PauseMs = 1500; // real time in each wait: the recorder records meanwhile

class ScheduleRun : public ::testing::Test {
protected:
    TempDir scratch;
    std::string dataDir() const { return scratch.path() + "/data"; }
    std::string metrics() const { return scratch.path() + "/record-schedule.prom"; }

    void writeSchedule(const std::string& text)
    {
        std::ofstream(scratch.path() + "/schedule") << text;
        std::ofstream(scratch.path() + "/deployment") << "position = 52.3702, 4.8952\n";
    }

    // The recorder the scheduler runs: under TEST_RECORD_EMULATOR (the
    // armhf stage) through a script that starts it on the emulator too.
    static std::string recorder(const std::string& dir)
    {
        const char* emulator = std::getenv("TEST_RECORD_EMULATOR");
        if (emulator == nullptr || *emulator == '\0') {
            return RECORD_SIM_BIN;
        }
        const std::string path = dir + "/record-emulated";
        std::ofstream(path) << "#!/bin/sh\nexec " << emulator << " " << RECORD_SIM_BIN << " \"$@\"\n";
        chmod(path.c_str(), 0755);
        return path;
    }

    std::vector<std::string> argv() const
    {
        return {RECORD_SCHEDULE_BIN, "run", "--schedule", scratch.path() + "/schedule", "--deployment",
                scratch.path() + "/deployment", "--metrics", metrics(), "--record", recorder(scratch.path()),
                dataDir()};
    }

    std::map<std::string, std::string> env(const std::string& clock, const std::string& tz = "UTC") const
    {
        return {{"TEST_RECORD_SCHEDULE_CLOCK", clock}, {"RECORD_STALE_GUARD", "take"}, {"TZ", tz}};
    }

    // The word after `key` in line, up to a space, a comma or a colon
    // followed by a space; "" when key is not there.
    static std::string after(const std::string& line, const std::string& key)
    {
        const size_t at = line.find(key);
        if (at == std::string::npos) {
            return "";
        }
        const size_t from = at + key.size();
        size_t end = from;
        while (end < line.size() && line[end] != ' ' && line[end] != ',' &&
               !(line[end] == ':' && end + 1 < line.size() && line[end + 1] == ' ')) {
            ++end;
        }
        return line.substr(from, end - from);
    }

    // The scheduler's own lines about its runs, pids left out.
    static std::vector<std::string> runLines(const std::string& out)
    {
        std::vector<std::string> lines;
        for (std::string line : testsupport::lines(out)) {
            if (line.rfind("record-schedule: ", 0) != 0 ||
                (line.find("record started") == std::string::npos && line.find("record stopped") == std::string::npos &&
                 line.find("clock set") == std::string::npos)) {
                continue;
            }
            line = line.substr(17);
            const size_t pid = line.find(", pid ");
            if (pid != std::string::npos) {
                size_t digits = pid + 6;
                while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) {
                    ++digits;
                }
                line.erase(pid, digits - pid);
            }
            lines.push_back(line);
        }
        return lines;
    }

    // "<start> <end>" of each "record started" and "record stopped at" pair.
    static std::vector<std::string> runs(const std::vector<std::string>& lines)
    {
        std::vector<std::string> out;
        std::string open;
        for (const std::string& line : lines) {
            if (line.rfind("window ", 0) == 0 && line.find(": record started") != std::string::npos) {
                const std::string joined = after(line, "joined at ");
                open = joined.empty() ? after(line, "window ") : joined;
            } else if (line.find("record stopped at ") != std::string::npos && !open.empty()) {
                out.push_back(open + " " + after(line, "record stopped at "));
                open.clear();
            }
        }
        return out;
    }

    // Each run directory's comments end with a clean stop.
    void expectCleanRuns(size_t count, size_t firstClean = 0)
    {
        for (size_t r = 0; r < count; ++r) {
            char name[16];
            std::snprintf(name, sizeof name, "R%05zu", r);
            const std::string comments = e2e::readWhole(dataDir() + "/" + name + "/Log_comments");
            if (r >= firstClean) {
                EXPECT_NE(comments.find("stopped by signal SIGTERM"), std::string::npos) << name << ":\n" << comments;
                EXPECT_NE(comments.find(": close\n"), std::string::npos) << name;
            } else {
                EXPECT_NE(comments.find("Start of recording"), std::string::npos) << name;
            }
        }
        char next[16];
        std::snprintf(next, sizeof next, "R%05zu", count);
        struct stat st {};
        EXPECT_NE(stat((dataDir() + "/" + next).c_str(), &st), 0) << "a run more than the windows: " << next;
    }
};

TEST_F(ScheduleRun, RunsMatchTheWindowsToTheSecond)
{
    writeSchedule("zone = UTC\n06:00-08:00\n20:00-22:30\n");
    const int64_t day = utc(2027, 6, 1);
    const e2e::Outcome o =
        e2e::run(argv(),
                 env("start=" + std::to_string(day) + " end=" + std::to_string(day + 2 * 86400) +
                     " pause_ms=" + std::to_string(PauseMs)),
                 scratch.path(), RunTimeout);
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << o.out << o.err;
    EXPECT_EQ(runs(runLines(o.out)),
              (std::vector<std::string>{"2027-06-01T06:00:00Z 2027-06-01T08:00:00Z",
                                        "2027-06-01T20:00:00Z 2027-06-01T22:30:00Z",
                                        "2027-06-02T06:00:00Z 2027-06-02T08:00:00Z",
                                        "2027-06-02T20:00:00Z 2027-06-02T22:30:00Z"}))
        << o.out;
    EXPECT_NE(o.out.find("idle by schedule until 2027-06-02T06:00:00Z (2027-06-02 06:00 UTC, 06:00-08:00)"),
              std::string::npos)
        << o.out;
    expectCleanRuns(4);
    const std::string prom = e2e::readWhole(metrics());
    EXPECT_NE(prom.find("\nrecord_schedule_idle 1\n"), std::string::npos) << prom;
    EXPECT_NE(prom.find("\nrecord_schedule_next_window_start_timestamp_seconds " +
                        std::to_string(utc(2027, 6, 3, 6)) + "\n"),
              std::string::npos)
        << prom;
}

TEST_F(ScheduleRun, AKilledRecorderEndsTheSchedulerAndTheRestartRecordsTheRemainder)
{
    writeSchedule("zone = UTC\n06:00-12:00\n");
    {
        // Started inside the window (a boot after a power cut): joined at once.
        e2e::Child scheduler(scratch.path());
        scheduler.start(argv(), env("start=" + std::to_string(utc(2027, 6, 1, 7)) + " pause_ms=600000"));
        ASSERT_TRUE(scheduler.waitForOut("Recording for", 120s)) << scheduler.out() << scheduler.err();
        const std::string out = scheduler.out();
        const std::string pid = after(out, "record started, pid ");
        ASSERT_FALSE(pid.empty()) << out;
        EXPECT_NE(out.find("joined at 2027-06-01T07:00:00Z for its remainder"), std::string::npos) << out;
        // In a window: not idle, and the next window is tomorrow's.
        const std::string prom = e2e::readWhole(metrics());
        EXPECT_NE(prom.find("\nrecord_schedule_idle 0\n"), std::string::npos) << prom;
        EXPECT_NE(prom.find("\nrecord_schedule_next_window_start_timestamp_seconds " +
                            std::to_string(utc(2027, 6, 2, 6)) + "\n"),
                  std::string::npos)
            << prom;
        ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
        const e2e::Outcome o = scheduler.finish(60s); // it ends by itself at once
        EXPECT_TRUE(o.exited && o.status == 1) << o.describe() << "\n" << o.out << o.err;
        EXPECT_NE(o.out.find("record ended by itself with signal Killed; ending for a restart"), std::string::npos)
            << o.out;
    }
    // systemd's restart, on the clock as it then reads.
    const e2e::Outcome o = e2e::run(argv(),
                                    env("start=" + std::to_string(utc(2027, 6, 1, 9, 30)) +
                                        " end=" + std::to_string(utc(2027, 6, 1, 13)) +
                                        " pause_ms=" + std::to_string(PauseMs)),
                                    scratch.path(), RunTimeout);
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << o.out << o.err;
    EXPECT_EQ(runs(runLines(o.out)), std::vector<std::string>{"2027-06-01T09:30:00Z 2027-06-01T12:00:00Z"}) << o.out;
    expectCleanRuns(2, 1);
    EXPECT_NE(e2e::readWhole(dataDir() + "/R00001/Log_comments").find("stale guard"), std::string::npos);
}

TEST_F(ScheduleRun, AStepOfTheClockAndAnUnsynchronizedStartArePlannedAgain)
{
    writeSchedule("zone = UTC\n06:00-08:00\n14:00-16:00\n");
    const int64_t day = utc(2027, 6, 1);
    // Unsynchronized from 05:00 to 05:03: recorded meanwhile, one run
    // however often the clock's state is read. At 07:00, in
    // the first window, the clock is set 4 hours on, out of it.
    const e2e::Outcome o = e2e::run(
        argv(),
        env("start=" + std::to_string(day + 5 * 3600) + " synchronized_from=" + std::to_string(day + 5 * 3600 + 180) +
            " steps=" + std::to_string(day + 7 * 3600) + ":14400 end=" + std::to_string(day + 17 * 3600) +
            " pause_ms=" + std::to_string(PauseMs)),
        scratch.path(), RunTimeout);
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << o.out << o.err;
    const std::vector<std::string> lines = runLines(o.out);
    ASSERT_EQ(lines.size(), 7u) << o.out;
    EXPECT_EQ(lines[0], "record started (clock not synchronized)");
    EXPECT_EQ(lines[1], "record stopped at 2027-06-01T05:03:00Z: the clock is synchronized and no window is open, "
                        "status 0");
    EXPECT_EQ(runs(lines), (std::vector<std::string>{"2027-06-01T06:00:00Z 2027-06-01T11:00:00Z",
                                                     "2027-06-01T14:00:00Z 2027-06-01T16:00:00Z"}))
        << o.out;
    EXPECT_EQ(lines[3], "clock set to 2027-06-01T11:00:00Z: planned again");
    EXPECT_NE(lines[4].find(": record stopped at 2027-06-01T11:00:00Z: the clock was set out of it, status 0"),
              std::string::npos)
        << lines[4];
    EXPECT_NE(o.out.find("clock not synchronized: recording until it is"), std::string::npos);
    EXPECT_EQ(o.out.find("goes on"), std::string::npos) << o.out;
    expectCleanRuns(3);
}

TEST_F(ScheduleRun, TheNightsTheClocksChangeNeitherLoseNorDoubleAnHour)
{
    struct Night {
        const char* name;
        int64_t start, end;
        std::vector<std::string> runs;
    } nights[] = {
        // Forward at 01:00Z on 2027-03-28: 01:00 CET - 04:00 CEST is 2 hours.
        {"spring", utc(2027, 3, 27, 12), utc(2027, 3, 28, 12), {"2027-03-28T00:00:00Z 2027-03-28T02:00:00Z"}},
        // Back at 01:00Z on 2027-10-31: 01:00 CEST - 04:00 CET is 4 hours, once;
        // the night after is 3 hours again.
        {"autumn",
         utc(2027, 10, 30, 12),
         utc(2027, 11, 1, 12),
         {"2027-10-30T23:00:00Z 2027-10-31T03:00:00Z", "2027-11-01T00:00:00Z 2027-11-01T03:00:00Z"}},
    };
    for (const Night& n : nights) {
        SCOPED_TRACE(n.name);
        TempDir dir;
        std::ofstream(dir.path() + "/schedule") << "zone = Europe/Berlin\n01:00-04:00\n";
        const e2e::Outcome o = e2e::run(
            {RECORD_SCHEDULE_BIN, "run", "--schedule", dir.path() + "/schedule", "--record", recorder(dir.path()),
             dir.path() + "/data"},
            env("start=" + std::to_string(n.start) + " end=" + std::to_string(n.end) +
                    " pause_ms=" + std::to_string(PauseMs),
                "Europe/Berlin"),
            dir.path(), RunTimeout);
        ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << o.out << o.err;
        EXPECT_EQ(runs(runLines(o.out)), n.runs) << o.out;
    }
}

TEST_F(ScheduleRun, PrintListsOneWindowALineAndSaysWhatPolarDaysLeaveOut)
{
    // Tromso at midsummer (a Sunday): no sunrise, the clock window stays.
    std::ofstream(scratch.path() + "/schedule") << "zone = Europe/Berlin\n"
                                                   "sunrise-01:00 - sunrise+03:00   # dawn chorus\n"
                                                   "06:00-07:00 on sun\n"
                                                   "20:00-21:00 record 10 min every 30 min\n";
    std::ofstream(scratch.path() + "/deployment") << "position = 69.6492, 18.9553\n";
    const e2e::Outcome o =
        e2e::run({RECORD_SCHEDULE_BIN, "print", "--days", "1", "--schedule", scratch.path() + "/schedule",
                  "--deployment", scratch.path() + "/deployment"},
                 env("start=" + std::to_string(utc(2027, 6, 20))), scratch.path(), RunTimeout);
    ASSERT_TRUE(o.exited && o.status == 0) << o.describe() << "\n" << o.err;
    EXPECT_EQ(o.out,
              "2027-06-20T04:00:00Z 2027-06-20T05:00:00Z  2027-06-20 06:00 CEST - 2027-06-20 07:00 CEST  "
              "06:00-07:00 on sun\n"
              "2027-06-20T18:00:00Z 2027-06-20T18:10:00Z  2027-06-20 20:00 CEST - 2027-06-20 20:10 CEST  "
              "20:00-21:00 record 10 min every 30 min\n"
              "2027-06-20T18:30:00Z 2027-06-20T18:40:00Z  2027-06-20 20:30 CEST - 2027-06-20 20:40 CEST  "
              "20:00-21:00 record 10 min every 30 min\n"
              "# 2027-06-20: no window of sunrise-01:00 - sunrise+03:00: no sunrise: the sun stays above -0.8 degrees\n"
              "# 2027-06-21: no window of sunrise-01:00 - sunrise+03:00: no sunrise: the sun stays above -0.8 degrees\n");
}

TEST_F(ScheduleRun, NothingStartsOnABadFile)
{
    writeSchedule("zone = UTC\n06:00-08:00\n07:00 to 09:00\nsunrise - dusk\n");
    const e2e::Outcome o =
        e2e::run(argv(), env("start=" + std::to_string(utc(2027, 6, 1, 7))), scratch.path(), RunTimeout);
    EXPECT_TRUE(o.exited && o.status == 1) << o.describe();
    EXPECT_NE(o.err.find("schedule: line 3: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("schedule: line 4: "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("nothing started"), std::string::npos) << o.err;
    struct stat st {};
    EXPECT_NE(stat(dataDir().c_str(), &st), 0) << "the data directory was made";
    EXPECT_NE(stat(metrics().c_str(), &st), 0) << "the metrics file was written";
}

} // namespace

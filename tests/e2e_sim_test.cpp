// End-to-end tests of the recorder built against the simulated audio device
// (tests/sim): the real program runs in a child, the test steers the device
// through SIM_DEVICE_* variables, and checks the console, the exit status
// and every byte the run left on disk. Each device frame carries its own
// number, so a data file shows exactly which frames it holds and in what
// order.
#include "E2eSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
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
using namespace std::chrono_literals;

const uint64_t FileSize = 115200000;
const uint64_t FramesPerMinute = 60 * 48000;
const auto RunTimeout = 180s;

const std::string Usage = "\nuseage: record <duration> <path>\n"
                          "    duration = time in hours to record,\n"
                          "    and path = absolute path to log files:\n"
                          "        /media/disk/XXXX on the host\n"
                          "        /media/sda/XXXX  on the Beagleboard\n";
const std::string AllFolks = "That's All Folks\n";

std::string recordingLines(const std::string& seconds, const std::string& path)
{
    return "\nRecording for " + seconds + " seconds\n ... writing log into " + path + "\n";
}

std::string dataFileName(unsigned n)
{
    char name[16];
    std::snprintf(name, sizeof name, "D%06u", n);
    return name;
}

std::vector<std::string> comments(const std::vector<std::string>& middle)
{
    std::vector<std::string> all{"init", "Start of recording"};
    all.insert(all.end(), middle.begin(), middle.end());
    all.push_back("close");
    return all;
}

// What the device's callback thread says it delivered (SIM_DEVICE_REPORT).
struct Delivered {
    uint64_t frames = 0;
    uint64_t blocks = 0;
    bool read = false;
};

Delivered readReport(const std::string& path)
{
    Delivered d;
    std::istringstream in(testsupport::readFile(path));
    std::string frames, blocks;
    d.read = static_cast<bool>(in >> frames >> d.frames >> blocks >> d.blocks) && frames == "frames" &&
             blocks == "blocks";
    return d;
}

class SimRecorder : public ::testing::Test {
protected:
    // Scratch space (console output, device report) apart from the data.
    TempDir scratch;
    TempDir disk;
    const std::string data = disk / "data";
    const std::string run = data + "/R00000";
    const std::string report = scratch / "sim-report";

    e2e::Outcome record(const std::vector<std::string>& args, const Env& env = {}, bool asNobody = false,
                        std::chrono::milliseconds timeout = RunTimeout)
    {
        std::vector<std::string> argv{RECORD_SIM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        unlink(report.c_str());
        return e2e::run(argv, env, scratch.path(), timeout, asNobody);
    }

    static Env fast(Env env = {})
    {
        env.emplace("SIM_DEVICE_SPEED", "max");
        return env;
    }

    // Both comments files, line by line in the set format, hold exactly
    // these texts.
    void expectComments(const std::vector<std::string>& expected)
    {
        for (const std::string& file : {data + "/Log_comments", run + "/Log_comments"}) {
            SCOPED_TRACE(file);
            std::string bad;
            EXPECT_EQ(e2e::commentTexts(file, run, bad), expected);
            EXPECT_EQ(bad, "");
        }
    }

    // A finished run R00000 that stored the device's frames 0 .. bytes/4-1
    // in order: data files of exactly FileSize bytes but the last, the state
    // files naming the newest run and file, the guard file gone.
    void expectRecording(uint64_t bytes)
    {
        const unsigned files = bytes == 0 ? 1 : static_cast<unsigned>((bytes + FileSize - 1) / FileSize);
        std::vector<std::string> runEntries{".Log_cur_file", "Log_comments"};
        for (unsigned f = 0; f < files; ++f) {
            runEntries.push_back(dataFileName(f));
        }
        std::sort(runEntries.begin(), runEntries.end());
        EXPECT_EQ(e2e::listDir(data), (std::vector<std::string>{".Log_cur_run", "Log_comments", "R00000"}));
        EXPECT_EQ(e2e::listDir(run), runEntries);
        EXPECT_EQ(testsupport::readFile(data + "/.Log_cur_run"), "R00000");
        EXPECT_EQ(testsupport::readFile(run + "/.Log_cur_file"), dataFileName(files - 1));

        uint64_t frame = 0;
        for (unsigned f = 0; f < files; ++f) {
            const std::string content = e2e::readWhole(run + "/" + dataFileName(f));
            const uint64_t expectedSize = f + 1 < files ? FileSize : bytes - uint64_t(f) * FileSize;
            EXPECT_EQ(content.size(), expectedSize) << dataFileName(f);
            EXPECT_EQ(e2e::patternMismatch(content, frame), -1)
                << dataFileName(f) << " departs from the device's frames " << frame << " on at that byte";
            frame += content.size() / 4;
        }
    }
};

uint64_t framesFor(const char* duration)
{
    return static_cast<uint64_t>(std::atof(duration) * 60.0 * 48000.0);
}

TEST_F(SimRecorder, AnyOtherArgumentCountShowsTheUsage)
{
    const std::vector<std::vector<std::string>> cases{{}, {"1"}, {"1", data, "extra"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const e2e::Outcome o = record(args, fast());
        EXPECT_EQ(o.describe(), "exit status 0");
        EXPECT_EQ(o.out, Usage);
        EXPECT_EQ(o.err, "");
        EXPECT_FALSE(testsupport::exists(data));
    }
}

TEST_F(SimRecorder, NoDeviceEndsBeforeTheDataDirectoryIsMade)
{
    const e2e::Outcome o = record({"1", data}, fast({{"SIM_DEVICE_DEVICES", "0"}}));
    EXPECT_EQ(o.describe(), "exit status 1");
    EXPECT_EQ(o.out, "\nNo audio devices found!\n");
    EXPECT_EQ(o.err, "");
    EXPECT_FALSE(testsupport::exists(data));
}

TEST_F(SimRecorder, RecordsExactlyTheRequestedFrames)
{
    struct Case {
        const char* duration;
        const char* seconds; // as the console shows them
        uint64_t bytes;
    };
    const Case cases[] = {
        {"1", "60", 11520000},     // 5625 whole blocks
        {"0.5", "30", 5760000},    // the last block cut after 256 frames
        {"0.001", "0.06", 11520},  // five blocks and 320 frames of the sixth
        {"0", "0", 0},             // the first block stops the stream
        {"abc", "0", 0},           // no number: 0
        {"-0", "0", 0},            // no sign on the console
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.duration);
        ASSERT_EQ(framesFor(c.duration) * 4, c.bytes);
        const e2e::Outcome o = record({c.duration, data}, fast({{"SIM_DEVICE_REPORT", report}}));
        EXPECT_EQ(o.describe(), "exit status 0");
        EXPECT_EQ(o.out, recordingLines(c.seconds, data) + AllFolks);
        EXPECT_EQ(o.err, "");
        expectRecording(c.bytes);
        expectComments(comments({}));
        // The stream stopped in the block that completed the recording.
        const Delivered d = readReport(report);
        EXPECT_TRUE(d.read);
        EXPECT_EQ(d.blocks, c.bytes == 0 ? 1 : (c.bytes / 4 + 511) / 512);
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, RefusesDurationsThatGiveNoFrameCount)
{
    for (const char* duration : {"-1", "nan", "inf", "1e30"}) {
        SCOPED_TRACE(duration);
        const std::string message = std::string("record: bad duration '") + duration +
                                    "': give a finite number of minutes, 0 or more, not too large\n";
        // A data directory that does not exist is not made ...
        e2e::Outcome o = record({duration, data}, fast());
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, message);
        EXPECT_FALSE(testsupport::exists(data));
        // ... and one that exists is left as it was.
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        o = record({duration, data}, fast());
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.err, message);
        EXPECT_TRUE(e2e::listDir(data).empty());
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, TenMinutesFillExactlyOneDataFile)
{
    const e2e::Outcome o = record({"10", data}, fast());
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(o.out, recordingLines("600", data) + AllFolks);
    EXPECT_EQ(o.err, "");
    expectRecording(FileSize);
    expectComments(comments({}));
}

// 21 minutes are two full data files and one minute more. The drains wrap:
// the first takes bytes 0 .. FileSize-1 of the ring's 134217728-byte
// storage, so the second starts at offset FileSize and, as 2 * FileSize =
// 230400000 > 134217728, runs past the storage's end and on from its start
// (two pieces, one data file). The third file is written at the end.
//
// The pace is bounded by the ring, not by the device: drains happen at most
// once a second and only once a whole file is buffered, and the ring holds
// only 19017727 bytes beyond one file. At 40 times real time (7.68 MB/s)
// that leaves over two seconds between the pass that finds a file's worth
// and the ring running full; much faster and frames would be dropped.
// The data goes to a tmpfs: on a disk, a file's 115 MB write may wait for
// the page cache's writeback of whatever else the machine writes, for
// longer than those two seconds, and the test would time the disk.
TEST_F(SimRecorder, RotatesDataFilesAndDrainsAcrossTheRingsEnd)
{
    const testsupport::ScopedTmpfs memory(disk.path(), 320 * 1024 * 1024);
    if (!memory.refused().empty()) {
        std::cerr << "on the disk (no tmpfs: " << memory.refused() << ")\n";
    }
    const e2e::Outcome o = record({"21", data}, {{"SIM_DEVICE_SPEED", "40"}});
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(o.out, recordingLines("1260", data) + AllFolks);
    EXPECT_EQ(o.err, "") << "frames lost: the machine was too slow for the pace";
    expectRecording(21 * FramesPerMinute * 4);
    expectComments(comments({}));
}

TEST_F(SimRecorder, StoresEveryFrameOfAnyGrantedBlockLength)
{
    // 288028 frames: no block length below divides it, so each run also
    // ends in a cut block.
    const char* duration = "0.10001";
    const uint64_t frames = framesFor(duration);
    ASSERT_EQ(frames, 288028u);
    for (unsigned block : {48u, 256u, 1024u, 48000u}) {
        SCOPED_TRACE(block);
        const e2e::Outcome o = record(
            {duration, data}, fast({{"SIM_DEVICE_BLOCK", std::to_string(block)}, {"SIM_DEVICE_REPORT", report}}));
        EXPECT_EQ(o.describe(), "exit status 0");
        EXPECT_EQ(o.out, recordingLines("6.0006", data) + AllFolks);
        EXPECT_EQ(o.err, "");
        expectRecording(frames * 4);
        expectComments(comments({}));
        const Delivered d = readReport(report);
        EXPECT_EQ(d.blocks, (frames + block - 1) / block);
        testsupport::removeTree(data);
    }
}

// At 1000 times real time (192 MB/s) the 128 MiB ring runs full within a
// second, long before the once-a-second drains can keep up with the hour of
// audio asked for: frames are dropped, whole frames at a time, and counted.
// Drains go on while the device delivers, so frames are stored again after
// each loss: the data on disk skips frame numbers, but every 4-byte frame
// still sits on the frame grid and the numbers only rise.
TEST_F(SimRecorder, FullRingDropsWholeFramesAndSaysSo)
{
    const uint64_t total = 60 * FramesPerMinute;
    const e2e::Outcome o = record({"60", data}, {{"SIM_DEVICE_SPEED", "1000"}});
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(o.out, recordingLines("3600", data) + AllFolks);

    // Whatever was kept is in files of FileSize bytes but the last.
    e2e::RisingFrames stored;
    for (unsigned f = 0; testsupport::exists(run + "/" + dataFileName(f)); ++f) {
        EXPECT_EQ(stored.frames * 4, uint64_t(f) * FileSize) << "the file before " << dataFileName(f) << " is not full";
        EXPECT_EQ(stored.feed(e2e::readWhole(run + "/" + dataFileName(f))), "") << dataFileName(f);
    }
    ASSERT_LT(stored.frames, total);
    EXPECT_GE(stored.gaps, 1u) << "no frame was stored after a loss";
    const uint64_t dropped = total - stored.frames;
    EXPECT_EQ(o.err, "record: lost audio: " + std::to_string(dropped) +
                         " frames dropped (ring buffer full), 0 blocks with input overflow\n");

    for (const std::string& file : {data + "/Log_comments", run + "/Log_comments"}) {
        SCOPED_TRACE(file);
        std::string bad;
        const auto texts = e2e::commentTexts(file, run, bad);
        EXPECT_EQ(bad, "");
        ASSERT_GE(texts.size(), 4u);
        EXPECT_EQ(texts[0], "init");
        EXPECT_EQ(texts[1], "Start of recording");
        EXPECT_EQ(texts.back(), "close");
        int lines = 0;
        int single = 0;
        EXPECT_EQ(e2e::sumCounts(texts, "dropped ", " frames: ring buffer full", lines) +
                      e2e::sumCounts(texts, "dropped ", " frame: ring buffer full", single),
                  dropped);
        lines += single;
        EXPECT_GE(lines, 1);
        EXPECT_EQ(texts.size(), 3u + lines) << "only loss lines between the start and the close";
    }
    EXPECT_FALSE(testsupport::exists(data + "/.Log_active"));
}

TEST_F(SimRecorder, CountsBlocksFlaggedAsInputOverflow)
{
    // A minute is 5625 blocks.
    const struct {
        const char* every;
        uint64_t flagged;
    } cases[] = {{"100", 56}, {"5000", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.every);
        const e2e::Outcome o = record({"1", data}, fast({{"SIM_DEVICE_OVERFLOW_EVERY", c.every}}));
        EXPECT_EQ(o.describe(), "exit status 0");
        EXPECT_EQ(o.out, recordingLines("60", data) + AllFolks);
        EXPECT_EQ(o.err, "record: lost audio: 0 frames dropped (ring buffer full), " + std::to_string(c.flagged) +
                             " blocks with input overflow\n");
        expectRecording(FramesPerMinute * 4); // the flag loses nothing here

        const std::string prefix = "input overflow reported by the audio device in ";
        for (const std::string& file : {data + "/Log_comments", run + "/Log_comments"}) {
            SCOPED_TRACE(file);
            std::string bad;
            const auto texts = e2e::commentTexts(file, run, bad);
            int plural = 0, singular = 0;
            const uint64_t many = e2e::sumCounts(texts, prefix, " blocks", plural);
            const uint64_t one = e2e::sumCounts(texts, prefix, " block", singular);
            EXPECT_EQ(many + one, c.flagged);
            EXPECT_EQ(one, uint64_t(singular)) << "\"1 block\", never \"n block\"";
            EXPECT_GE(plural + singular, 1);
            EXPECT_EQ(texts.size(), 3u + plural + singular);
        }
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, AudioOverwrittenWhileTheCaptureThreadWasHeldOffIsReportedWithFileAndOffset)
{
    // In real time, as the ALSA backend: blocks of 1024 frames, the device
    // grants as many periods as asked up to its most (16, as dsnoop; or 4),
    // and the callback thread is held off once (or not). The stored frames
    // that carry other numbers than their own are the damage; the journal
    // must name stretches of D000000 that hold all of them, each at most a
    // block and a half longer than the damage, past the buffer the device
    // granted. A loaded machine may hold the thread off by itself too: the
    // device then overwrites as well, and the same must hold.
    const struct {
        const char* stall;
        const char* periods; // SIM_DEVICE_PERIODS: the most the device grants
        uint64_t buffer;     // frames, as granted
        bool overwrites;     // whether the device must have overwritten frames
    } cases[] = {
        {"0:0", "16", 16384, false},
        // 150 ms (7200 frames) is past the library's own 4 periods, not
        // past the buffer the recorder asks for: nothing is lost.
        {"48128:150", "16", 16384, false},
        {"48128:500", "16", 16384, true},
        // A device that grants no more than the library's own 4 periods:
        // the buffer stated is the one granted.
        {"48128:150", "4", 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stall) + " at most " + c.periods + " periods");
        const e2e::Outcome o = record({"0.05", data}, {{"SIM_DEVICE_API", "alsa"},
                                                       {"SIM_DEVICE_BLOCK", "1024"},
                                                       {"SIM_DEVICE_PERIODS", c.periods},
                                                       {"SIM_DEVICE_STALL", c.stall},
                                                       {"RECORD_REPORT", "1"}});
        EXPECT_EQ(o.describe(), "exit status 0");
        const std::string content = e2e::readWhole(run + "/D000000");
        ASSERT_EQ(content.size(), 144000u * 4);
        std::vector<bool> damaged(content.size() / 4);
        uint64_t damage = 0;
        for (uint64_t i = 0; i < damaged.size(); ++i) {
            uint32_t n = 0;
            std::memcpy(&n, content.data() + i * 4, 4);
            damaged[i] = n != i;
            damage += damaged[i] ? 1 : 0;
        }
        std::string bad;
        uint64_t told = 0;
        size_t stretches = 0;
        std::string fileLine;
        size_t deviceLines = 0;
        const std::string buffer = std::to_string(c.buffer);
        for (const std::string& t : e2e::commentTexts(run + "/Log_comments", run, bad)) {
            if (t.rfind("file D000000 ", 0) == 0) {
                fileLine = t;
            }
            if (t.rfind("device ", 0) == 0) {
                EXPECT_EQ(t, "device buffer=" + buffer + " periods=" + std::to_string(c.buffer / 1024) +
                                 " period=1024");
                ++deviceLines;
            }
            if (t.rfind("lost ", 0) != 0) {
                continue;
            }
            // A stretch found to reach further after it was told comes as a
            // line of its own, which may be a single frame.
            unsigned long long frames = 0, at = 0, lag = 0;
            char unit[8] = "";
            ASSERT_EQ(std::sscanf(t.c_str(), "lost %llu %7s at D000000 frame %llu: the capture thread fell %llu",
                                  &frames, unit, &at, &lag),
                      4)
                << t;
            EXPECT_STREQ(unit, frames == 1 ? "frame" : "frames") << t;
            EXPECT_NE(t.find(" frames behind, past the audio device's buffer of " + buffer +
                             " frames; these frames hold later audio"),
                      std::string::npos)
                << t;
            EXPECT_GT(lag, c.buffer) << t;
            EXPECT_NE(o.err.find("record: " + t + "\n"), std::string::npos) << o.err;
            for (uint64_t i = at; i < std::min<uint64_t>(at + frames, damaged.size()); ++i) {
                damaged[i] = false;
            }
            told += frames;
            ++stretches;
        }
        EXPECT_EQ(deviceLines, 1u) << "the buffer granted, once";
        EXPECT_EQ(std::count(damaged.begin(), damaged.end(), true), 0) << "damaged frames no line names";
        EXPECT_LE(told, damage + stretches * (1024 + 512));
        // Counted like the other losses in the health report's line.
        EXPECT_NE(fileLine.find(" lost_frames=" + std::to_string(told) + " lost_ring_full=0 lost_overwritten=" +
                                std::to_string(told) + " "),
                  std::string::npos)
            << fileLine;
        if (c.overwrites) {
            EXPECT_GT(damage, 0u) << "the device should have overwritten frames";
            EXPECT_NE(o.err.find("record: lost audio: 0 frames dropped (ring buffer full), 0 blocks with input "
                                 "overflow, " +
                                 std::to_string(told) + " frames overwritten in the device's buffer\n"),
                      std::string::npos)
                << o.err;
        } else if (std::string(c.stall) != "0:0") {
            EXPECT_EQ(damage, 0u) << "a hold-off within the buffer granted overwrites nothing";
        }
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, StopSignalEndsTheRunWithEveryCapturedFrameOnDisk)
{
    for (int signo : {SIGTERM, SIGINT}) {
        const std::string name = signo == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        e2e::Child recorder(scratch.path());
        unlink(report.c_str());
        recorder.start({RECORD_SIM_BIN, "10", data}, {{"SIM_DEVICE_SPEED", "20"}, {"SIM_DEVICE_REPORT", report}});
        ASSERT_TRUE(recorder.waitForOut(" ... writing log into " + data + "\n", 60s)) << recorder.err();
        std::this_thread::sleep_for(1500ms);
        recorder.signal(signo);
        const e2e::Outcome o = recorder.finish(RunTimeout);
        EXPECT_EQ(o.describe(), "exit status 0");
        EXPECT_EQ(o.out, recordingLines("600", data) + AllFolks);
        EXPECT_EQ(o.err, "");

        const Delivered d = readReport(report);
        ASSERT_TRUE(d.read);
        EXPECT_GT(d.frames, 0u);
        EXPECT_LT(d.frames, 10 * FramesPerMinute) << "the run was not cut short";
        expectRecording(d.frames * 4); // all the device delivered, in order
        expectComments(comments({"stopped by signal " + name}));
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, SecondRecorderOnTheSameDirectoryIsRefused)
{
    e2e::Child first(scratch.path());
    first.start({RECORD_SIM_BIN, "10", data}, {});
    ASSERT_TRUE(first.waitForOut(" ... writing log into " + data + "\n", 60s)) << first.err();

    TempDir other;
    const e2e::Outcome second = e2e::run({RECORD_SIM_BIN, "1", data}, {}, other.path(), RunTimeout);
    EXPECT_EQ(second.describe(), "exit status 1");
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "Log: another Log instance (process " + std::to_string(first.pid()) +
                              ") appears to be using '" + data + "' to save data.\n");
    EXPECT_EQ(testsupport::readFile(data + "/.Log_active"), std::to_string(first.pid()) + "\n");

    first.signal(SIGTERM);
    const e2e::Outcome o = first.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(e2e::listDir(data), (std::vector<std::string>{".Log_cur_run", "Log_comments", "R00000"}))
        << "the refused recorder began no run and left no guard";
    expectComments(comments({"stopped by signal SIGTERM"}));
}

TEST_F(SimRecorder, DataDirectoryTheLogRefuses)
{
    const std::string file = disk / "file";
    testsupport::writeFile(file, "not a directory");
    const std::string orphan = disk / "missing/data";
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {file, "Log: datadir '" + file + "' exists, but is not a directory!\n"},
        {orphan, "Log: can't create datadir '" + orphan + "' (No such file or directory) \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const e2e::Outcome o = record({"1", c.path}, fast());
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.message);
    }
    EXPECT_EQ(testsupport::readFile(file), "not a directory");
    EXPECT_FALSE(testsupport::exists(disk / "missing"));
}

TEST_F(SimRecorder, DataDirectoryNotWritableForTheUser)
{
    if (!testsupport::canDropPrivileges()) {
        GTEST_SKIP() << "needs root to run the recorder as the unprivileged user nobody";
    }
    const std::string locked = disk / "locked";      // exists, no room for the guard file
    const std::string parent = disk / "readonly";    // the data directory cannot be made in it
    const std::string inside = parent + "/data";
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    ASSERT_EQ(mkdir(parent.c_str(), 0555), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {locked, "Log: try_opening_active_file: can't create '" + locked + "/.Log_active' (Permission denied)\n"},
        {inside, "Log: can't create datadir '" + inside + "' (Permission denied) \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const e2e::Outcome o = record({"1", c.path}, fast(), true);
        if (o.exited && (o.status == 126 || o.status == 127) && o.err.empty()) {
            GTEST_SKIP() << "the user nobody cannot run " << RECORD_SIM_BIN << " (" << o.describe() << ")";
        }
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.message);
    }
    EXPECT_TRUE(e2e::listDir(locked).empty());
    EXPECT_TRUE(e2e::listDir(parent).empty());
}

TEST_F(SimRecorder, FullDiskEndsWithTheLogsMessageAndKeepsWhatWasWritten)
{
    const std::string mountPoint = disk / "small";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const testsupport::ScopedTmpfs small(mountPoint, 20 * 1024 * 1024);
    if (!small.refused().empty()) {
        GTEST_SKIP() << "no small file system to fill: " << small.refused();
    }

    const std::string full = mountPoint + "/data";
    const std::string fullRun = full + "/R00000";
    const e2e::Outcome o = record({"10", full}, fast());
    EXPECT_EQ(o.describe(), "exit status 1");
    EXPECT_EQ(o.out, recordingLines("600", full));
    // The log's message, then what the failure cost (its exact count is
    // checked with the field tests).
    const std::string message = "Log: save_data: bad write: No space left on device\n";
    EXPECT_EQ(o.err.substr(0, message.size()), message);
    EXPECT_NE(o.err.find("record: ", message.size()), std::string::npos) << o.err;

    // What reached the disk is the start of the recording, unchanged.
    const std::string content = testsupport::readFile(fullRun + "/D000000");
    EXPECT_GT(content.size(), 0u);
    EXPECT_LT(content.size(), FileSize);
    EXPECT_EQ(e2e::patternMismatch(content, 0), -1);
    EXPECT_EQ(testsupport::readFile(full + "/.Log_cur_run"), "R00000");
    EXPECT_EQ(testsupport::readFile(fullRun + "/.Log_cur_file"), "D000000");
    EXPECT_FALSE(testsupport::exists(full + "/.Log_active")) << "the log was closed on the way out";
    std::string bad;
    const auto texts = e2e::commentTexts(full + "/Log_comments", fullRun, bad);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "init");
    EXPECT_EQ(texts[1], "Start of recording");
}

// A start that fails after the guard was made takes it away again: once
// the cause is gone, the next start records without anyone deleting it.
TEST_F(SimRecorder, StartThatFailsLeavesNoGuardBehind)
{
    const std::string mountPoint = disk / "small";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const testsupport::ScopedTmpfs small(mountPoint, 1024 * 1024);
    if (!small.refused().empty()) {
        GTEST_SKIP() << "no small file system to fill: " << small.refused();
    }
    const std::string full = mountPoint + "/data";
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
    const struct {
        const char* what;
        std::string dir;
        std::string cause;   // removed before the next start
        std::string message;
    } cases[] = {
        {"the next run's name taken by a plain file", data, run,
         "Log: next_run: can't mkdir '" + run + "' (File exists)\n"},
        {"a full disk", full, mountPoint + "/filler",
         "Log: try_opening_active_file: bad write to '" + full + "/.Log_active' (No space left on device)\n"},
    };
    testsupport::writeFile(run, "");
    {
        const int filler = open(cases[1].cause.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(filler, 0);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        close(filler);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e2e::Outcome o = record({"0.01", c.dir}, fast());
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.err, c.message);
        EXPECT_FALSE(testsupport::exists(c.dir + "/.Log_active"));
        ASSERT_EQ(unlink(c.cause.c_str()), 0);
        o = record({"0.01", c.dir}, fast());
        EXPECT_EQ(o.describe(), "exit status 0") << o.err;
        EXPECT_EQ(o.out, recordingLines("0.6", c.dir) + AllFolks);
    }
}

// The data of the default mode reaches the medium only when the file is
// closed: a card that fails then has lost the run's audio, and the run
// must not end as a success.
TEST_F(SimRecorder, FailedFinalSyncEndsWithStatus1AndSaysWhatMayBeLost)
{
    const std::string dying = disk / "dying";
    ASSERT_EQ(mkdir(dying.c_str(), 0755), 0);
    testsupport::DiskThatFails card(dying);
    if (!card.why().empty()) {
        GTEST_SKIP() << "no disk to fail: " << card.why();
    }
    const std::string onCard = card.path() + "/data";
    e2e::Child recorder(scratch.path());
    // 30 s of audio in about 6 s.
    recorder.start({RECORD_SIM_BIN, "0.5", onCard}, {{"SIM_DEVICE_SPEED", "5"}});
    ASSERT_TRUE(recorder.waitForOut(" ... writing log into " + onCard + "\n", 60s)) << recorder.err();
    // What is on the card so far reaches it before the card fails: the
    // comments file's first block then takes the failure's lines, as the
    // journal's blocks do, whenever the machine's writeback would have
    // come; only the audio written from now on meets the failure.
    const int fs = open(onCard.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fs, 0);
    EXPECT_EQ(syncfs(fs), 0);
    close(fs);
    card.Fail();
    const e2e::Outcome o = recorder.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 1");
    EXPECT_EQ(o.out, recordingLines("30", onCard)) << "no \"That's All Folks\" after a failure";
    const std::string said = "record: the last 5760000 bytes of '" + onCard + "/R00000/D000000' may not be on disk (";
    EXPECT_TRUE(o.err == said + "sync failed: Input/output error)\n" ||
                o.err == said + "sync failed: No space left on device)\n")
        << o.err;
    const std::string comments = testsupport::readFile(onCard + "/R00000/Log_comments");
    const std::string::size_type failed = comments.find(": sync failed: ");
    EXPECT_NE(failed, std::string::npos) << comments;
    EXPECT_NE(comments.find(": close\n", failed), std::string::npos) << comments;
}

TEST_F(SimRecorder, StreamThatCannotStartEndsTheRunWithStatus1)
{
    const std::string openText = "RtApiSim::probeDeviceOpen: pcm device (hw:0,0) won't open for input.";
    const std::string startText = "RtApiSim::startStream: error preparing input pcm device, Input/output error.";
    const struct {
        const char* what;
        Env env;
        std::string message;
    } cases[] = {
        {"openStream throws", {{"SIM_DEVICE_OPEN_ERROR", openText}}, openText},
        {"startStream throws", {{"SIM_DEVICE_START_ERROR", startText}}, startText},
        // What RtAudio 5.2 does once an error callback was given.
        {"startStream reports through the error callback",
         {{"SIM_DEVICE_START_ERROR", startText}, {"SIM_DEVICE_START_ERROR_ROUTE", "callback"}},
         startText},
        {"the device runs at another rate",
         {{"SIM_DEVICE_RATE", "44100"}},
         "record: the audio device runs at 44100 Hz, not 48000 Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const e2e::Outcome o = record({"1", data}, fast(c.env));
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "\n" + c.message + "\n\n");
        EXPECT_EQ(o.err, "");
        expectRecording(0);
        expectComments(comments({}));
        testsupport::removeTree(data);
    }
}

TEST_F(SimRecorder, LibraryErrorsAndWarningsDuringTheRecording)
{
    const std::string errorText = "RtApiSim::callbackEvent: audio read error, No such device.";
    const std::string warningText = "RtApiSim::callbackEvent: audio read overrun.";
    const std::string shutdownText = "RtApiSim::shutdown: the server shut down this client; stream stopped.";
    const std::string earlyText = "record: the audio stream stopped early, after 100352 of 2880000 frames";
    const std::string readFailureText = "RtApiPulse::callbackEvent: audio read error, Connection terminated.";
    const struct {
        const char* what;
        Env env;
        const char* duration;
        const char* seconds;
        int status;
        std::string outTail; // after the two "Recording" lines
        std::string err;
        std::vector<std::string> middleComments;
        uint64_t frames;    // stored, from frame 0 on
        uint64_t delivered; // by the device, in whole blocks
    } cases[] = {
        // The stream dies after 100000 frames, that is within block 196:
        // all 196 blocks delivered are written.
        {"error",
         {{"SIM_DEVICE_ERROR_AFTER", "100000"}, {"SIM_DEVICE_ERROR_TEXT", errorText}},
         "1",
         "60",
         1,
         "\n" + errorText + "\n\n",
         "",
         {"audio library error: " + errorText},
         196 * 512,
         196 * 512},
        // The library marks the stream stopped before it calls the error
        // callback: the recorder must still wait for the report.
        {"error reported late",
         {{"SIM_DEVICE_ERROR_AFTER", "100000"},
          {"SIM_DEVICE_ERROR_TEXT", errorText},
          {"SIM_DEVICE_ERROR_LATE_MS", "2500"}},
         "1",
         "60",
         1,
         "\n" + errorText + "\n\n",
         "",
         {"audio library error: " + errorText},
         196 * 512,
         196 * 512},
        // The device ends the stream with no more than a warning, as the
        // library does when a JACK server goes away: not a success either.
        {"stream ended by the device",
         {{"SIM_DEVICE_STOP_AFTER", "100000"},
          {"SIM_DEVICE_WARNING_AFTER", "100000"},
          {"SIM_DEVICE_WARNING_TEXT", shutdownText}},
         "1",
         "60",
         1,
         "\n" + earlyText + "\n\n",
         "\n" + shutdownText + "\n\n",
         {earlyText},
         196 * 512,
         196 * 512},
        // A failed read is only a warning to the library, which goes on
        // handing over the last block it read: the run ends there, with
        // the 196 blocks captured before it.
        {"read failure",
         {{"SIM_DEVICE_WARNING_AFTER", "100000"}, {"SIM_DEVICE_WARNING_TEXT", readFailureText}},
         "1",
         "60",
         1,
         "\n" + readFailureText + "\n\n",
         "\n" + readFailureText + "\n\n",
         {"audio library error: " + readFailureText},
         196 * 512,
         197 * 512},
        {"warning",
         {{"SIM_DEVICE_WARNING_AFTER", "4096"}, {"SIM_DEVICE_WARNING_TEXT", warningText}},
         "0.5",
         "30",
         0,
         AllFolks,
         "\n" + warningText + "\n\n",
         {},
         1440000,
         2813 * 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Env env = fast(c.env);
        env.emplace("SIM_DEVICE_REPORT", report);
        const e2e::Outcome o = record({c.duration, data}, env);
        EXPECT_EQ(o.describe(), "exit status " + std::to_string(c.status));
        EXPECT_EQ(o.out, recordingLines(c.seconds, data) + c.outTail);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(readReport(report).frames, c.delivered);
        expectRecording(c.frames * 4);
        expectComments(comments(c.middleComments));
        testsupport::removeTree(data);
    }
}

// On ALSA and PulseAudio the library calls back once before its first read:
// that block holds nothing captured and must neither reach the data files
// nor count toward the duration. A device posing as each backend shows it:
// the data begins with frame 0 and holds exactly the frames asked for.
TEST_F(SimRecorder, StoresOnlyCapturedBlocksOnEveryBackend)
{
    const struct {
        const char* api; // SIM_DEVICE_API, "" for none
        uint64_t uncaptured; // blocks the device hands over before frame 0
    } backends[] = {{"alsa", 1}, {"pulse", 1}, {"jack", 0}, {"", 0}};
    for (const auto& b : backends) {
        // 0.001: five blocks and 320 frames of a sixth; 0: the first call
        // ends the recording, whatever it holds.
        for (const char* duration : {"0.001", "0"}) {
            SCOPED_TRACE(std::string(b.api) + " " + duration);
            Env env = fast({{"SIM_DEVICE_REPORT", report}});
            if (*b.api != '\0') {
                env.emplace("SIM_DEVICE_API", b.api);
            }
            const uint64_t frames = framesFor(duration);
            const e2e::Outcome o = record({duration, data}, env);
            EXPECT_EQ(o.describe(), "exit status 0");
            EXPECT_EQ(o.out, recordingLines(frames == 0 ? "0" : "0.06", data) + AllFolks);
            EXPECT_EQ(o.err, "");
            expectRecording(frames * 4);
            expectComments(comments({}));
            const Delivered d = readReport(report);
            EXPECT_TRUE(d.read);
            EXPECT_EQ(d.blocks, frames == 0 ? 1 : b.uncaptured + (frames + 511) / 512);
            testsupport::removeTree(data);
        }
    }
}

} // namespace

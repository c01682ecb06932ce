// End-to-end tests of what the recorder meets when nobody is there: a bad
// setting, a power cut (SIGKILL) at any moment, the restart after it, a
// second recorder, a full disk, and too little memory to start. The
// recorder runs against the simulated device, whose frame n carries n, so
// the data files show exactly which frames reached the disk.
#include "E2eSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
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
using Clock = std::chrono::steady_clock;

const uint64_t FileSize = 115200000;
const uint64_t FramesPerSecond = 48000;
const auto RunTimeout = 180s;

std::string dataFileName(unsigned n)
{
    char name[16];
    std::snprintf(name, sizeof name, "D%06u", n);
    return name;
}

std::string writingLine(const std::string& path)
{
    return " ... writing log into " + path + "\n";
}

std::string refusal(const std::string& pid, const std::string& dir)
{
    return "Log: another Log instance (process " + pid + ") appears to be using '" + dir + "' to save data.\n";
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// What a run directory holds after a cut or a failure: the data files in
// order, each checked against the device's frames.
struct Stored {
    uint64_t bytes = 0;
    unsigned files = 0;
    std::string problem; // "" when every byte is the device's stream
};

Stored inspectRun(const std::string& run)
{
    Stored s;
    for (unsigned f = 0; testsupport::exists(run + "/" + dataFileName(f)); ++f) {
        const std::string content = e2e::readWhole(run + "/" + dataFileName(f));
        if (s.files != 0 && s.bytes % FileSize != 0) {
            s.problem = dataFileName(f - 1) + " is not complete, yet " + dataFileName(f) + " follows it";
            return s;
        }
        if (content.size() > FileSize) {
            s.problem = dataFileName(f) + " holds more than a data file may";
            return s;
        }
        const long long at = e2e::patternMismatch(content, s.bytes / 4);
        if (at != -1) {
            s.problem = dataFileName(f) + " departs from the device's frames at byte " + std::to_string(at);
            return s;
        }
        s.bytes += content.size();
        ++s.files;
    }
    if (s.bytes % 4 != 0) {
        s.problem = "the data ends inside a frame (" + std::to_string(s.bytes) + " bytes)";
    }
    return s;
}

class FieldRecorder : public ::testing::Test {
protected:
    TempDir scratch;
    TempDir disk;
    const std::string data = disk / "data";

    e2e::Outcome record(const std::vector<std::string>& args, const Env& env)
    {
        std::vector<std::string> argv{RECORD_SIM_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return e2e::run(argv, env, scratch.path(), RunTimeout);
    }

    // A recorder killed as a power cut would: no chance to write anything.
    // Returns its process id.
    pid_t cutPowerAfter(const std::string& dir, const Env& env, std::chrono::milliseconds after)
    {
        TempDir own;
        e2e::Child recorder(own.path());
        recorder.start({RECORD_SIM_BIN, "30", dir}, env);
        EXPECT_TRUE(recorder.waitForOut(writingLine(dir), 60s)) << recorder.err();
        std::this_thread::sleep_for(after);
        recorder.signal(SIGKILL);
        const e2e::Outcome o = recorder.finish(RunTimeout);
        EXPECT_EQ(o.describe(), "signal 9") << o.err;
        return recorder.pid();
    }

    std::vector<std::string> journal(const std::string& file, const std::string& run)
    {
        std::string bad;
        std::vector<std::string> texts = e2e::commentTexts(file, run, bad);
        EXPECT_EQ(bad, "") << file;
        return texts;
    }

    // Where the recorder built against the simulated device notes each of
    // its syncs (SIM_SYNC_LOG), and the syncs read back in order.
    const std::string syncLog = scratch / "syncs";
    struct Synced {
        std::string path;
        uint64_t size;
    };
    std::vector<Synced> syncs()
    {
        std::vector<Synced> out;
        for (const std::string& line : testsupport::lines(testsupport::readFile(syncLog))) {
            const size_t space = line.rfind(' ');
            out.push_back({line.substr(0, space), std::stoull(line.substr(space + 1))});
        }
        return out;
    }
    // The first sync that brought the file whose path ends in tail to the
    // medium with at least size bytes; SIZE_MAX when none did.
    static size_t firstSync(const std::vector<Synced>& all, const std::string& tail, uint64_t size)
    {
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string& p = all[i].path;
            if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0 &&
                all[i].size >= size) {
                return i;
            }
        }
        return SIZE_MAX;
    }
};

// A setting that is set but not valid ends the start before anything else:
// one line naming it, status 1, no data directory.
TEST_F(FieldRecorder, BadSettingIsRefusedBeforeAnythingIsTouched)
{
    const std::string seconds = "give a whole number of seconds from 1 to 600";
    const struct {
        std::string name;
        std::string value;
        std::string accepted;
    } cases[] = {
        {"RECORD_SYNC_SECONDS", "0", seconds},
        {"RECORD_SYNC_SECONDS", "601", seconds},
        {"RECORD_SYNC_SECONDS", "ten", seconds},
        {"RECORD_SYNC_SECONDS", "-1", seconds},
        {"RECORD_SYNC_SECONDS", "2.5", seconds},
        {"RECORD_STALE_GUARD", "yes", "give take or refuse"},
        {"RECORD_REPORT", "on", "give 1 (on) or 0 (off)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const e2e::Outcome o = record({"1", data}, {{"SIM_DEVICE_SPEED", "max"}, {c.name, c.value}});
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "record: bad " + c.name + "='" + c.value + "': " + c.accepted + "\n");
        EXPECT_FALSE(testsupport::exists(data));
    }
}

struct CutCase {
    const char* name;
    const char* syncSeconds; // nullptr: whole-file drains only
    double speed;            // the device's pace, times real time
    double latestCut;        // seconds after the start
};

class PowerCut : public FieldRecorder, public ::testing::WithParamInterface<CutCase> {};

// SIGKILL at random moments, several recorders at once: whatever reached
// the disk is the device's stream from its first frame, in order, in whole
// frames, every data file but the last complete. With periodic drains the
// audio lost is at most the period plus one pass (2 s, for slack).
TEST_P(PowerCut, LeavesOnlyTheDevicesStreamAndBoundedLoss)
{
    const CutCase& c = GetParam();
    int rounds = 3;
    if (const char* wanted = std::getenv("TEST_RECORD_KILLS")) {
        rounds = std::max(1, std::atoi(wanted));
    }
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> when(1.0, c.latestCut);

    Env env{{"SIM_DEVICE_SPEED", std::to_string(c.speed)}};
    if (c.syncSeconds != nullptr) {
        env.emplace("RECORD_SYNC_SECONDS", c.syncSeconds);
    }
    struct Round {
        std::unique_ptr<TempDir> scratch = std::make_unique<TempDir>();
        std::unique_ptr<e2e::Child> recorder;
        std::string dir;
        double cutAt = 0;
        Clock::time_point started;
        double ran = 0; // seconds from the stream's start to the cut
    };
    std::vector<Round> all(static_cast<size_t>(rounds));
    for (size_t i = 0; i < all.size(); ++i) {
        Round& r = all[i];
        r.dir = disk / ("data" + std::to_string(i));
        r.cutAt = when(random);
        r.recorder = std::make_unique<e2e::Child>(r.scratch->path());
        r.recorder->start({RECORD_SIM_BIN, "30", r.dir}, env);
    }
    for (Round& r : all) {
        ASSERT_TRUE(r.recorder->waitForOut(writingLine(r.dir), 60s)) << r.recorder->err();
        // The line comes just after the stream started; the 10 ms of the
        // polling count as captured, so the loss is not understated.
        r.started = Clock::now() - 10ms;
    }
    const Clock::time_point begun = Clock::now();
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all[a].cutAt < all[b].cutAt; });
    for (size_t i : order) {
        Round& r = all[i];
        std::this_thread::sleep_until(begun + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(r.cutAt)));
        r.recorder->signal(SIGKILL);
        r.ran = secondsBetween(r.started, Clock::now());
    }

    double worstLoss = 0;
    for (Round& r : all) {
        SCOPED_TRACE(r.dir + ", cut " + std::to_string(r.ran) + " s into the run");
        const e2e::Outcome o = r.recorder->finish(RunTimeout);
        ASSERT_EQ(o.describe(), "signal 9") << o.err;
        EXPECT_EQ(testsupport::readFile(r.dir + "/.Log_cur_run"), "R00000");
        const Stored s = inspectRun(r.dir + "/R00000");
        EXPECT_EQ(s.problem, "");
        ASSERT_GE(s.files, 1u);
        EXPECT_EQ(testsupport::readFile(r.dir + "/R00000/.Log_cur_file"), dataFileName(s.files - 1));
        EXPECT_TRUE(testsupport::exists(r.dir + "/.Log_active")) << "a cut leaves the guard behind";

        const double captured = r.ran * c.speed * FramesPerSecond;
        const double lostSeconds = (captured - static_cast<double>(s.bytes / 4)) / (c.speed * FramesPerSecond);
        worstLoss = std::max(worstLoss, lostSeconds);
        if (c.syncSeconds != nullptr) {
            EXPECT_LE(lostSeconds, std::atof(c.syncSeconds) + 2.0)
                << s.bytes << " bytes stored of about " << captured * 4 << " captured";
        }
    }
    RecordProperty("worst_loss_seconds", std::to_string(worstLoss));
    std::printf("%s: worst loss of %d cuts: %.2f s of capture (%.1f s of audio at %gx)\n", c.name, rounds,
                worstLoss, worstLoss * c.speed, c.speed);
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerCut,
                         ::testing::Values(CutCase{"wholeFilesFast", nullptr, 20, 40},
                                           CutCase{"sync10RealTime", "10", 1, 25},
                                           CutCase{"sync10Fast", "10", 20, 40}),
                         [](const ::testing::TestParamInfo<CutCase>& tested) { return tested.param.name; });

// After a cut the guard is left, its lock with nobody. Without the setting
// the next start is refused as always; with it the guard is taken over, the
// takeover is said, and the next run is made.
TEST_F(FieldRecorder, RestartAfterAPowerCut)
{
    const Env settings{{"SIM_DEVICE_SPEED", "20"}, {"RECORD_SYNC_SECONDS", "10"}};
    const pid_t dead = cutPowerAfter(data, settings, 1500ms);
    const std::string deadPid = std::to_string(dead);
    ASSERT_EQ(testsupport::readFile(data + "/.Log_active"), deadPid + "\n");

    for (const char* refuse : {"", "refuse"}) {
        SCOPED_TRACE(std::string("RECORD_STALE_GUARD='") + refuse + "'");
        const e2e::Outcome o = record({"0.01", data}, {{"SIM_DEVICE_SPEED", "max"}, {"RECORD_STALE_GUARD", refuse}});
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.err, refusal(deadPid, data));
        EXPECT_FALSE(testsupport::exists(data + "/R00001"));
    }

    Env take = settings;
    take["RECORD_STALE_GUARD"] = "take";
    take["SIM_DEVICE_SPEED"] = "max";
    const e2e::Outcome o = record({"0.01", data}, take);
    EXPECT_EQ(o.describe(), "exit status 0") << o.err;
    const std::string takeover = "stale guard of process " + deadPid + " taken over (no process holds it)";
    EXPECT_EQ(o.err, "record: " + takeover + "\n");
    EXPECT_EQ(o.out, "\nRecording for 0.6 seconds\n" + writingLine(data) + "That's All Folks\n");
    const std::string run = data + "/R00001";
    EXPECT_EQ(testsupport::readFile(data + "/.Log_cur_run"), "R00001");
    EXPECT_EQ(testsupport::fileSize(run + "/D000000"), 0.6 * FramesPerSecond * 4);
    const std::vector<std::string> expected{"init", takeover, "Start of recording",
                                            "settings RECORD_SYNC_SECONDS=10 RECORD_STALE_GUARD=take", "close"};
    EXPECT_EQ(journal(run + "/Log_comments", run), expected);
    EXPECT_FALSE(testsupport::exists(data + "/.Log_active"));
    EXPECT_EQ(inspectRun(data + "/R00000").problem, "") << "the cut run's data stays as it was";
}

struct RunningCase {
    const char* name;
    bool renamed;      // the first recorder is a copy of the program under another name
    bool beforeBoot;   // its guard's time is set before the last boot, as a wall clock stepped forward shows it
};

class RunningRecorder : public FieldRecorder, public ::testing::WithParamInterface<RunningCase> {};

// A guard held by a recorder that runs is never taken, whatever the setting,
// the guard's time or the program's name: the recorder holds its lock.
TEST_P(RunningRecorder, GuardIsRefusedInBothModes)
{
    const RunningCase& c = GetParam();
    std::string program = RECORD_SIM_BIN;
    if (c.renamed) {
        program = scratch / "taperecorder";
        std::ofstream(program, std::ios::binary) << std::ifstream(RECORD_SIM_BIN, std::ios::binary).rdbuf();
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    }
    e2e::Child first(scratch.path());
    first.start({program, "10", data}, {{"RECORD_STALE_GUARD", "take"}});
    ASSERT_TRUE(first.waitForOut(writingLine(data), 60s)) << first.err();
    const std::string guard = data + "/.Log_active";
    if (c.beforeBoot) {
        const timespec longAgo[2] = {{86400, 0}, {86400, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, guard.c_str(), longAgo, 0), 0);
    }
    for (const char* mode : {"refuse", "take"}) {
        SCOPED_TRACE(mode);
        TempDir other;
        const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "1", data}, {{"RECORD_STALE_GUARD", mode}}, other.path(),
                                        RunTimeout);
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.err, refusal(std::to_string(first.pid()), data));
    }
    EXPECT_EQ(testsupport::readFile(guard), std::to_string(first.pid()) + "\n");
    first.signal(SIGTERM);
    const e2e::Outcome o = first.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0") << o.err;
    EXPECT_FALSE(testsupport::exists(data + "/R00001"));
    EXPECT_FALSE(testsupport::exists(guard));
}

INSTANTIATE_TEST_SUITE_P(Guards, RunningRecorder,
                         ::testing::Values(RunningCase{"asStarted", false, false},
                                           RunningCase{"writtenBeforeBoot", false, true},
                                           RunningCase{"renamedCopy", true, false},
                                           RunningCase{"renamedCopyBeforeBoot", true, true}),
                         [](const ::testing::TestParamInfo<RunningCase>& tested) { return tested.param.name; });

// A recorder whose guard was replaced while it ran (taken over by mistake:
// here the test makes a new guard for itself and holds its lock, as a new
// recorder would) leaves the new owner's guard alone when it ends.
TEST_F(FieldRecorder, GuardTakenByMistakeStaysWithItsNewOwner)
{
    e2e::Child first(scratch.path());
    first.start({RECORD_SIM_BIN, "10", data}, {});
    ASSERT_TRUE(first.waitForOut(writingLine(data), 60s)) << first.err();
    const std::string guard = data + "/.Log_active";
    ASSERT_EQ(unlink(guard.c_str()), 0);
    const std::string owner = std::to_string(getpid());
    const int fd = open(guard.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(write(fd, (owner + "\n").data(), owner.size() + 1), static_cast<ssize_t>(owner.size() + 1));
    struct stat made;
    ASSERT_EQ(fstat(fd, &made), 0);

    first.signal(SIGTERM);
    const e2e::Outcome o = first.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0") << o.err;
    struct stat after;
    ASSERT_EQ(stat(guard.c_str(), &after), 0) << "the first recorder removed the new owner's guard";
    EXPECT_EQ(after.st_ino, made.st_ino);
    EXPECT_EQ(testsupport::readFile(guard), owner + "\n");
    for (const char* mode : {"refuse", "take"}) {
        SCOPED_TRACE(mode);
        const e2e::Outcome third = record({"0.01", data}, {{"SIM_DEVICE_SPEED", "max"}, {"RECORD_STALE_GUARD", mode}});
        EXPECT_EQ(third.describe(), "exit status 1");
        EXPECT_EQ(third.err, refusal(owner, data));
    }
    close(fd);
    EXPECT_FALSE(testsupport::exists(data + "/R00001"));
}

// With periodic syncs, a loss's line reaches the medium before its audio:
// a power cut between the two would keep overwritten audio nobody is told
// of. In real time, as the ALSA backend, the capture thread held off once
// for 500 ms, past the device's buffer: in the run, and just before its end,
// where the last drain follows the last lines.
TEST_F(FieldRecorder, LossLinesReachTheMediumBeforeTheirAudio)
{
    for (const char* stall : {"48128:500", "130048:500"}) {
        SCOPED_TRACE(stall);
        testsupport::removeTree(data);
        std::remove(syncLog.c_str());
        const e2e::Outcome o = record({"0.05", data}, {{"SIM_DEVICE_API", "alsa"},
                                                       {"SIM_DEVICE_BLOCK", "1024"},
                                                       {"SIM_DEVICE_STALL", stall},
                                                       {"RECORD_SYNC_SECONDS", "1"},
                                                       {"RECORD_REPORT", "1"},
                                                       {"SIM_SYNC_LOG", syncLog}});
        EXPECT_EQ(o.describe(), "exit status 0") << o.err;
        const std::string run = data + "/R00000";
        const std::string comments = testsupport::readFile(run + "/Log_comments");
        const std::vector<Synced> all = syncs();
        size_t lines = 0;
        for (size_t at = comments.find(": lost "); at != std::string::npos; at = comments.find(": lost ", at + 1)) {
            unsigned file = 0;
            unsigned long long frame = 0;
            ASSERT_EQ(std::sscanf(comments.c_str() + at, ": lost %*u frames at D%6u frame %llu", &file, &frame), 2)
                << comments.substr(at, 80);
            ++lines;
            const size_t told = firstSync(all, "/R00000/Log_comments", at + 1);
            const size_t kept = firstSync(all, "/R00000/" + dataFileName(file), frame * 4 + 1);
            EXPECT_NE(kept, SIZE_MAX);
            EXPECT_LT(told, kept) << "the audio of " << comments.substr(at + 2, comments.find('\n', at) - at - 2)
                                  << " reached the medium before its line";
        }
        EXPECT_GE(lines, 1u) << comments;
    }
}

struct FullDiskCase {
    const char* name;
    Env env;
    size_t diskBytes;
    const char* duration;
};

class FullDisk : public FieldRecorder, public ::testing::WithParamInterface<FullDiskCase> {};

// A run that ends on a full disk says so in its journal and on standard
// error, with the captured audio that did not reach the disk; the data file
// it was cut short in holds whole frames of the device's stream.
TEST_P(FullDisk, IsSaidWithWhatItCost)
{
    const FullDiskCase& c = GetParam();
    const std::string mountPoint = disk / "small";
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
    const testsupport::ScopedTmpfs small(mountPoint, c.diskBytes);
    if (!small.refused().empty()) {
        GTEST_SKIP() << "no small file system to fill: " << small.refused();
    }

    const std::string full = mountPoint + "/data";
    const std::string run = full + "/R00000";
    e2e::Child recorder(scratch.path());
    Env env = c.env;
    env["SIM_SYNC_LOG"] = syncLog;
    recorder.start({RECORD_SIM_BIN, c.duration, full}, env);
    ASSERT_TRUE(recorder.waitForOut(writingLine(full), 60s)) << recorder.err();
    const Clock::time_point started = Clock::now();
    const e2e::Outcome o = recorder.finish(RunTimeout);
    const double took = secondsBetween(started, Clock::now());
    EXPECT_EQ(o.describe(), "exit status 1");

    const Stored s = inspectRun(run);
    EXPECT_EQ(s.problem, "");
    EXPECT_GT(s.bytes, 0u);
    const auto lines = [&] {
        std::vector<std::string> split;
        for (size_t at = 0, end; (end = o.err.find('\n', at)) != std::string::npos; at = end + 1) {
            split.push_back(o.err.substr(at, end - at));
        }
        return split;
    }();
    ASSERT_EQ(lines.size(), 2u) << o.err;
    EXPECT_EQ(lines[0], "Log: save_data: bad write: No space left on device");
    unsigned long long unwritten = 0;
    double seconds = 0;
    char tail[64] = "";
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "record: %llu frames (%lf s) of captured audio %63[^\n]", &unwritten,
                          &seconds, tail),
              3)
        << lines[1];
    EXPECT_STREQ(tail, "not written");
    EXPECT_NEAR(seconds, unwritten / 48000.0, 0.01);
    EXPECT_GT(unwritten, 0u);

    const std::vector<std::string> texts = journal(run + "/Log_comments", run);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[texts.size() - 2], "write failed: Log: save_data: bad write: No space left on device; " +
                                           lines[1].substr(std::string("record: ").size()));
    EXPECT_EQ(texts.back(), "close");
    EXPECT_FALSE(testsupport::exists(full + "/.Log_active"));
    // What the data file keeps is on the medium before the failure's line:
    // syncing the line commits the file system's journal, and with it the
    // file's length, whose last blocks would otherwise come after it.
    const std::string comments = testsupport::readFile(run + "/Log_comments");
    ASSERT_GT(s.files, 0u);
    const std::string lastFile = dataFileName(s.files - 1);
    const std::vector<Synced> all = syncs();
    const size_t dataSynced =
        firstSync(all, "/R00000/" + lastFile, static_cast<uint64_t>(testsupport::fileSize(run + "/" + lastFile)));
    EXPECT_NE(dataSynced, SIZE_MAX) << "the data file's end was never synced";
    EXPECT_LT(dataSynced, firstSync(all, "/R00000/Log_comments", comments.find(": write failed: ") + 1))
        << "the data file's end was synced after the failure's line";

    if (c.env.count("RECORD_SYNC_SECONDS") != 0) {
        // Met at the first periodic drain that finds no room, not after a
        // whole data file's worth (600 s) was buffered.
        const double period = std::atof(c.env.at("RECORD_SYNC_SECONDS").c_str());
        EXPECT_LT(took, 3 * period + 5) << "the full disk was found late";
    } else {
        // Everything captured but what reached the disk.
        EXPECT_EQ(unwritten, 10 * 60 * FramesPerSecond - s.bytes / 4);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FullDisk,
    ::testing::Values(FullDiskCase{"wholeFiles", {{"SIM_DEVICE_SPEED", "max"}}, 20 * 1024 * 1024, "10"},
                      FullDiskCase{"sync2", {{"RECORD_SYNC_SECONDS", "2"}}, 512 * 1024, "10"}),
    [](const ::testing::TestParamInfo<FullDiskCase>& tested) { return tested.param.name; });

// Too little memory for the ring buffer, which is built before main runs:
// one line and status 1, not an abort.
TEST_F(FieldRecorder, TooLittleMemoryToStartIsOneLine)
{
    if (testsupport::UnderSanitizer) {
        GTEST_SKIP() << "a sanitizer needs far more address space than the limit leaves";
    }
    if (std::getenv("TEST_RECORD_EMULATOR") != nullptr) {
        GTEST_SKIP() << "under an emulator the limit would bind the emulator, not the program";
    }
    const e2e::Outcome o = e2e::run({"/bin/sh", "-c", "ulimit -v 120000 && exec \"$0\" 1 \"$1\"", RECORD_SIM_BIN, data},
                                    {}, scratch.path(), RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 1");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "record: can't start: not enough memory for the ring buffer (std::bad_alloc)\n");
    EXPECT_FALSE(testsupport::exists(data));
}

} // namespace

// A power cut and the unattended restart after it, with the real program
// through the real RtAudio against a private JACK server (dummy driver),
// with the settings the packaged unit uses: periodic drains and the
// takeover of a stale guard.
#include "JackHarness.h"
#include "TestSupport.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using jacktest::Child;
using jacktest::JackServer;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;

// RECORD_BIN must come from the build as a string literal holding the path of the program; this
// file does not define it.
const std::string RecordBin = RECORD_BIN;
// Frames of 4 bytes at 48000 Hz: the 3 s run at the end must leave 576000 bytes.
const uint64_t BytesPerSecond = 48000 * 4;

TEST(RealJackField, PowerCutLosesAtMostThePeriodAndTheNextStartTakesOver)
{
    // Declared before the server and both children, so it is destroyed last, after everything that
    // writes into it has been stopped.
    TempDir tmp;
    JackServer server(48000, 512, tmp.path());
    if (!server.unavailable().empty()) {
        GTEST_SKIP() << "no JACK server to record from: " << server.unavailable();
    }
    std::vector<std::string> env = server.clientEnvironment();
    env.push_back("RECORD_SYNC_SECONDS=2");
    env.push_back("RECORD_STALE_GUARD=take");
    const std::string data = tmp / "data";

    Child first;
    ASSERT_EQ(first.start({RecordBin, "10", data}, env, tmp / "first.out", tmp / "first.err"), "");
    // Wait for the stream to run, then cut the power a few periods later.
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Polls the child's output file, and gives up early when the recorder has died or 30 s have
    // passed.
    while (readFile(tmp / "first.out").find(" ... writing log into ") == std::string::npos) {
        ASSERT_TRUE(first.running()) << readFile(tmp / "first.err");
        ASSERT_LT(std::chrono::steady_clock::now(), until) << readFile(tmp / "first.err");
        std::this_thread::sleep_for(10ms);
    }
    const auto started = std::chrono::steady_clock::now();
    // Three sync periods of 2 s plus half a second, so the cut falls between two drains.
    std::this_thread::sleep_for(6500ms);
    // SIGKILL cannot be caught: the recorder gets no chance to close the log, and its guard file
    // stays behind.
    first.signal(SIGKILL);
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Waiting also reaps the child, so its process id is gone before the second start examines the
    // guard.
    ASSERT_TRUE(first.waitFor(30s));
    ASSERT_EQ(first.describeEnd(), "killed by signal 9 (Killed)");

    const std::string cut = readFile(data + "/R00000/D000000");
    EXPECT_EQ(cut.size() % 4, 0u);
    // With 1152000 bytes on disk after 6.5 s, 0.5 s is lost. The bound is the 2 s period plus 2 s
    // of slack.
    const double lost = ran - static_cast<double>(cut.size()) / BytesPerSecond;
    EXPECT_LE(lost, 2.0 + 2.0) << cut.size() << " bytes on disk after " << ran << " s";
    EXPECT_EQ(cut.find_first_not_of('\0'), std::string::npos) << "the dummy driver captures silence";
    EXPECT_EQ(readFile(data + "/.Log_active"), std::to_string(first.pid()) + "\n");

    Child second;
    ASSERT_EQ(second.start({RecordBin, "0.05", data}, env, tmp / "second.out", tmp / "second.err"), "");
    ASSERT_TRUE(second.waitFor(60s)) << readFile(tmp / "second.err");
    EXPECT_EQ(second.describeEnd(), "exit status 0") << readFile(tmp / "second.err");
    const std::string takeover = "stale guard of process " + std::to_string(first.pid()) +
                                 " taken over (no process holds it)";
    EXPECT_NE(readFile(tmp / "second.err").find("record: " + takeover + "\n"), std::string::npos)
        << readFile(tmp / "second.err");
    EXPECT_NE(readFile(data + "/R00001/Log_comments").find(": " + takeover + "\n"), std::string::npos);
    EXPECT_EQ(testsupport::fileSize(data + "/R00001/D000000"), static_cast<off_t>(3 * BytesPerSecond));
    EXPECT_EQ(readFile(data + "/.Log_cur_run"), "R00001");
    EXPECT_FALSE(exists(data + "/.Log_active"));
}

} // namespace

// The real record program, through the real RtAudio library, against a real
// JACK server (dummy driver) that each test starts under a private server
// name. RtAudio picks its JACK backend when a server answers, so device 0 is
// JACK's "system" capture device; the dummy driver delivers silence at
// 48000 Hz in blocks of the server's period.
#include "JackHarness.h"
#include "TestSupport.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <csignal>
#include <memory>
#include <set>
#include <sstream>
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

const std::string RecordBin = RECORD_BIN;
const uint64_t BytesPerSecond = 48000 * 4;

std::set<std::string> entriesOf(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(d);
    }
    return names;
}

// JACK reports an xrun of a busy machine to RtAudio, which flags the block
// as an input overflow; the recorder notes that in its comments. The frames
// still arrive whole, so such lines are no fault of the recorder's.
bool isOverflowNote(const std::string& text)
{
    return text.rfind("input overflow reported by the audio device in ", 0) == 0;
}

// The texts of a comments file's lines, each line checked for its form:
// the 24-character time, ": ", the run directory, ": ", the text.
std::vector<std::string> commentTexts(const std::string& file, const std::string& runDir)
{
    std::vector<std::string> texts;
    std::istringstream in(readFile(file));
    std::string line;
    const std::string middle = ": " + runDir + ": ";
    while (std::getline(in, line)) {
        const bool wellFormed = line.size() >= 24 + middle.size() && line.compare(24, middle.size(), middle) == 0;
        EXPECT_TRUE(wellFormed) << file << ": line \"" << line << "\"";
        if (wellFormed && !isOverflowNote(line.substr(24 + middle.size()))) {
            texts.push_back(line.substr(24 + middle.size()));
        }
    }
    return texts;
}

// A data directory after one closed run: the state files name R00000 and
// D000000, the guard file is gone, nothing else lies about, and both
// comments files hold the expected texts in order.
void expectOneClosedRun(const std::string& dataDir, const std::vector<std::string>& comments)
{
    const std::string runDir = dataDir + "/R00000";
    EXPECT_EQ(entriesOf(dataDir), (std::set<std::string>{".Log_cur_run", "Log_comments", "R00000"}))
        << "a guard file (.Log_active) or a second run left in " << dataDir;
    EXPECT_EQ(entriesOf(runDir), (std::set<std::string>{".Log_cur_file", "Log_comments", "D000000"}));
    EXPECT_EQ(readFile(dataDir + "/.Log_cur_run"), "R00000");
    EXPECT_EQ(readFile(runDir + "/.Log_cur_file"), "D000000");
    EXPECT_EQ(commentTexts(dataDir + "/Log_comments", runDir), comments);
    EXPECT_EQ(commentTexts(runDir + "/Log_comments", runDir), comments);
}

std::string consoleText(const std::string& dataDir, const std::string& seconds, bool finished)
{
    return "\nRecording for " + seconds + " seconds\n ... writing log into " + dataDir + "\n" +
           (finished ? "That's All Folks\n" : "");
}

std::string firstNonZeroAt(const std::string& data)
{
    const auto at = data.find_first_not_of('\0');
    return at == std::string::npos ? "none" : std::to_string(at);
}

// Each test gets a scratch directory and its own JACK server; the server is
// stopped by its process id however the test ends.
class RealJack : public ::testing::Test {
protected:
    virtual unsigned rate() const { return 48000; }
    virtual unsigned period() const { return 512; }

    void SetUp() override
    {
        ASSERT_TRUE(exists(RecordBin)) << RecordBin << " was not built";
        m_Server = std::make_unique<JackServer>(rate(), period(), m_Tmp.path());
        if (!m_Server->unavailable().empty()) {
            GTEST_SKIP() << "no JACK server to record from: " << m_Server->unavailable();
        }
    }

    void TearDown() override
    {
        m_Recorder.stop(0ms);
        m_Server.reset();
    }

    std::string dataDir() const { return m_Tmp / "data"; }
    std::string outFile() const { return m_Tmp / "record.out"; }
    std::string errFile() const { return m_Tmp / "record.err"; }

    void startRecorder(const std::string& duration, const std::vector<std::string>& moreEnvironment = {})
    {
        std::vector<std::string> environment = m_Server->clientEnvironment();
        environment.insert(environment.end(), moreEnvironment.begin(), moreEnvironment.end());
        ASSERT_EQ(m_Recorder.start({RecordBin, duration, dataDir()}, environment, outFile(), errFile()), "");
    }

    // Waits for the recorder's end; a recorder that hangs is killed and
    // fails the test.
    void awaitEnd(std::chrono::seconds limit)
    {
        const auto begun = std::chrono::steady_clock::now();
        if (!m_Recorder.waitFor(limit)) {
            m_Recorder.stop(0ms);
            FAIL() << "record did not end within " << limit.count() << " s\nstdout:\n"
                   << readFile(outFile()) << "\nstderr:\n"
                   << readFile(errFile()) << "\njackd:\n"
                   << m_Server->log();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begun;
        RecordProperty("seconds_waited_for_end", std::to_string(took.count()));
        ASSERT_TRUE(WIFEXITED(m_Recorder.waitStatus())) << m_Recorder.describeEnd() << "\n" << diagnostics();
        EXPECT_EQ(WEXITSTATUS(m_Recorder.waitStatus()), 0) << "stdout:\n" << readFile(outFile()) << diagnostics();
    }

    std::string diagnostics() const
    {
        return "stderr of record:\n" + readFile(errFile()) + "\njackd log:\n" + m_Server->log();
    }

    TempDir m_Tmp;
    std::unique_ptr<JackServer> m_Server;
    Child m_Recorder;
};

// record 0.05 = 3 s = 144000 frames, which is no whole number of blocks for
// any of these periods: the last block is cut in every case.
class RecordsThroughJack : public RealJack, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned period() const override { return GetParam(); }
};

TEST_P(RecordsThroughJack, ThreeSecondsReachTheDataFileWhole)
{
    startRecorder("0.05");
    if (HasFatalFailure()) {
        return;
    }
    awaitEnd(60s);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "3", true));
    expectOneClosedRun(dataDir(), {"init", "Start of recording", "close"});

    const std::string data = readFile(dataDir() + "/R00000/D000000");
    EXPECT_EQ(data.size(), 3 * BytesPerSecond);
    // The dummy driver captures silence: any other byte came from outside
    // the blocks that JACK handed over.
    EXPECT_EQ(firstNonZeroAt(data), "none");
}

INSTANTIATE_TEST_SUITE_P(Periods, RecordsThroughJack, ::testing::Values(256u, 512u, 1024u),
                         [](const ::testing::TestParamInfo<unsigned>& tested) {
                             return "period" + std::to_string(tested.param);
                         });

// A server at 44100 Hz: the stream cannot run at 48000 Hz, so nothing is
// recorded and the failure is reported, with the log closed behind it.
class WrongRateServer : public RealJack {
protected:
    unsigned rate() const override { return 44100; }
};

TEST_F(WrongRateServer, RefusesToRecordAndSaysWhy)
{
    startRecorder("0.05");
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(m_Recorder.waitFor(60s)) << "record did not end\n" << diagnostics();
    ASSERT_TRUE(WIFEXITED(m_Recorder.waitStatus())) << m_Recorder.describeEnd() << "\n" << diagnostics();
    EXPECT_EQ(WEXITSTATUS(m_Recorder.waitStatus()), 1);
    SCOPED_TRACE(diagnostics());

    // The message, whether the library's or the recorder's own, stands
    // alone between two empty lines and names the rate found.
    const std::string out = readFile(outFile());
    ASSERT_GE(out.size(), 4u) << out;
    EXPECT_EQ(out.front(), '\n') << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
    EXPECT_EQ(out.find('\n', 1), out.size() - 2) << "not a single line:\n" << out;
    EXPECT_NE(out.find("44100"), std::string::npos) << out;
    expectOneClosedRun(dataDir(), {"init", "Start of recording", "close"});
    EXPECT_EQ(readFile(dataDir() + "/R00000/D000000"), "");
}

// A stop signal a few seconds into a one-minute recording: capture stops,
// all that was captured is written as whole frames, the log closes.
class StopsOnSignal : public RealJack, public ::testing::WithParamInterface<int> {};

TEST_P(StopsOnSignal, WritesWhatWasCapturedAndClosesTheLog)
{
    const int signo = GetParam();
    const std::string signame = signo == SIGTERM ? "SIGTERM" : "SIGINT";
    startRecorder("1");
    if (HasFatalFailure()) {
        return;
    }

    // The second console line comes after startStream: from then on the
    // recorder's client is on the server.
    const std::string started = consoleText(dataDir(), "60", false);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (readFile(outFile()) != started && m_Recorder.running() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(readFile(outFile()), started) << m_Recorder.describeEnd() << "\n" << diagnostics();
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(m_Recorder.running()) << m_Recorder.describeEnd() << "\n" << diagnostics();

    // RtAudio connects its input ports to the server's capture ports.
    const std::string ports = m_Server->ports(true);
    const auto capture1 = ports.find("system:capture_1\n");
    ASSERT_NE(capture1, std::string::npos) << ports;
    const auto next = capture1 + std::string("system:capture_1\n").size();
    EXPECT_TRUE(next < ports.size() && (ports[next] == ' ' || ports[next] == '\t'))
        << "nothing is connected to system:capture_1:\n" << ports;

    m_Recorder.signal(signo);
    awaitEnd(30s);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "60", true));
    expectOneClosedRun(dataDir(), {"init", "Start of recording", "stopped by signal " + signame, "close"});

    const std::string data = readFile(dataDir() + "/R00000/D000000");
    EXPECT_EQ(data.size() % 4, 0u) << "a partial frame at the end of " << data.size() << " bytes";
    EXPECT_GE(data.size(), 1 * BytesPerSecond) << "less than a second kept of about two recorded";
    EXPECT_LT(data.size(), 60 * BytesPerSecond);
    EXPECT_EQ(firstNonZeroAt(data), "none");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopsOnSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& tested) {
                             return std::string(tested.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

// The health report on the real stack: the dummy driver captures zeros, so
// after a minute the silent alert must be out, and the file's line counts
// every frame as an all-zero one.
class ReportsThroughJack : public RealJack {};

TEST_F(ReportsThroughJack, TellsOfTheDeadInputWithinAMinute)
{
    const auto before = std::chrono::system_clock::now();
    startRecorder("1.05", {"RECORD_REPORT=1"}); // 63 s
    if (HasFatalFailure()) {
        return;
    }
    awaitEnd(180s);
    if (HasFatalFailure()) {
        return;
    }
    const auto after = std::chrono::system_clock::now();
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "63", true));
    const std::string runDir = dataDir() + "/R00000";
    const std::vector<std::string> texts = commentTexts(runDir + "/Log_comments", runDir);
    EXPECT_EQ(commentTexts(dataDir() + "/Log_comments", runDir), texts);
    ASSERT_EQ(texts.size(), 7u) << ::testing::PrintToString(texts);
    EXPECT_EQ(texts[0], "init");
    EXPECT_EQ(texts[1], "Start of recording");
    EXPECT_EQ(texts[2], "settings RECORD_REPORT=1");
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(texts[3], "host name=" + std::string(host));
    EXPECT_EQ(texts[4].rfind("input silent since=", 0), 0u) << texts[4];
    EXPECT_EQ(texts[6], "close");

    // The silence began with the first frame.
    const std::string line = texts[5];
    EXPECT_EQ(line.rfind("file D000000 frames=3024000 first_frame_utc=", 0), 0u) << line;
    const std::string since = texts[4].substr(std::string("input silent since=").size());
    EXPECT_NE(line.find(" first_frame_utc=" + since + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" peak_dbfs=-inf,-inf rms_dbfs=-inf,-inf clipped=0,0 zero_frames=3024000 lost_frames=0 "),
              std::string::npos)
        << line;
    // Within the run, to the second (the text is truncated to milliseconds).
    struct tm parts {};
    ASSERT_NE(strptime(since.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr) << since;
    const auto first = std::chrono::system_clock::from_time_t(timegm(&parts));
    EXPECT_GE(first, std::chrono::time_point_cast<std::chrono::seconds>(before) - 1s);
    EXPECT_LE(first, after);

    EXPECT_NE(readFile(errFile()).find("record: " + texts[4] + "\n"), std::string::npos);
}

} // namespace

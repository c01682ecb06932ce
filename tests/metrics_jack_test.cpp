// The metrics file as Prometheus gets it: the real record program records
// from a private JACK server (dummy driver: digital silence) with
// RECORD_METRICS alone, into the textfile directory of a real node exporter
// (Debian's prometheus-node-exporter) that listens on a loopback port of
// its own; the test scrapes /metrics over plain HTTP while the recorder runs
// and after it ended.
#include "Exposition.h"
#include "JackHarness.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using jacktest::Child;
using jacktest::JackServer;
using testsupport::exposedSamples;
using testsupport::exposedValue;
using testsupport::readFile;
using testsupport::TempDir;
using Samples = std::map<std::string, std::string>;

const std::string RecordBin = RECORD_BIN;

// A loopback port that nothing listens on right now.
int freePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// GET http://127.0.0.1:<port><path> over a plain socket: the body of a 200
// answer, or "" (with the reason in failure).
std::string httpGet(int port, const std::string& path, std::string& failure)
{
    failure.clear();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failure = "socket failed";
        return "";
    }
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failure = "no answer on port " + std::to_string(port);
    } else {
        // HTTP/1.0: the server closes the connection after its answer.
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            failure = "request not sent";
        }
        char buffer[65536];
        ssize_t n = 0;
        while (failure.empty() && (n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(n));
        }
        if (failure.empty() && n < 0) {
            failure = "answer cut short";
        }
    }
    close(fd);
    if (!failure.empty()) {
        return "";
    }
    const size_t bodyAt = answer.find("\r\n\r\n");
    const std::string status = answer.substr(0, answer.find("\r\n"));
    if (bodyAt == std::string::npos || status.find(" 200 ") == std::string::npos) {
        failure = "answer: " + status;
        return "";
    }
    return answer.substr(bodyAt + 4);
}

class MetricsThroughNodeExporter : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::exists(RecordBin)) << RecordBin << " was not built";
        const std::string exporter = jacktest::findProgram("prometheus-node-exporter");
        ASSERT_NE(exporter, "") << "prometheus-node-exporter is not installed (scripts/install-deps installs it)";
        m_Jack = std::make_unique<JackServer>(48000, 512, m_Tmp.path());
        if (!m_Jack->unavailable().empty()) {
            GTEST_SKIP() << "no JACK server to record from: " << m_Jack->unavailable();
        }
        ASSERT_EQ(mkdir(textfiles().c_str(), 0755), 0);
        startExporter(exporter);
    }

    void TearDown() override
    {
        m_Recorder.stop(0ms);
        m_Exporter.stop(5000ms);
        m_Jack.reset();
    }

    // The textfile collector alone where this version can leave the others
    // out; a port taken between freePort and the start costs another try.
    void startExporter(const std::string& exporter)
    {
        int status = -1;
        const std::string help =
            jacktest::runAndCapture({exporter, "--help"}, jacktest::environmentWith({}, {}), m_Tmp.path(), 30s, status);
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_Port = freePort();
            ASSERT_GT(m_Port, 0);
            std::vector<std::string> argv = {exporter, "--web.listen-address=127.0.0.1:" + std::to_string(m_Port),
                                             "--collector.textfile.directory=" + textfiles()};
            if (help.find("--collector.disable-defaults") != std::string::npos) {
                argv.push_back("--collector.disable-defaults");
                argv.push_back("--collector.textfile");
            }
            ASSERT_EQ(m_Exporter.start(argv, jacktest::environmentWith({}, {}), "", m_Tmp / "exporter.err"), "");
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            std::string failure;
            while (m_Exporter.running() && std::chrono::steady_clock::now() < deadline) {
                if (!httpGet(m_Port, "/metrics", failure).empty()) {
                    return;
                }
                std::this_thread::sleep_for(100ms);
            }
            m_Exporter.stop(5000ms);
        }
        FAIL() << "the node exporter did not answer:\n" << readFile(m_Tmp / "exporter.err");
    }

    std::string textfiles() const { return m_Tmp / "textfiles"; }
    std::string metricsFile() const { return textfiles() + "/record.prom"; }
    std::string dataDir() const { return m_Tmp / "data"; }

    Samples scrape()
    {
        std::string failure;
        const std::string body = httpGet(m_Port, "/metrics", failure);
        EXPECT_EQ(failure, "");
        return exposedSamples(body);
    }

    std::string diagnostics() const
    {
        return "\nstderr of record:\n" + readFile(m_Tmp / "record.err") + "\nnode exporter:\n" +
               readFile(m_Tmp / "exporter.err") + "\njackd:\n" + (m_Jack ? m_Jack->log() : std::string());
    }

    TempDir m_Tmp;
    std::unique_ptr<JackServer> m_Jack;
    Child m_Exporter;
    Child m_Recorder;
    int m_Port = -1;
};

// 75 s of the dummy driver's zeros: while recording the counts rise and the
// silent state shows within 70 s of audio; after the end the final
// counts are there; every scrape reads the file without error.
TEST_F(MetricsThroughNodeExporter, ScrapesTheFiguresDuringAndAfterASilentRecording)
{
    const uint64_t frames = 75 * 48000;
    std::vector<std::string> environment = m_Jack->clientEnvironment();
    environment.push_back("RECORD_METRICS=" + metricsFile());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(m_Recorder.start({RecordBin, "1.25", dataDir()}, environment, m_Tmp / "record.out", m_Tmp / "record.err"),
              "");

    std::vector<double> captured; // while recording, as scraped
    // When record_input_silent was first 1: seconds since the start, and
    // seconds of audio captured by then.
    double silentAfter = -1, silentAudio = -1;
    int scrapeErrors = 0;
    const auto giveUp = started + 240s;
    while (m_Recorder.running() && std::chrono::steady_clock::now() < giveUp) {
        const Samples s = scrape();
        if (s.count("record_recording") != 0) {
            scrapeErrors += s.count("node_textfile_scrape_error") && s.at("node_textfile_scrape_error") == "0" ? 0 : 1;
            if (s.at("record_recording") == "1") {
                captured.push_back(exposedValue(s, "record_frames_captured_total"));
            }
            if (s.at("record_input_silent") == "1" && silentAfter < 0) {
                silentAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                silentAudio = exposedValue(s, "record_frames_captured_total") / 48000;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    ASSERT_FALSE(m_Recorder.running()) << "record did not end within 240 s" << diagnostics();
    ASSERT_TRUE(WIFEXITED(m_Recorder.waitStatus()) && WEXITSTATUS(m_Recorder.waitStatus()) == 0)
        << m_Recorder.describeEnd() << diagnostics();
    SCOPED_TRACE(diagnostics());

    EXPECT_EQ(scrapeErrors, 0);
    ASSERT_GE(captured.size(), 10u) << "too few scrapes while recording";
    EXPECT_GT(captured.back(), captured.front()) << "the counts did not rise while recording";
    // Within 70 s of audio; a busy machine slows the dummy driver's clock
    // (by 10 % at times), and the wall clock's bound is a loose one.
    RecordProperty("silent_after_s", std::to_string(silentAfter));
    EXPECT_GT(silentAudio, 60.0) << "record_input_silent never turned 1, or too early";
    EXPECT_LE(silentAudio, 70.0);
    EXPECT_LE(silentAfter, 100.0);

    const Samples s = scrape();
    EXPECT_EQ(s.at("node_textfile_scrape_error"), "0");
    bool mtimeSeen = false;
    for (const auto& sample : s) {
        mtimeSeen |= sample.first.rfind("node_textfile_mtime_seconds{", 0) == 0 &&
                     sample.first.find("record.prom") != std::string::npos;
    }
    EXPECT_TRUE(mtimeSeen) << "the collector did not read record.prom";
    EXPECT_EQ(s.at("record_recording"), "0");
    EXPECT_EQ(s.at("record_build_info{version=\"1.0.0\"}"), "1");
    EXPECT_EQ(exposedValue(s, "record_frames_captured_total"), double(frames));
    EXPECT_EQ(exposedValue(s, "record_frames_written_total"), double(frames));
    EXPECT_EQ(exposedValue(s, "record_frames_lost_total{cause=\"ring_full\"}"), 0.0);
    EXPECT_EQ(s.at("record_input_silent"), "1");
    EXPECT_EQ(s.at("record_input_clipping"), "0");
    EXPECT_EQ(s.at("record_input_peak_dbfs{channel=\"left\"}"), "-Inf");
    EXPECT_EQ(s.at("record_input_peak_dbfs{channel=\"right\"}"), "-Inf");
    EXPECT_GT(exposedValue(s, "record_disk_free_seconds"), 0.0);
    // Known (how close it is, the tests with the simulated device's clock
    // tell; a busy machine's dummy driver keeps no steady time).
    EXPECT_GT(exposedValue(s, "record_data_file_first_frame_timestamp_seconds"), 0.0);
    EXPECT_GT(exposedValue(s, "record_run_start_timestamp_seconds"), 0.0);
    // Measured (the dummy driver's rate is whatever the machine's load
    // makes it).
    EXPECT_TRUE(std::isfinite(exposedValue(s, "record_sample_rate_error_ppm")));

    // Metrics alone: no report lines in the journal, no alert on stderr.
    const std::string comments = readFile(dataDir() + "/R00000/Log_comments");
    EXPECT_EQ(comments.find("file D000000"), std::string::npos) << comments;
    EXPECT_EQ(comments.find("input silent"), std::string::npos) << comments;
    EXPECT_EQ(readFile(m_Tmp / "record.err").find("input silent"), std::string::npos);
}

} // namespace

// The real record program through the real RtAudio library, on the two
// paths it takes on a board and on a desktop: RtAudio's ALSA backend (here
// through the ALSA "pulse" plugin) and its PulseAudio backend. Each test
// starts a private PulseAudio server with a null sink; what is played into
// the sink is what the recorder captures from the sink's monitor, so a
// frame-indexed pattern shows exactly which frames reach the data files.
#include "PulseHarness.h"
#include "TestSupport.h"

#include <dirent.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulsetest {

void PrintTo(Backend backend, std::ostream* os)
{
    *os << backendName(backend);
}

} // namespace pulsetest

namespace {

using namespace std::chrono_literals;
using jacktest::Child;
using pulsetest::Backend;
using pulsetest::PulseServer;
using testsupport::exists;
using testsupport::readFile;
using testsupport::TempDir;

const std::string RecordBin = RECORD_BIN;
const uint64_t BytesPerSecond = 48000 * 4;
const uint64_t LeadInFrames = 12000;

// Frame n of the pattern: left the low 16 bits of n, right bits 12 to 26 of
// n with the top bit set, so that no pattern frame is silence and every
// frame tells its own number.
void patternFrame(uint64_t n, uint16_t& left, uint16_t& right)
{
    left = static_cast<uint16_t>(n & 0xFFFF);
    right = static_cast<uint16_t>(0x8000 | ((n >> 12) & 0x7FFF));
}

// The number of a pattern frame, or -1 for any other frame.
int64_t frameNumber(uint16_t left, uint16_t right)
{
    const uint64_t n = (static_cast<uint64_t>((right & 0x7FFF) >> 4) << 16) | left;
    uint16_t l = 0, r = 0;
    patternFrame(n, l, r);
    return l == left && r == right ? static_cast<int64_t>(n) : -1;
}

void frameAt(const std::string& data, size_t frame, uint16_t& left, uint16_t& right)
{
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + frame * 4;
    left = static_cast<uint16_t>(p[0] | (p[1] << 8));
    right = static_cast<uint16_t>(p[2] | (p[3] << 8));
}

// A quarter of a second of silence, then the pattern's frames 0 .. frames-1.
// The silence takes the start of the playback stream, which the server may
// cut short, so that the pattern itself arrives whole.
void writePattern(const std::string& path, uint64_t frames)
{
    std::string data((LeadInFrames + frames) * 4, '\0');
    for (uint64_t n = 0; n < frames; ++n) {
        uint16_t left = 0, right = 0;
        patternFrame(n, left, right);
        char* p = &data[(LeadInFrames + n) * 4];
        p[0] = static_cast<char>(left & 0xFF);
        p[1] = static_cast<char>(left >> 8);
        p[2] = static_cast<char>(right & 0xFF);
        p[3] = static_cast<char>(right >> 8);
    }
    testsupport::writeFile(path, data);
}

// What a data file holds: silence, then the pattern from some frame on.
struct Reading {
    uint64_t silentFrames = 0;   // before the first non-silent frame
    int64_t firstNumber = -1;    // the pattern frame that follows, or -1
    uint64_t patternFrames = 0;  // consecutive pattern frames from there
    std::string fault;           // "" or where the data departs from that
};

Reading readPattern(const std::string& data)
{
    Reading r;
    if (data.size() % 4 != 0) {
        r.fault = "a partial frame at the end of " + std::to_string(data.size()) + " bytes";
        return r;
    }
    const size_t frames = data.size() / 4;
    size_t i = 0;
    uint16_t left = 0, right = 0;
    for (; i < frames; ++i) {
        frameAt(data, i, left, right);
        if (left != 0 || right != 0) {
            break;
        }
    }
    r.silentFrames = i;
    if (i == frames) {
        return r;
    }
    r.firstNumber = frameNumber(left, right);
    if (r.firstNumber < 0) {
        r.fault = "frame " + std::to_string(i) + " is no pattern frame";
        return r;
    }
    for (; i < frames; ++i) {
        frameAt(data, i, left, right);
        const int64_t expected = r.firstNumber + static_cast<int64_t>(r.patternFrames);
        if (frameNumber(left, right) != expected) {
            r.fault = "frame " + std::to_string(i) + " holds " + std::to_string(left) + "/" + std::to_string(right) +
                      " where pattern frame " + std::to_string(expected) + " belongs";
            return r;
        }
        ++r.patternFrames;
    }
    return r;
}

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

// The texts of a comments file's lines ("<24-character time>: <run>: <text>").
std::vector<std::string> commentTexts(const std::string& file, const std::string& runDir)
{
    std::vector<std::string> texts;
    std::istringstream in(readFile(file));
    std::string line;
    const std::string middle = ": " + runDir + ": ";
    while (std::getline(in, line)) {
        const bool wellFormed = line.size() >= 24 + middle.size() && line.compare(24, middle.size(), middle) == 0;
        EXPECT_TRUE(wellFormed) << file << ": line \"" << line << "\"";
        if (wellFormed) {
            texts.push_back(line.substr(24 + middle.size()));
        }
    }
    return texts;
}

std::string consoleText(const std::string& dataDir, const std::string& seconds, bool finished)
{
    return "\nRecording for " + seconds + " seconds\n ... writing log into " + dataDir + "\n" +
           (finished ? "That's All Folks\n" : "");
}

// One private server and the programs around it; everything is stopped by
// process id however the test ends.
class PulseTest : public ::testing::Test {
protected:
    void startServer(unsigned rate, unsigned channels)
    {
        ASSERT_TRUE(exists(RecordBin)) << RecordBin << " was not built";
        m_Server = std::make_unique<PulseServer>(rate, channels, m_Tmp.path());
        if (!m_Server->unavailable().empty()) {
            GTEST_SKIP() << "no PulseAudio server to record from: " << m_Server->unavailable();
        }
        RecordProperty("server_startup_ms", std::to_string(m_Server->startup().count()));
        ASSERT_EQ(m_Server->listen(m_Listener, listenerFile()), "");
    }

    void TearDown() override
    {
        m_Recorder.stop(0ms);
        m_Player.stop(0ms);
        m_Listener.stop(0ms);
        m_Server.reset();
    }

    std::string dataDir() const { return m_Tmp / "data"; }
    std::string dataFile() const { return dataDir() + "/R00000/D000000"; }
    std::string outFile() const { return m_Tmp / "record.out"; }
    std::string errFile() const { return m_Tmp / "record.err"; }
    std::string listenerFile() const { return m_Tmp / "monitor.raw"; }

    std::string diagnostics() const
    {
        return "\nstdout of record:\n" + readFile(outFile()) + "\nstderr of record:\n" + readFile(errFile()) +
               "\npulseaudio log:\n" + (m_Server ? m_Server->log() : std::string());
    }

    void startRecorder(Backend backend, const std::string& duration)
    {
        ASSERT_EQ(m_Recorder.start({RecordBin, duration, dataDir()}, m_Server->recorderEnvironment(backend),
                                   outFile(), errFile()),
                  "");
    }

    // Waits until the recorder has started its stream (its second console
    // line comes after startStream) and checks that it records from the
    // sink's monitor through the backend meant.
    void awaitRecording(Backend backend, const std::string& seconds)
    {
        const std::string started = consoleText(dataDir(), seconds, false);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (readFile(outFile()) != started && m_Recorder.running() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_EQ(readFile(outFile()), started) << m_Recorder.describeEnd() << diagnostics();
        int status = -1;
        const std::string outputs = m_Server->pactl({"list", "source-outputs"}, status);
        ASSERT_EQ(status, 0);
        // RtAudio names its PulseAudio stream "RtAudio"; the ALSA plugin
        // names its client after the program.
        const std::string client = backend == Backend::Pulse ? "application.name = \"RtAudio\""
                                                             : "application.name = \"ALSA plug-in [record]\"";
        EXPECT_NE(outputs.find(client), std::string::npos) << "no " << client << " among\n" << outputs;
    }

    // Plays the pattern and waits until the monitor carries it.
    void playPatternAndAwaitIt(uint64_t frames)
    {
        const std::string pattern = m_Tmp / "pattern.raw";
        writePattern(pattern, frames);
        ASSERT_EQ(m_Server->play(m_Player, pattern, 48000, 2), "");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string heard = readFile(listenerFile());
            const Reading r = readPattern(heard.substr(0, heard.size() - heard.size() % 4));
            if (r.patternFrames > 4800) {
                return;
            }
            ASSERT_TRUE(m_Player.running()) << "pacat ended: " << m_Player.describeEnd();
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "the pattern did not reach the sink's monitor within 60 s" << diagnostics();
    }

    // Waits for the recorder's end and checks its exit status.
    void awaitEnd(std::chrono::seconds limit, int status)
    {
        if (!m_Recorder.waitFor(limit)) {
            m_Recorder.stop(0ms);
            FAIL() << "record did not end within " << limit.count() << " s" << diagnostics();
        }
        ASSERT_TRUE(WIFEXITED(m_Recorder.waitStatus())) << m_Recorder.describeEnd() << diagnostics();
        ASSERT_EQ(WEXITSTATUS(m_Recorder.waitStatus()), status) << diagnostics();
    }

    // One closed run R00000 with one data file, guard file gone, both
    // comments files holding these texts.
    void expectOneClosedRun(const std::vector<std::string>& comments)
    {
        const std::string runDir = dataDir() + "/R00000";
        EXPECT_EQ(entriesOf(dataDir()), (std::set<std::string>{".Log_cur_run", "Log_comments", "R00000"}));
        EXPECT_EQ(entriesOf(runDir), (std::set<std::string>{".Log_cur_file", "Log_comments", "D000000"}));
        EXPECT_EQ(commentTexts(dataDir() + "/Log_comments", runDir), comments);
        EXPECT_EQ(commentTexts(runDir + "/Log_comments", runDir), comments);
    }

    TempDir m_Tmp;
    std::unique_ptr<PulseServer> m_Server;
    Child m_Listener;
    Child m_Player;
    Child m_Recorder;
};

class RealPulse : public PulseTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override { startServer(48000, 2); }
};

std::string backendName(const ::testing::TestParamInfo<Backend>& info)
{
    return pulsetest::backendName(info.param);
}

// The recorder runs before anything plays: silence, then the pattern from
// its frame 0 on, every frame in order to the end of the six seconds.
TEST_P(RealPulse, PatternComesBackWholeFromItsFirstFrame)
{
    startRecorder(GetParam(), "0.1");
    awaitRecording(GetParam(), "6");
    if (HasFatalFailure()) {
        return;
    }
    const std::string pattern = m_Tmp / "pattern.raw";
    writePattern(pattern, 10 * 48000);
    ASSERT_EQ(m_Server->play(m_Player, pattern, 48000, 2), "");
    awaitEnd(90s, 0);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "6", true));
    expectOneClosedRun({"init", "Start of recording", "close"});
    const std::string data = readFile(dataFile());
    EXPECT_EQ(data.size(), 6 * BytesPerSecond);
    const Reading r = readPattern(data);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.firstNumber, 0);
    EXPECT_GE(r.patternFrames, 48000u) << "less than a second of the pattern arrived in time";
}

// The pattern already plays when the recorder starts: its very first stored
// frame is a captured pattern frame. A block that the library handed over
// before reading anything would show as silence ahead of it.
TEST_P(RealPulse, StoresNothingBeforeTheFirstCapturedFrame)
{
    playPatternAndAwaitIt(20 * 48000);
    if (HasFatalFailure()) {
        return;
    }
    startRecorder(GetParam(), "0.05");
    awaitEnd(90s, 0);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "3", true));
    expectOneClosedRun({"init", "Start of recording", "close"});
    const std::string data = readFile(dataFile());
    EXPECT_EQ(data.size(), 3 * BytesPerSecond);
    const Reading r = readPattern(data);
    EXPECT_EQ(r.silentFrames, 0u) << "the data begins with frames that were never captured";
    EXPECT_GT(r.firstNumber, 0);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.patternFrames, 3 * 48000u);
}

// SIGTERM a few seconds into a one-minute recording: everything captured
// up to then is on disk, continuous, and the log closes.
TEST_P(RealPulse, SigtermKeepsEverythingCaptured)
{
    playPatternAndAwaitIt(90 * 48000);
    if (HasFatalFailure()) {
        return;
    }
    startRecorder(GetParam(), "1");
    awaitRecording(GetParam(), "60");
    if (HasFatalFailure()) {
        return;
    }
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(m_Recorder.running()) << m_Recorder.describeEnd() << diagnostics();
    m_Recorder.signal(SIGTERM);
    awaitEnd(60s, 0);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "60", true));
    expectOneClosedRun({"init", "Start of recording", "stopped by signal SIGTERM", "close"});
    const std::string data = readFile(dataFile());
    EXPECT_GE(data.size(), 2 * BytesPerSecond) << "less than two seconds kept of about three recorded";
    EXPECT_LT(data.size(), 60 * BytesPerSecond);
    const Reading r = readPattern(data);
    EXPECT_EQ(r.silentFrames, 0u);
    EXPECT_EQ(r.fault, "");
    EXPECT_EQ(r.patternFrames * 4, data.size());
}

// The server goes away mid-run: the library only warns and goes on handing
// over its last block; the recorder ends the run with status 1, says why on
// the console and in the journal, and keeps what it captured before.
TEST_P(RealPulse, ServerThatGoesAwayEndsTheRunWithStatus1)
{
    playPatternAndAwaitIt(90 * 48000);
    if (HasFatalFailure()) {
        return;
    }
    startRecorder(GetParam(), "1");
    awaitRecording(GetParam(), "60");
    if (HasFatalFailure()) {
        return;
    }
    std::this_thread::sleep_for(2s);
    m_Server->stop();
    awaitEnd(60s, 1);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    const std::string out = readFile(outFile());
    const std::string started = consoleText(dataDir(), "60", false);
    ASSERT_EQ(out.compare(0, started.size(), started), 0) << out;
    const std::string message = out.substr(started.size());
    ASSERT_GE(message.size(), 4u) << out;
    EXPECT_EQ(message.front(), '\n');
    EXPECT_EQ(message.substr(message.size() - 2), "\n\n");
    const std::string text = message.substr(1, message.size() - 3);
    EXPECT_NE(text.find("callbackEvent: audio read error"), std::string::npos) << text;
    expectOneClosedRun({"init", "Start of recording", "audio library error: " + text, "close"});
    const std::string data = readFile(dataFile());
    EXPECT_GE(data.size(), 1 * BytesPerSecond);
    EXPECT_LT(data.size(), 10 * BytesPerSecond) << "blocks handed over after the server went away were stored";
    const Reading r = readPattern(data);
    EXPECT_EQ(r.silentFrames, 0u);
    EXPECT_EQ(r.fault, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, RealPulse, ::testing::Values(Backend::Alsa, Backend::Pulse), backendName);

// A sink that runs at 44100 Hz or has one channel. Where the recorder
// records, the server has converted its stream to 48000 Hz and two
// channels, so what is stored is true 48 kHz stereo: a 1 kHz tone played in
// comes back as 1 kHz at 48000 Hz (stored at 44100 Hz it would read as
// 919 Hz), the same on both channels. RtAudio's PulseAudio backend refuses
// two channels from a one-channel source: nothing is stored then.
struct SinkFormat {
    Backend backend;
    unsigned rate;
    unsigned channels;
    const char* refusal; // the recorder's console message, or nullptr
};

void PrintTo(const SinkFormat& f, std::ostream* os)
{
    *os << pulsetest::backendName(f.backend) << ", " << f.rate << " Hz, " << f.channels << " channel(s)";
}

class OtherSinkFormats : public PulseTest, public ::testing::WithParamInterface<SinkFormat> {};

TEST_P(OtherSinkFormats, NothingStoredUnderAFalseRateOrLayout)
{
    const SinkFormat f = GetParam();
    startServer(f.rate, f.channels);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    // Ten seconds of a 1000 Hz tone at the sink's own rate and layout.
    const std::string tone = m_Tmp / "tone.raw";
    std::string data;
    for (unsigned i = 0; i < 10 * f.rate; ++i) {
        const auto sample = static_cast<int16_t>(std::lround(8000.0 * std::sin(2.0 * M_PI * 1000.0 * i / f.rate)));
        for (unsigned c = 0; c < f.channels; ++c) {
            data.push_back(static_cast<char>(sample & 0xFF));
            data.push_back(static_cast<char>((sample >> 8) & 0xFF));
        }
    }
    testsupport::writeFile(tone, data);
    ASSERT_EQ(m_Server->play(m_Player, tone, f.rate, f.channels), "");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (readFile(listenerFile()).find_first_not_of('\0') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);

    startRecorder(f.backend, "0.05");
    awaitEnd(90s, f.refusal != nullptr ? 1 : 0);
    if (HasFatalFailure()) {
        return;
    }
    SCOPED_TRACE(diagnostics());
    expectOneClosedRun({"init", "Start of recording", "close"});
    if (f.refusal != nullptr) {
        EXPECT_EQ(readFile(outFile()), "\n" + std::string(f.refusal) + "\n\n");
        EXPECT_EQ(readFile(dataFile()), "");
        return;
    }
    EXPECT_EQ(readFile(outFile()), consoleText(dataDir(), "3", true));
    const std::string stored = readFile(dataFile());
    ASSERT_EQ(stored.size(), 3 * BytesPerSecond);
    uint64_t unequal = 0, rises = 0;
    int16_t previous = 0;
    for (size_t i = 0; i < stored.size() / 4; ++i) {
        uint16_t left = 0, right = 0;
        frameAt(stored, i, left, right);
        unequal += left != right;
        const auto sample = static_cast<int16_t>(left);
        rises += i != 0 && previous < 0 && sample >= 0;
        previous = sample;
    }
    EXPECT_EQ(unequal, 0u) << "the channels differ";
    // 3000 rises through zero in three seconds of 1 kHz; 2756 at 919 Hz.
    EXPECT_NEAR(static_cast<double>(rises), 3000.0, 15.0);
}

INSTANTIATE_TEST_SUITE_P(Sinks, OtherSinkFormats,
                         ::testing::Values(SinkFormat{Backend::Alsa, 44100, 2, nullptr},
                                           SinkFormat{Backend::Pulse, 44100, 2, nullptr},
                                           SinkFormat{Backend::Alsa, 48000, 1, nullptr},
                                           SinkFormat{Backend::Pulse, 48000, 1,
                                                      "PulseAudio: unsupported number of input channels."}),
                         [](const ::testing::TestParamInfo<SinkFormat>& info) {
                             return std::string(pulsetest::backendName(info.param.backend)) + "_" +
                                    std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.channels) +
                                    "ch";
                         });

} // namespace

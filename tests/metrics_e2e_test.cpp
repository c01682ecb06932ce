// End-to-end tests of the metrics file (RECORD_METRICS) against the
// simulated device: refused paths, the figures at the end of a run checked
// against the signal the device delivered, the file kept up to date while
// the recorder runs, and metrics without the journal's report lines.
#include "E2eSupport.h"
#include "Exposition.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef RECORD_SIM_BIN
#error "RECORD_SIM_BIN must name the recorder built against the simulated device"
#endif

namespace {

using testsupport::exposedSamples;
using testsupport::exposedValue;
using testsupport::TempDir;
using Env = std::map<std::string, std::string>;
using Samples = std::map<std::string, std::string>;
using namespace std::chrono_literals;

const uint64_t Rate = 48000;
const auto RunTimeout = 300s;

int64_t systemNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double dbfs(double amplitude)
{
    return 20 * std::log10(amplitude / 32768);
}

class MetricsRun : public ::testing::Test {
protected:
    TempDir scratch;
    TempDir disk;
    TempDir textfiles; // the collector's directory
    const std::string data = disk / "data";
    const std::string run = data + "/R00000";
    const std::string metrics = textfiles / "record.prom";
    const std::string simReport = scratch / "sim-report";

    Env withMetrics(Env env) const
    {
        env.emplace("RECORD_METRICS", metrics);
        env.emplace("SIM_DEVICE_REPORT", simReport);
        return env;
    }

    e2e::Outcome record(const std::string& duration, const Env& env)
    {
        return e2e::run({RECORD_SIM_BIN, duration, data}, withMetrics(env), scratch.path(), RunTimeout);
    }

    Samples samples() const { return exposedSamples(testsupport::readFile(metrics)); }

    // The comment texts, the same in both comments files.
    std::vector<std::string> texts()
    {
        std::string bad;
        const auto outer = e2e::commentTexts(data + "/Log_comments", run, bad);
        EXPECT_EQ(bad, "");
        EXPECT_EQ(e2e::commentTexts(run + "/Log_comments", run, bad), outer);
        return outer;
    }

    // The device's CLOCK_REALTIME reading when frame 0 arrived.
    int64_t deviceStartNs() { return e2e::deviceStartNs(simReport); }
};

TEST_F(MetricsRun, ABadPathIsRefusedBeforeAnythingIsTouched)
{
    const std::string File = "give the path of a file whose name ends in .prom";
    const struct {
        std::string value;
        std::string accepted;
    } cases[] = {
        {textfiles.path(), "is a directory: " + File},
        {textfiles / "missing/record.prom", "its directory does not exist: give the path of a file in an existing "
                                            "directory"},
        {textfiles / "record.txt", File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const e2e::Outcome o =
            e2e::run({RECORD_SIM_BIN, "0.01", data}, {{"RECORD_METRICS", c.value}}, scratch.path(), RunTimeout);
        EXPECT_EQ(o.describe(), "exit status 1");
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "record: bad RECORD_METRICS='" + c.value + "': " + c.accepted + "\n");
        EXPECT_FALSE(testsupport::exists(data));
        EXPECT_EQ(e2e::listDir(textfiles.path()), std::vector<std::string>{});
    }
}

// At full speed, without RECORD_REPORT: the final figures match the signal,
// and neither the journal nor standard error carries a report line or an
// alert (the silent and clipping states are in the metrics).
struct FinalCase {
    const char* name;
    std::string duration;
    Env env;
    double peakDbfs; // both channels
    double rmsDbfs;
    uint64_t clippedSamples; // per channel
    bool silent;
    bool clipping;
};

void PrintTo(const FinalCase& c, std::ostream* os)
{
    *os << c.name;
}

class FinalFigures : public MetricsRun, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(FinalFigures, MatchTheSignalWithNoJournalLines)
{
    const FinalCase& c = GetParam();
    Env env = c.env;
    env.emplace("SIM_DEVICE_SPEED", "max");
    const int64_t before = systemNowNs();
    const e2e::Outcome o = record(c.duration, env);
    const int64_t after = systemNowNs();
    EXPECT_EQ(o.describe(), "exit status 0");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(texts(), (std::vector<std::string>{"init", "Start of recording", "settings RECORD_METRICS=" + metrics,
                                                 "close"}))
        << "the settings line, and no report lines";
    EXPECT_EQ(e2e::listDir(textfiles.path()), std::vector<std::string>{"record.prom"});

    const Samples s = samples();
    const uint64_t frames = static_cast<uint64_t>(std::stod(c.duration) * 60 * Rate);
    EXPECT_EQ(s.at("record_build_info{version=\"1.0.0\"}"), "1");
    EXPECT_EQ(s.at("record_recording"), "0");
    EXPECT_EQ(s.at("record_frames_captured_total"), std::to_string(frames));
    EXPECT_EQ(s.at("record_frames_written_total"), std::to_string(frames));
    EXPECT_EQ(s.at("record_frames_lost_total{cause=\"ring_full\"}"), "0");
    EXPECT_EQ(s.at("record_input_overflow_blocks_total"), "0");
    EXPECT_EQ(s.at("record_run_number"), "0");
    EXPECT_EQ(s.at("record_data_file_number"), "0");
    for (const char* channel : {"{channel=\"left\"}", "{channel=\"right\"}"}) {
        SCOPED_TRACE(channel);
        const std::string peak = s.at(std::string("record_input_peak_dbfs") + channel);
        const std::string rms = s.at(std::string("record_input_rms_dbfs") + channel);
        if (std::isinf(c.peakDbfs)) {
            EXPECT_EQ(peak, "-Inf");
            EXPECT_EQ(rms, "-Inf");
        } else {
            EXPECT_NEAR(std::stod(peak), c.peakDbfs, 0.01);
            EXPECT_NEAR(std::stod(rms), c.rmsDbfs, 0.01);
        }
        EXPECT_EQ(s.at(std::string("record_input_clipped_samples_total") + channel), std::to_string(c.clippedSamples));
    }
    EXPECT_EQ(s.at("record_input_silent"), c.silent ? "1" : "0");
    EXPECT_EQ(s.at("record_input_clipping"), c.clipping ? "1" : "0");
    EXPECT_GT(exposedValue(s, "record_disk_free_seconds"), 0.0);
    const double start = exposedValue(s, "record_run_start_timestamp_seconds");
    EXPECT_GE(start, std::floor(before / 1e9));
    EXPECT_LE(start, after / 1e9);
    EXPECT_GT(exposedValue(s, "record_data_file_first_frame_timestamp_seconds"), 0.0);
    // Too short at full speed for a rate the report trusts.
    EXPECT_TRUE(s.count("record_sample_rate_error_ppm"));
    const std::string synchronized = s.at("record_clock_synchronized");
    EXPECT_TRUE(synchronized == "0" || synchronized == "1") << synchronized;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, FinalFigures,
    ::testing::Values(FinalCase{"sineHalfScale", "0.5", {{"SIM_DEVICE_SIGNAL", "sine:16384:1000"}}, dbfs(16384),
                                dbfs(16384 / std::sqrt(2.0)), 0, false, false},
                      FinalCase{"dead", "1.2", {{"SIM_DEVICE_SIGNAL", "silence"}}, -HUGE_VAL, -HUGE_VAL, 0, true,
                                false},
                      // Every sample at full scale: 32767 or -32768.
                      FinalCase{"square", "0.6", {{"SIM_DEVICE_SIGNAL", "square"}}, 0.0, dbfs(32767.5), 1728000,
                                false, true}),
    [](const ::testing::TestParamInfo<FinalCase>& c) { return std::string(c.param.name); });

// With the journal's report too, at full speed with a full ring and a device
// that flags overflows: both outputs, and the metrics' counts are the
// journal's.
TEST_F(MetricsRun, LossesAreCountedAsTheJournalTellsThem)
{
    const uint64_t captured = 12 * 60 * Rate;
    const e2e::Outcome o = record(
        "12", {{"RECORD_REPORT", "1"}, {"SIM_DEVICE_SPEED", "max"}, {"SIM_DEVICE_OVERFLOW_EVERY", "1000"}});
    EXPECT_EQ(o.describe(), "exit status 0");
    const auto all = texts();
    int count = 0;
    const uint64_t dropped = e2e::sumCounts(all, "dropped ", " frames: ring buffer full", count);
    const uint64_t overflows = e2e::sumCounts(all, "input overflow reported by the audio device in ", " blocks", count) +
                               e2e::sumCounts(all, "input overflow reported by the audio device in ", " block", count);
    int fileLines = 0;
    for (const std::string& text : all) {
        fileLines += text.rfind("file D", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(fileLines, 2) << ::testing::PrintToString(all);

    const Samples s = samples();
    EXPECT_EQ(s.at("record_recording"), "0");
    EXPECT_EQ(s.at("record_frames_lost_total{cause=\"ring_full\"}"), std::to_string(dropped));
    // Frames dropped for a full ring are not also taken for overwritten ones.
    EXPECT_EQ(s.at("record_frames_lost_total{cause=\"overwritten\"}"), "0");
    EXPECT_EQ(s.at("record_input_overflow_blocks_total"), std::to_string(overflows));
    EXPECT_GT(overflows, 0u);
    EXPECT_EQ(exposedValue(s, "record_frames_captured_total"), double(captured));
    EXPECT_EQ(exposedValue(s, "record_frames_written_total") + double(dropped), double(captured));
    EXPECT_EQ(s.at("record_data_file_number"), "1");
    if (std::getenv("TEST_RECORD_EMULATOR") == nullptr) {
        EXPECT_GT(dropped, 0u) << "the ring did not run full: nothing to account for";
    }
}

// A run that ends on a full disk (status 1, no final report) still leaves a
// file that says it ended, with the frames it wrote.
TEST_F(MetricsRun, AFullDiskEndsTheRunInTheFileToo)
{
    const std::string small = disk / "small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const testsupport::ScopedTmpfs tmpfs(small, 20 * 1024 * 1024);
    if (!tmpfs.refused().empty()) {
        GTEST_SKIP() << "no small file system to fill: " << tmpfs.refused();
    }
    const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "5", small + "/data"},
                                    withMetrics({{"SIM_DEVICE_SPEED", "20"}, {"RECORD_SYNC_SECONDS", "1"}}),
                                    scratch.path(), RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 1");
    const Samples s = samples();
    EXPECT_EQ(s.at("record_recording"), "0");
    const double written = exposedValue(s, "record_frames_written_total");
    EXPECT_GT(written, 0.0);
    EXPECT_LE(written * 4, 20.0 * 1024 * 1024);
    EXPECT_LT(exposedValue(s, "record_disk_free_seconds"), 1.0);
}

// In real time, against a device whose clock runs 1000 ppm fast (24 s give
// the rate to a few tens of ppm on a busy machine): the file is
// there within a second or two of the start and replaced at least every
// 10 s while the recorder runs, with the counts rising; at the end it holds
// the run's final figures.
TEST_F(MetricsRun, IsKeptUpToDateWhileRecording)
{
    const uint64_t frames = 24 * Rate; // 0.4 minutes
    e2e::Child child(scratch.path());
    const auto started = std::chrono::steady_clock::now();
    child.start({RECORD_SIM_BIN, "0.4", data}, withMetrics({{"SIM_DEVICE_PPM", "1000"}}));
    struct Seen {
        std::chrono::steady_clock::time_point at;
        double captured;
    };
    std::vector<Seen> changes;
    // Until the file written at the end says so.
    const auto giveUp = started + RunTimeout;
    for (Samples s; std::chrono::steady_clock::now() < giveUp; s = samples()) {
        if (s.count("record_recording") && s.at("record_recording") == "0") {
            break;
        }
        if (s.count("record_recording") && s.at("record_recording") == "1") {
            const double captured = exposedValue(s, "record_frames_captured_total");
            if (changes.empty() || captured != changes.back().captured) {
                changes.push_back({std::chrono::steady_clock::now(), captured});
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    const e2e::Outcome o = child.finish(RunTimeout);
    EXPECT_EQ(o.describe(), "exit status 0");
    ASSERT_GE(changes.size(), 3u) << "the file was not replaced while the recorder ran";
    EXPECT_EQ(changes.front().captured, 0.0) << "the first file comes before any audio";
    for (size_t i = 1; i < changes.size(); ++i) {
        EXPECT_GT(changes[i].captured, changes[i - 1].captured);
        EXPECT_LE(changes[i].at - changes[i - 1].at, 10s) << "change " << i;
    }

    const Samples s = samples();
    EXPECT_EQ(s.at("record_recording"), "0");
    EXPECT_EQ(exposedValue(s, "record_frames_captured_total"), double(frames));
    EXPECT_EQ(exposedValue(s, "record_frames_written_total"), double(frames));
    EXPECT_EQ(testsupport::readFile(run + "/D000000").size(), frames * 4);
    const double first = exposedValue(s, "record_data_file_first_frame_timestamp_seconds");
    EXPECT_NEAR(e2e::msOffSchedule(std::llround(first * 1e9), deviceStartNs(), e2e::deviceClockMovedNs(simReport)),
                0.0, 20.0)
        << "ms off the device's start";
    EXPECT_NEAR(exposedValue(s, "record_sample_rate_error_ppm"), 1000.0, 50.0);
    EXPECT_LE(exposedValue(s, "record_run_start_timestamp_seconds"), first);
}

// The file as Prometheus' own tool reads it: promtool's linter passes the
// file a run leaves (-Inf levels of a silent input, the NaN rate of a short
// run among them), which is what the node exporter hands on to Prometheus.
TEST_F(MetricsRun, PassesPromtoolsCheck)
{
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "promtool not found (Debian's prometheus package has it; scripts/install-deps installs it)";
    }
    const e2e::Outcome o = record("0.1", {{"SIM_DEVICE_SPEED", "max"}, {"SIM_DEVICE_SIGNAL", "silence"}});
    ASSERT_EQ(o.describe(), "exit status 0");
    const std::string said = scratch / "promtool";
    const int status = std::system(("promtool check metrics <'" + metrics + "' >'" + said + "' 2>&1").c_str());
    EXPECT_EQ(status, 0) << testsupport::readFile(said) << "in:\n" << testsupport::readFile(metrics);
}

} // namespace

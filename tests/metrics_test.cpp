// The metrics file: the exposition text as Prometheus' text format reads it
// (names, types, values, escaping), and the file replaced whole.
#include "Metrics.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::TempDir;

// Checks the text functions against literal expected strings, and the file writer against real
// files in a temporary directory. One filled-in set of figures feeds both tests of the whole text:
// one walks it line by line for structure, the other looks up exact samples, so a figure changed
// there needs its expected line changed too. The writer's tests share a fixture path and provoke
// failures by occupying the temporary name beside it.
const double Inf = std::numeric_limits<double>::infinity();

TEST(MetricValueText, IsWhatTheFormatReadsBack)
{
    // The text must be exact, not just close: negative zero loses its sign, 2^64 is written out
    // without an exponent while 1e-7 keeps one, and the 17-digit -3.0102999566398121 comes out
    // with 16 digits because those already read back as the same double.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-3.0102999566398121, "-3.010299956639812"},
        {12.5, "12.5"},
        {1765792605.123, "1765792605.123"},
        {18446744073709551616.0, "18446744073709551616"},
        {1e-7, "1e-07"},
        {Inf, "+Inf"},
        {-Inf, "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MetricValueText(c.value), c.text) << c.value;
        // NaN compares unequal even to itself, so only finite values go through the round trip.
        // The comparison is exact; -0.0 still passes because it equals the 0 read back.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(MetricValueText(c.value).c_str(), nullptr), c.value);
        }
    }
}

TEST(LabelValueText, EscapesBackslashQuoteAndLineFeed)
{
    EXPECT_EQ(LabelValueText("1.0.0"), "1.0.0");
    // Seven characters go in and ten come out: the backslash, the quote and the line feed each
    // become two, the last a backslash and the letter n.
    EXPECT_EQ(LabelValueText("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
    EXPECT_EQ(LabelValueText(""), "");
}

// A sample line: name, labels as written, value.
struct Sample {
    std::string name;
    std::string labels;
    std::string value;
};

// Figures that could be mixed up differ (run 3 and data file 7, captured and written, left and
// right), so a swap shows up in CarriesTheFigures. The label values must stay free of spaces,
// because the structure test splits lines at whitespace.
MetricsFigures someFigures()
{
    MetricsFigures f;
    f.version = "1.0.0";
    f.recording = true;
    f.run = 3;
    f.dataFile = 7;
    f.runStartUtcNs = 1765792605123456789;
    // Expected as 1765796205.999: the nanoseconds are cut to milliseconds, where rounding would
    // give 1765796206.
    f.dataFileFirstFrameUtcNs = 1765796205999999999;
    f.framesCaptured = 5000000000; // past 2^32
    f.framesWritten = 4999000000;
    f.framesLost[LossIndex(LossKind::RingFull)] = 12;
    f.framesLost[LossIndex(LossKind::Overwritten)] = 4032;
    f.overflowBlocks = 2;
    f.peakDbfs[0] = -Inf; // a dead left channel
    f.peakDbfs[1] = -1.5;
    f.rmsDbfs[0] = -Inf;
    f.rmsDbfs[1] = -20.25;
    f.clippedSamples[0] = 0;
    f.clippedSamples[1] = 9;
    f.silent = false;
    f.clipping = true;
    f.diskFreeSeconds = 86400;
    f.rateErrorPpm = std::nan("");
    f.clockSynchronized = true;
    return f;
}

// Every line is a HELP line, a TYPE line or a sample of the metric that
// those two opened; names carry the one prefix, counters end in _total, and
// samples carry no timestamp.
TEST(MetricsText, IsWellFormedTextExposition)
{
    const std::string text = MetricsText(someFigures());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line, help, type, kind;
    // Names announced by a HELP line, and names that had at least one sample; the two sets must
    // match at the end.
    std::set<std::string> families, sampled;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        std::istringstream words(line);
        std::string first, name;
        words >> first;
        if (first == "#") {
            std::string keyword;
            words >> keyword >> name;
            EXPECT_EQ(name.rfind("record_", 0), 0u);
            if (keyword == "HELP") {
                EXPECT_TRUE(families.insert(name).second) << "a second HELP for " << name;
                help = name;
                // The literal counts both spaces around the name, so a line longer than this has
                // at least one character of help text.
                EXPECT_GT(line.size(), std::string("# HELP  ").size() + name.size());
            } else {
                ASSERT_EQ(keyword, "TYPE");
                EXPECT_EQ(name, help) << "TYPE must follow its HELP";
                type = name;
                words >> kind;
                EXPECT_TRUE(kind == "counter" || kind == "gauge") << kind;
                // The size check keeps the subtraction from wrapping below zero and demands a name
                // in front of the six-character suffix.
                const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
                EXPECT_EQ(total, kind == "counter") << name;
            }
            continue;
        }
        // Without labels, find gives npos and substr then takes the whole word as the name.
        const size_t brace = first.find('{');
        name = first.substr(0, brace);
        // type still holds the name from the last TYPE line, so samples of one metric must
        // directly follow their own header.
        EXPECT_EQ(name, type) << "a sample outside its metric";
        sampled.insert(name);
        if (brace != std::string::npos) {
            EXPECT_EQ(first.back(), '}');
        }
        std::string value, more;
        words >> value;
        EXPECT_FALSE(value.empty());
        EXPECT_FALSE(words >> more) << "a timestamp or other text after the value";
    }
    EXPECT_EQ(sampled, families) << "a metric without samples";
}

TEST(MetricsText, CarriesTheFigures)
{
    const std::string text = MetricsText(someFigures());
    for (const char* sample : {
             "record_build_info{version=\"1.0.0\"} 1",
             "record_recording 1",
             "record_run_start_timestamp_seconds 1765792605.123",
             "record_run_number 3",
             "record_data_file_number 7",
             "record_data_file_first_frame_timestamp_seconds 1765796205.999",
             "record_frames_captured_total 5000000000",
             "record_frames_written_total 4999000000",
             "record_frames_lost_total{cause=\"ring_full\"} 12",
             "record_frames_lost_total{cause=\"overwritten\"} 4032",
             "record_input_overflow_blocks_total 2",
             "record_input_peak_dbfs{channel=\"left\"} -Inf",
             "record_input_peak_dbfs{channel=\"right\"} -1.5",
             "record_input_rms_dbfs{channel=\"left\"} -Inf",
             "record_input_rms_dbfs{channel=\"right\"} -20.25",
             "record_input_clipped_samples_total{channel=\"left\"} 0",
             "record_input_clipped_samples_total{channel=\"right\"} 9",
             "record_input_silent 0",
             "record_input_clipping 1",
             "record_disk_free_seconds 86400",
             "record_sample_rate_error_ppm NaN",
             "record_clock_synchronized 1",
         }) {
        // The line feeds on both sides force a whole-line match: "record_run_number 3" would not
        // be satisfied by "record_run_number 30".
        EXPECT_NE(text.find(std::string("\n") + sample + "\n"), std::string::npos) << sample << " not in\n" << text;
    }
    MetricsFigures f = someFigures();
    // The version ends in a backslash, which unescaped would swallow the label's closing quote.
    f.version = "odd\"version\\";
    EXPECT_NE(MetricsText(f).find("\nrecord_build_info{version=\"odd\\\"version\\\\\"} 1\n"), std::string::npos);
}

class MetricsFileTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it must stay declared after it.
    const std::string path = dir / "record.prom";
};

// Each write replaces the file by a rename: a reader that opened the old
// one still reads all of the old text, and no temporary file stays.
TEST_F(MetricsFileTest, IsReplacedWhole)
{
    MetricsFile file(path);
    EXPECT_EQ(file.Write("first 1\n"), "");
    EXPECT_EQ(readFile(path), "first 1\n");
    // This descriptor stays on the old file across the second write; had the writer rewritten the
    // file in place, the read below would return x's.
    const int old = open(path.c_str(), O_RDONLY);
    ASSERT_GE(old, 0);
    const std::string second(100000, 'x');
    EXPECT_EQ(file.Write(second), "");
    char buffer[64] = {};
    // "first 1" and its line feed are 8 bytes; the zeroed buffer ends the string after them.
    EXPECT_EQ(read(old, buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer), "first 1\n");
    close(old);
    EXPECT_EQ(readFile(path), second);
    EXPECT_FALSE(testsupport::exists(path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // 0044 is read permission for group and others; both bits must be set.
    EXPECT_EQ(st.st_mode & 0044, 0044u) << "the collector runs as another user and must read it";
}

// A failed write leaves the last good file alone, is told on stderr once,
// and again only after a write succeeded in between.
TEST_F(MetricsFileTest, FailureKeepsTheLastFileAndIsToldOnce)
{
    MetricsFile file(path);
    ASSERT_EQ(file.Write("good 1\n"), "");
    // A directory of that name stops the file from being opened for writing even when the tests
    // run as root, which permission bits would not.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0); // the temporary file cannot be made
    ::testing::internal::CaptureStderr();
    const std::string failure = file.Write("bad 1\n");
    // Its message must not appear: the captured text has to equal the first failure's single line.
    file.Write("bad 2\n");
    std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(failure.find(path + ".tmp"), std::string::npos) << failure;
    EXPECT_EQ(told, "record: metrics not written: " + failure + "\n");
    EXPECT_EQ(readFile(path), "good 1\n");

    ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
    // This success is what makes the next failure be told again.
    EXPECT_EQ(file.Write("good 2\n"), "");
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    file.Write("bad 3\n");
    told = ::testing::internal::GetCapturedStderr();
    // The same obstacle gives the same reason, so the text from the first failure serves here too.
    EXPECT_EQ(told, "record: metrics not written: " + failure + "\n");
    EXPECT_EQ(readFile(path), "good 2\n");
}

} // namespace

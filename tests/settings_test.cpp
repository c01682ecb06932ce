// The RECORD_* variables: every accepted value, and every kind of bad one
// refused with a line that names the variable.
#include "Settings.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Takes the place of the process's environment. Each test that reads settings assigns the whole
// map first, so nothing carries over from the test before.
std::map<std::string, std::string> environment;

// Answers as getenv does: nullptr for a variable that is not set, an empty string for one set to
// nothing. The pointer leads into the map and is valid only until environment is next assigned.
const char* lookUp(const char* name)
{
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
}

// A set of variables and the settings they must give. The priority has a default so that the cases
// about other variables can leave it out; a case with an empty env states the defaults of them
// all.
struct GoodCase {
    std::map<std::string, std::string> env;
    uint32_t syncSeconds;
    bool takeStaleGuard;
    bool report;
    int realtimePriority = 0;
};

class GoodSettings : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettings, AreRead)
{
    environment = GetParam().env;
    Settings s;
    // The returned text is the error line, so an empty one means success.
    EXPECT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_EQ(s.syncSeconds, GetParam().syncSeconds);
    EXPECT_EQ(s.takeStaleGuard, GetParam().takeStaleGuard);
    EXPECT_EQ(s.report, GetParam().report);
    EXPECT_EQ(s.realtimePriority, GetParam().realtimePriority);
}

// The numeric cases include both ends of a range: 1 and 600 seconds, priority 1 and 99. "010" must
// give 10, read as decimal; taken as octal it would be 8. An empty value counts as not set and
// gives the default, not an error.
INSTANTIATE_TEST_SUITE_P(
    Values, GoodSettings,
    ::testing::Values(GoodCase{{}, 0, false, false},
                      GoodCase{{{"RECORD_SYNC_SECONDS", "1"}}, 1, false, false},
                      GoodCase{{{"RECORD_SYNC_SECONDS", "600"}}, 600, false, false},
                      GoodCase{{{"RECORD_SYNC_SECONDS", "010"}}, 10, false, false},
                      GoodCase{{{"RECORD_SYNC_SECONDS", ""}}, 0, false, false},
                      GoodCase{{{"RECORD_STALE_GUARD", "take"}}, 0, true, false},
                      GoodCase{{{"RECORD_STALE_GUARD", "refuse"}}, 0, false, false},
                      GoodCase{{{"RECORD_REPORT", "1"}}, 0, false, true},
                      GoodCase{{{"RECORD_REPORT", "0"}}, 0, false, false},
                      GoodCase{{{"RECORD_SYNC_SECONDS", "10"}, {"RECORD_STALE_GUARD", "take"}, {"RECORD_REPORT", "1"}},
                               10, true, true},
                      // Variables the recorder does not know are no concern of its.
                      GoodCase{{{"RECORD_REALTIME_PRIORITY", "1"}}, 0, false, false, 1},
                      GoodCase{{{"RECORD_REALTIME_PRIORITY", "99"}}, 0, false, false, 99},
                      GoodCase{{{"RECORD_REALTIME_PRIORITY", ""}}, 0, false, false, 0},
                      GoodCase{{{"RECORD_SOMETHING", "x"}}, 0, false, false}));

// One variable with a value to refuse, and the end of the message, which tells the user what would
// be accepted.
struct BadCase {
    std::string name;
    std::string value;
    std::string accepted;
};

class BadSettings : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, AreRefusedWithOneLineNamingTheVariable)
{
    const BadCase& c = GetParam();
    // A good variable stands beside the bad one and must not change the message. In the
    // RECORD_REPORT cases the key occurs twice in this list; the test needs the bad value, which
    // stands first, to be the one kept.
    environment = {{c.name, c.value}, {"RECORD_REPORT", "1"}};
    Settings s;
    // 77 differs from the default of 0, so both a reset and a partly applied setting would show.
    s.syncSeconds = 77;
    const std::string line = ReadSettings(s, lookUp);
    EXPECT_EQ(line, "record: bad " + c.name + "='" + c.value + "': " + c.accepted);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(s.syncSeconds, 77u) << "a refused setting leaves the caller's settings alone";
}

// The message is the same for every bad value of a variable, whether too small, too large or not a
// number, so the cases share these two texts. A change of the limits has to be made here as well
// as in the cases at the edges.
const std::string Seconds = "give a whole number of seconds from 1 to 600";
const std::string Priority = "give a real-time priority from 1 to 99";

// 0 and 601 lie just outside the range, as 0 and 100 do for the priority. "+5", "-5", " 10" and
// "10s" are values that strtoul would take in whole or in part, so the reader must insist on
// digits alone. The long number does not fit in 64 bits and has to be refused, not wrapped or
// clamped. "TAKE" shows that case matters.
INSTANTIATE_TEST_SUITE_P(
    Values, BadSettings,
    ::testing::Values(BadCase{"RECORD_SYNC_SECONDS", "0", Seconds}, BadCase{"RECORD_SYNC_SECONDS", "601", Seconds},
                      BadCase{"RECORD_SYNC_SECONDS", "-5", Seconds}, BadCase{"RECORD_SYNC_SECONDS", "+5", Seconds},
                      BadCase{"RECORD_SYNC_SECONDS", "1.5", Seconds}, BadCase{"RECORD_SYNC_SECONDS", "10s", Seconds},
                      BadCase{"RECORD_SYNC_SECONDS", " 10", Seconds}, BadCase{"RECORD_SYNC_SECONDS", "1e1", Seconds},
                      BadCase{"RECORD_SYNC_SECONDS", "99999999999999999999999", Seconds},
                      BadCase{"RECORD_STALE_GUARD", "yes", "give take or refuse"},
                      BadCase{"RECORD_STALE_GUARD", "TAKE", "give take or refuse"},
                      BadCase{"RECORD_REPORT", "yes", "give 1 (on) or 0 (off)"},
                      BadCase{"RECORD_REPORT", "2", "give 1 (on) or 0 (off)"},
                      BadCase{"RECORD_REALTIME_PRIORITY", "0", Priority},
                      BadCase{"RECORD_REALTIME_PRIORITY", "100", Priority},
                      BadCase{"RECORD_REALTIME_PRIORITY", "-1", Priority},
                      BadCase{"RECORD_REALTIME_PRIORITY", "high", Priority}));

// The settings in force, listed at start; the other settings read.
TEST(Settings, InForceListsWhatIsSetInTheTableOrder)
{
    // A real directory is needed, because ReadSettings refuses a metrics path whose directory does
    // not exist.
    testsupport::TempDir dir;
    const std::string prom = dir / "record.prom";
    environment = {{"RECORD_REPORT", "1"},
                   {"RECORD_SYNC_SECONDS", "10"},
                   {"RECORD_STALE_GUARD", ""},
                   {"RECORD_METRICS", prom},
                   {"RECORD_REALTIME_PRIORITY", "80"}};
    Settings s;
    ASSERT_EQ(ReadSettings(s, lookUp), "");
    // A map is sorted by name and would give RECORD_METRICS first; the expected line starts with
    // RECORD_SYNC_SECONDS, so the order can't come from the environment. RECORD_STALE_GUARD is set
    // but empty, and is not listed.
    EXPECT_EQ(s.inForce,
              "settings RECORD_SYNC_SECONDS=10 RECORD_REPORT=1 RECORD_METRICS=" + prom + " RECORD_REALTIME_PRIORITY=80");
    EXPECT_EQ(s.metricsPath, prom);
    EXPECT_EQ(s.realtimePriority, 80);

    // The same s is used for all three reads, so each must clear what the last one left. A value
    // equal to the default is still listed when it was set: report 0 appears here, and nothing at
    // all appears for the empty environment below.
    environment = {{"RECORD_REPORT", "0"}};
    ASSERT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_EQ(s.inForce, "settings RECORD_REPORT=0");
    environment = {};
    ASSERT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_EQ(s.inForce, "") << "nothing set, nothing said";
    EXPECT_EQ(s.metricsPath, "");
    EXPECT_EQ(s.realtimePriority, 0);
}

// The comment line of the settings in force, read back by another program
// (the exporter): whether the run had its health report on.
TEST(Settings, TheReportIsReadBackFromTheInForceLine)
{
    struct Case {
        std::map<std::string, std::string> env;
        bool on;
    } cases[] = {
        {{{"RECORD_REPORT", "1"}, {"RECORD_SYNC_SECONDS", "10"}, {"RECORD_STALE_GUARD", "take"}}, true},
        {{{"RECORD_REPORT", "0"}}, false},
        {{{"RECORD_SYNC_SECONDS", "10"}}, false},
    };
    for (const Case& c : cases) {
        environment = c.env;
        Settings s;
        ASSERT_EQ(ReadSettings(s, lookUp), "");
        // Starts as the opposite of the expected value, so the check fails if the function returns
        // true without writing it.
        bool on = !c.on;
        // The return value tells whether the text is a settings line that can be read, and on
        // carries the answer. A line without RECORD_REPORT is readable and means off, as the third
        // case shows.
        EXPECT_TRUE(ReportOnInComment(s.inForce, on)) << s.inForce;
        EXPECT_EQ(on, c.on) << s.inForce;
    }
    bool on = false;
    // Three texts that give no answer: one of another kind, one with a value that is neither 0 nor
    // 1, and one whose first word is "setting" and not "settings".
    for (const char* text : {"Start of recording", "settings RECORD_REPORT=yes", "setting RECORD_REPORT=1"}) {
        EXPECT_FALSE(ReportOnInComment(text, on)) << text;
    }
}

// A variable that looks like a setting and is none: a warning naming it,
// and the settings read as without it.
TEST(Settings, UnknownRecordVariablesAreWarnedOf)
{
    environment = {{"RECORD_SYNC_SECONDS", "10"}};
    // Laid out like environ, ended by nullptr. Two entries are to be warned of: a misspelt name
    // and one in the wrong case. RECORD_EMPTY is unknown too but has no value, so it is passed
    // over; RECORDING lacks the underscore, and TEST_RECORD_EMULATOR does not begin with RECORD_.
    const char* const env[] = {"PATH=/usr/bin",          "RECORD_SYNC_SECONDS=10", "RECORD_SYNC_SECOND=10",
                               "RECORD_report=1",        "RECORD_EMPTY=",          "RECORDING=1",
                               "TEST_RECORD_EMULATOR=x", "RECORD_METRICS=",        nullptr};
    Settings s;
    ASSERT_EQ(ReadSettings(s, lookUp, env), "");
    EXPECT_EQ(s.unknown, (std::vector<std::string>{"unknown setting RECORD_SYNC_SECOND ignored",
                                                   "unknown setting RECORD_report ignored"}));
    EXPECT_EQ(s.syncSeconds, 10u);
    // Without the third argument no names are searched, and the warnings of the read before must
    // be gone.
    ASSERT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_TRUE(s.unknown.empty());
}

// RECORD_METRICS names the file that the node exporter's textfile
// collector reads: a *.prom file in a directory that exists.
TEST(MetricsPath, IsAPromFileInAnExistingDirectory)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "old.prom", "x");
    // A directory with a fitting name: the ending alone must not be enough to accept a path.
    ASSERT_EQ(mkdir((dir / "sub.prom").c_str(), 0755), 0);
    const std::string File = "give the path of a file whose name ends in .prom";
    const std::string Directory = "is a directory: " + File;
    const std::string Missing = "its directory does not exist: give the path of a file in an existing directory";
    // The directory itself, which lacks the ending, expects the message about directories, so that
    // check comes before the one on the name. old.prom serves twice: as a file to replace, and as
    // a parent that exists but is no directory. ".prom" alone is refused, since something must
    // stand before the ending.
    const struct {
        std::string value;
        std::string accepted; // "" for a good value
    } cases[] = {
        {dir / "record.prom", ""},
        {dir / "old.prom", ""}, // replaced, as the last run's file is
        {"record.prom", ""},    // in the working directory
        {"/record.prom", ""},
        {dir.path(), Directory},
        {dir.path() + "/", Directory},
        {dir / "sub.prom", Directory},
        {dir / "missing/record.prom", Missing},
        {dir / "old.prom/record.prom", Missing},
        {dir / "record.txt", File},
        {dir / "record.prom.tmp", File},
        {dir / ".prom", File},
        {dir / "record.PROM", File},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        environment = {{"RECORD_METRICS", c.value}};
        Settings s;
        const std::string line = ReadSettings(s, lookUp);
        if (c.accepted.empty()) {
            EXPECT_EQ(line, "");
            EXPECT_EQ(s.metricsPath, c.value);
        } else {
            EXPECT_EQ(line, "record: bad RECORD_METRICS='" + c.value + "': " + c.accepted);
            // A refused path is not stored, so the caller can't go on to write to it.
            EXPECT_EQ(s.metricsPath, "");
        }
    }
    environment = {{"RECORD_METRICS", ""}};
    Settings s;
    EXPECT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_EQ(s.metricsPath, "") << "empty counts as not set";
}

} // namespace

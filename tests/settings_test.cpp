// The RECORD_* variables: every accepted value, and every kind of bad one
// refused with a line that names the variable.
#include "Settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<std::string, std::string> environment;

const char* lookUp(const char* name)
{
    const auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
}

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
    EXPECT_EQ(ReadSettings(s, lookUp), "");
    EXPECT_EQ(s.syncSeconds, GetParam().syncSeconds);
    EXPECT_EQ(s.takeStaleGuard, GetParam().takeStaleGuard);
    EXPECT_EQ(s.report, GetParam().report);
    EXPECT_EQ(s.realtimePriority, GetParam().realtimePriority);
}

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

struct BadCase {
    std::string name;
    std::string value;
    std::string accepted;
};

class BadSettings : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, AreRefusedWithOneLineNamingTheVariable)
{
    const BadCase& c = GetParam();
    environment = {{c.name, c.value}, {"RECORD_REPORT", "1"}};
    Settings s;
    s.syncSeconds = 77;
    const std::string line = ReadSettings(s, lookUp);
    EXPECT_EQ(line, "record: bad " + c.name + "='" + c.value + "': " + c.accepted);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(s.syncSeconds, 77u) << "a refused setting leaves the caller's settings alone";
}

const std::string Seconds = "give a whole number of seconds from 1 to 600";
const std::string Priority = "give a real-time priority from 1 to 99";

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

} // namespace

// Which backend and library version hand over a first block that holds no
// captured audio.
#include "CaptureQuirks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace {

struct Case {
    const char* api;
    const char* version;
    bool uncaptured;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << "api '" << c.api << "', version '" << c.version << "'";
}

class FirstBlock : public ::testing::TestWithParam<Case> {};

TEST_P(FirstBlock, DecidedByBackendAndVersion)
{
    const Case& c = GetParam();
    EXPECT_EQ(FirstBlockUncaptured(c.api, c.version), c.uncaptured) << c.api << " " << c.version;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, FirstBlock,
    ::testing::Values(
        // The callback runs before the read on ALSA and PulseAudio ...
        Case{"alsa", "5.2.0", true}, Case{"pulse", "5.2.0", true}, Case{"alsa", "5.1.0", true},
        Case{"pulse", "6.0.1", true},
        // ... not on JACK, whose server hands over what it captured.
        Case{"jack", "5.2.0", false}, Case{"oss", "5.2.0", false}, Case{"dummy", "5.2.0", false},
        Case{"unspecified", "5.2.0", false}, Case{"", "5.2.0", false},
        // Versions whose order is not known: every block is stored.
        Case{"alsa", "4.1.2", false}, Case{"alsa", "7.0.0", false}, Case{"pulse", "50.2", false},
        Case{"alsa", "", false}, Case{"alsa", "v5.2.0", false}, Case{"alsa", "99999999999999999999", false}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = std::string(info.param.api) + "_" + info.param.version;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(DeviceReadFailed, OnlyTheTextsOfAFailedRead)
{
    struct {
        const char* text;
        bool failed;
    } cases[] = {
        {"RtApiPulse::callbackEvent: audio read error, Connection terminated.", true},
        {"RtApiAlsa::callbackEvent: audio read error, Unknown error 372.", true},
        {"RtApiAlsa::callbackEvent: error preparing device after overrun, Input/output error.", true},
        {"RtApiAlsa::callbackEvent: error, current state is DISCONNECTED, No such device.", true},
        // What a recovered overrun or a server that merely warns leaves.
        {"", false},
        {"RtApiJack::jackShutdown: the Jack server is shutting down this client ... stream stopped and closed!!",
         false},
        {"RtApiPulse::DeviceInfo pa_context_connect() failed: Connection refused", false},
        {"RtApiAlsa::callbackEvent: audio write error, underrun.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceReadFailed(c.text), c.failed) << c.text;
    }
}

} // namespace

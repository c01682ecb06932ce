#include "CaptureQuirks.h"

#include <cctype>

namespace {

// The leading number of "5.2.0", or -1 when the text begins otherwise.
long major_version(const std::string& version)
{
    if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0]))) {
        return -1;
    }
    long major = 0;
    for (size_t i = 0; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
        major = major * 10 + (version[i] - '0');
        if (major > 1000) {
            return -1;
        }
    }
    return major;
}

} // namespace

bool FirstBlockUncaptured(const std::string& apiName, const std::string& libraryVersion)
{
    // In these versions RtApiAlsa::callbackEvent and RtApiPulse::callbackEvent
    // call the user's callback with the input buffer first and read into it
    // (snd_pcm_readi, pa_simple_read) only after the callback returned.
    const long major = major_version(libraryVersion);
    const bool readsAfterCallback = major == 5 || major == 6;
    return readsAfterCallback && (apiName == "alsa" || apiName == "pulse");
}

bool DeviceReadFailed(const std::string& warningText)
{
    // The texts of RtApiAlsa::callbackEvent and RtApiPulse::callbackEvent
    // for a failed read; an overrun that the device recovers from is not one.
    static const char* const failures[] = {
        "callbackEvent: audio read error",
        "callbackEvent: error preparing device after overrun",
        "callbackEvent: error, current state is",
    };
    for (const char* failure : failures) {
        if (warningText.find(failure) != std::string::npos) {
            return true;
        }
    }
    return false;
}

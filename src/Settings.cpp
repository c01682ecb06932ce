#include "Settings.h"

#include <cstdlib>

namespace {

const uint32_t MostSyncSeconds = 600;
const uint32_t MostRealtimePriority = 99;

const char* value_of(SettingLookup lookup, const char* name)
{
    const char* value = lookup(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string refusal(const char* name, const char* value, const char* accepted)
{
    return std::string("record: bad ") + name + "='" + value + "': " + accepted;
}

// Plain decimal digits only: no sign, no blanks, no exponent.
bool whole_number(const char* text, uint64_t most, uint64_t& n)
{
    n = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > most) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string ReadSettings(Settings& settings, SettingLookup lookup)
{
    Settings read;
    if (const char* value = value_of(lookup, "RECORD_SYNC_SECONDS")) {
        uint64_t n = 0;
        if (!whole_number(value, MostSyncSeconds, n) || n == 0) {
            return refusal("RECORD_SYNC_SECONDS", value, "give a whole number of seconds from 1 to 600");
        }
        read.syncSeconds = static_cast<uint32_t>(n);
    }
    if (const char* value = value_of(lookup, "RECORD_STALE_GUARD")) {
        const std::string v = value;
        if (v != "take" && v != "refuse") {
            return refusal("RECORD_STALE_GUARD", value, "give take or refuse");
        }
        read.takeStaleGuard = v == "take";
    }
    if (const char* value = value_of(lookup, "RECORD_REPORT")) {
        const std::string v = value;
        if (v != "1" && v != "0") {
            return refusal("RECORD_REPORT", value, "give 1 (on) or 0 (off)");
        }
        read.report = v == "1";
    }
    if (const char* value = value_of(lookup, "RECORD_REALTIME_PRIORITY")) {
        uint64_t n = 0;
        if (!whole_number(value, MostRealtimePriority, n) || n == 0) {
            return refusal("RECORD_REALTIME_PRIORITY", value, "give a real-time priority from 1 to 99");
        }
        read.realtimePriority = static_cast<int>(n);
    }
    settings = read;
    return std::string();
}

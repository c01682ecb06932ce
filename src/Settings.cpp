#include "Settings.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

const uint32_t MostSyncSeconds = 600;
const char* const Prefix = "RECORD_";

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

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each reader takes a set, non-empty value into settings and returns
// nullptr, or returns what the variable accepts.
const char* read_sync_seconds(const char* value, Settings& s)
{
    uint64_t n = 0;
    if (!whole_number(value, MostSyncSeconds, n) || n == 0) {
        return "give a whole number of seconds from 1 to 600";
    }
    s.syncSeconds = static_cast<uint32_t>(n);
    return nullptr;
}

const char* read_stale_guard(const char* value, Settings& s)
{
    const std::string v = value;
    if (v != "take" && v != "refuse") {
        return "give take or refuse";
    }
    s.takeStaleGuard = v == "take";
    return nullptr;
}

const char* read_report(const char* value, Settings& s)
{
    const std::string v = value;
    if (v != "1" && v != "0") {
        return "give 1 (on) or 0 (off)";
    }
    s.report = v == "1";
    return nullptr;
}

// A file to be replaced whole: its name ends in .prom, its directory
// exists, and it is not itself a directory.
const char* read_metrics(const char* value, Settings& s)
{
    const char* const accepted = "give a path ending in .prom, in a directory that exists, that is no directory";
    const std::string path = value;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!ends_with(name, ".prom") || name == ".prom") {
        return accepted;
    }
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return accepted;
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return accepted;
    }
    s.metricsPath = path;
    return nullptr;
}

const char* read_realtime_priority(const char* value, Settings& s)
{
    uint64_t n = 0;
    if (!whole_number(value, 99, n) || n == 0) {
        return "give a whole number from 1 to 99";
    }
    s.realtimePriority = static_cast<int>(n);
    return nullptr;
}

// Every setting of the program, in the order they are checked and listed.
// A new setting is one more entry here and its field in Settings.
struct SettingRule {
    const char* name;
    const char* (*read)(const char* value, Settings& s);
};
const SettingRule Rules[] = {
    {"RECORD_SYNC_SECONDS", read_sync_seconds},
    {"RECORD_STALE_GUARD", read_stale_guard},
    {"RECORD_REPORT", read_report},
    {"RECORD_METRICS", read_metrics},
    {"RECORD_REALTIME_PRIORITY", read_realtime_priority},
};

} // namespace

std::string ReadSettings(Settings& settings, SettingLookup lookup, const char* const* environment)
{
    Settings read;
    for (const SettingRule& aRule : Rules) {
        const char* value = lookup(aRule.name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        if (const char* accepted = aRule.read(value, read)) {
            return std::string("record: bad ") + aRule.name + "='" + value + "': " + accepted;
        }
        read.inForce += (read.inForce.empty() ? "settings " : " ") + std::string(aRule.name) + "=" + value;
    }
    for (const char* const* e = environment; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (entry.compare(0, std::string(Prefix).size(), Prefix) != 0 || eq == std::string::npos ||
            eq + 1 == entry.size()) {
            continue;
        }
        const std::string name = entry.substr(0, eq);
        bool known = false;
        for (const SettingRule& aRule : Rules) {
            known = known || name == aRule.name;
        }
        if (!known) {
            read.unknown.push_back("unknown setting " + name + " ignored");
        }
    }
    settings = read;
    return std::string();
}

#include "Settings.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

const uint32_t MostSyncSeconds = 600;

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

// What is wrong with a metrics file's path, or "". The collector reads the
// *.prom files of one directory, and the file is replaced by a rename from
// beside it: the directory must exist, and the name must be a file's.
const char* metricsPathProblem(const std::string& path)
{
    const std::string suffix = ".prom";
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "is a directory: give the path of a file whose name ends in .prom";
    }
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "give the path of a file whose name ends in .prom";
    }
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "its directory does not exist: give the path of a file in an existing directory";
    }
    return nullptr;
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
    if (const char* value = value_of(lookup, "RECORD_METRICS")) {
        if (const char* problem = metricsPathProblem(value)) {
            return refusal("RECORD_METRICS", value, problem);
        }
        read.metricsPath = value;
    }
    settings = read;
    return std::string();
}

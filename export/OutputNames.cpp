#include "OutputNames.h"

#include "FrameTime.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace {

const std::string TemporarySuffix = ".record-export-part";
const size_t StampLength = 16; // "_20261215_081645"

} // namespace

std::string CheckPrefix(const std::string& prefix)
{
    if (prefix.empty()) {
        return "it is empty";
    }
    if (prefix[0] == '.' || prefix[0] == '-') {
        return "it may not begin with '.' or '-'";
    }
    if (prefix.size() > 100) {
        return "it is longer than 100 characters";
    }
    for (unsigned char c : prefix) {
        if (c == '/' || c < 0x20 || c == 0x7f) {
            return "it may not hold '/' or control characters";
        }
    }
    return "";
}

std::string DefaultPrefix()
{
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0 || CheckPrefix(host) != "") {
        return "record";
    }
    return host;
}

std::string PrefixOf(const std::string& recordedHost)
{
    return !recordedHost.empty() && CheckPrefix(recordedHost).empty() ? recordedHost : DefaultPrefix();
}

std::string BaseName(const std::string& prefix, int64_t utcMs)
{
    int y, mo, d, h, mi, s, ms;
    CivilFromUtcMs(utcMs, y, mo, d, h, mi, s, ms);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d", y, mo, d, h, mi, s);
    return prefix + stamp;
}

std::string CandidateName(const std::string& base, unsigned n, const std::string& extension)
{
    const size_t stamp = base.size() - StampLength;
    return (n <= 1 ? base : base.substr(0, stamp) + "_" + std::to_string(n) + base.substr(stamp)) + "." + extension;
}

std::string EarlierCandidateName(const std::string& base, unsigned n, const std::string& extension)
{
    return (n <= 1 ? base : base + "_" + std::to_string(n)) + "." + extension;
}

std::string TemporaryName(const std::string& finalName)
{
    return "." + finalName + TemporarySuffix;
}

bool IsTemporaryName(const std::string& name)
{
    return name.size() > TemporarySuffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - TemporarySuffix.size(), TemporarySuffix.size(), TemporarySuffix) == 0;
}

/*
 * Makes the names of outputs and reads them back. BaseName joins a checked prefix and a UTC stamp,
 * CandidateName adds a number when that name is taken and the extension, and TemporaryName wraps
 * the result while the output is being written. ParseOutputName undoes this for both places the
 * number may stand, and takes a stamp only if BaseName would write it again. The functions depend
 * on one another's format: a change to the stamp or to the prefix rules touches them all.
 */
#include "OutputNames.h"

#include "FrameTime.h"

#include <unistd.h>

#include <climits>
#include <cstdio>

namespace {

const std::string TemporarySuffix = ".record-export-part";
// One underscore, eight digits, one underscore and six digits. CandidateName cuts this many
// characters off the end of a base.
const size_t StampLength = 16; // "_20261215_081645"

// Where a "_<n>" (n >= 2, no leading zero) ends `text`, else npos: the
// suffix CandidateName puts between the prefix and the time stamp.
size_t CollisionSuffixAt(const std::string& text)
{
    const size_t at = text.rfind('_');
    // At most nine digits may follow the underscore, so the number below fits an unsigned long of
    // 32 bits. "host_2" gives 4, while "host_1" and "host_02" hold no suffix.
    if (at == std::string::npos || at + 1 >= text.size() || text.size() - at > 10 || text[at + 1] == '0') {
        return std::string::npos;
    }
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::string::npos;
        }
    }
    return std::stoul(text.substr(at + 1)) >= 2 ? at : std::string::npos;
}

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
    // As unsigned char, the bytes of UTF-8 letters lie above 0x7f and pass; as a signed char they
    // would be negative and count as control characters.
    for (unsigned char c : prefix) {
        if (c == '/' || c < 0x20 || c == 0x7f) {
            return "it may not hold '/' or control characters";
        }
    }
    // Stricter than CollisionSuffixAt, as "_1" and "_02" are refused too. With such an ending
    // allowed, "host_2" as a prefix could not be told from the second output of "host". A bare
    // underscore at the end passes.
    const size_t tail = prefix.rfind('_');
    if (tail != std::string::npos && tail + 1 < prefix.size() &&
        prefix.find_first_not_of("0123456789", tail + 1) == std::string::npos) {
        return "it may not end in '_' and a number (that is the suffix keeping two outputs apart)";
    }
    return "";
}

std::string DefaultPrefix()
{
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the array is offered, so the zero at its end stays even when the name
    // fills the rest. A host name that CheckPrefix refuses is replaced whole, not mended.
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
    // The milliseconds are worked out but not written, so two files that start within one second
    // get the same base; the number from CandidateName keeps them apart.
    CivilFromUtcMs(utcMs, y, mo, d, h, mi, s, ms);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "_%04d%02d%02d_%02d%02d%02d", y, mo, d, h, mi, s);
    return prefix + stamp;
}

bool ParseOutputName(const std::string& name, std::string& prefix, int64_t& utcMs)
{
    // "_YYYYMMDD_HHMMSS", then "_<n>" (n >= 2) or nothing, then ".<ext>";
    // the prefix may itself hold underscores, so the stamp is the last one
    // that fits.
    const size_t stampSize = 16;
    // Tries each underscore from the right as the one between date and time. In
    // "host_20261215_081645_2.wav" the last one fails, having no underscore nine places before it,
    // and the next one fits.
    for (size_t at = name.rfind('_'); at != std::string::npos && at > 0; at = name.rfind('_', at - 1)) {
        if (at < 9 || name[at - 9] != '_') {
            continue;
        }
        const size_t start = at - 9;
        const std::string stamp = name.substr(start, stampSize);
        if (stamp.size() != stampSize) {
            continue;
        }
        bool digits = true;
        for (size_t i = 0; i < stampSize; ++i) {
            // Positions 0 and 9 are the two underscores, already known to be there.
            if (i != 0 && i != 9 && (stamp[i] < '0' || stamp[i] > '9')) {
                digits = false;
            }
        }
        if (!digits) {
            continue;
        }
        // A number after the stamp is the form EarlierCandidateName writes. It may have up to
        // eight digits, which keeps stoul within range.
        size_t rest = start + stampSize;
        if (rest < name.size() && name[rest] == '_') {
            size_t end = rest + 1;
            while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
                ++end;
            }
            if (end == rest + 1 || end - rest > 9 || name[rest + 1] == '0' || std::stoul(name.substr(rest + 1, end - rest - 1)) < 2) {
                continue;
            }
            rest = end;
        }
        if (rest + 1 >= name.size() || name[rest] != '.' || name.find('/', rest) != std::string::npos) {
            continue;
        }
        const auto num = [&](size_t from, size_t n) { return std::stoi(stamp.substr(from, n)); };
        const int y = num(1, 4), mo = num(5, 2), d = num(7, 2), h = num(10, 2), mi = num(12, 2), s = num(14, 2);
        // For a date that does not exist, such as 20260231, no time makes BaseName write the same
        // stamp, so the comparison below drops it.
        const int64_t ms = UtcMsFromCivil(y, mo, d, h, mi, s, 0);
        std::string candidatePrefix = name.substr(0, start);
        // A number before the stamp is the form CandidateName writes. Only one is taken off:
        // "host_2_3" becomes "host_2", which CheckPrefix then refuses.
        const size_t suffix = CollisionSuffixAt(candidatePrefix);
        if (suffix != std::string::npos) {
            candidatePrefix.erase(suffix);
        }
        // Only what BaseName writes: a real date and a prefix it takes.
        if (BaseName(candidatePrefix, ms) != candidatePrefix + stamp || !CheckPrefix(candidatePrefix).empty()) {
            continue;
        }
        // Set only once everything fits, so the caller's values are untouched when the result is
        // false.
        prefix = candidatePrefix;
        utcMs = ms;
        return true;
    }
    return false;
}

std::string CandidateName(const std::string& base, unsigned n, const std::string& extension)
{
    // The base must end in a stamp, as BaseName's do; with fewer than 16 characters the
    // subtraction would wrap. For n = 2, "host_20261215_081645" becomes "host_2_20261215_081645";
    // 0 and 1 add no number.
    const size_t stamp = base.size() - StampLength;
    return (n <= 1 ? base : base.substr(0, stamp) + "_" + std::to_string(n) + base.substr(stamp)) + "." + extension;
}

std::string EarlierCandidateName(const std::string& base, unsigned n, const std::string& extension)
{
    return (n <= 1 ? base : base + "_" + std::to_string(n)) + "." + extension;
}

std::string TemporaryName(const std::string& finalName)
{
    // CheckPrefix refuses a leading dot, so a temporary name can't be the final name of an output
    // with a checked prefix.
    return "." + finalName + TemporarySuffix;
}

bool IsTemporaryName(const std::string& name)
{
    // The length is checked first: it asks for at least one character between the dot and the
    // suffix, and keeps the subtraction below from wrapping.
    return name.size() > TemporarySuffix.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - TemporarySuffix.size(), TemporarySuffix.size(), TemporarySuffix) == 0;
}

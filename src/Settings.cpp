/*
 * Turns RECORD_* environment variables into a Settings value, and can later tell from a stored
 * comment line whether the report was on. ReadSettings walks the Rules table, looks a name up and
 * hands its text to that rule's reader, which stores the parsed value or returns the text of a
 * refusal. Accepted values are also joined into inForce, the line that ReportOnInComment splits
 * again at its spaces. A second walk, over the raw environment, collects warnings for names the
 * table lacks.
 */
#include "Settings.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

// The refusal text in read_sync_seconds spells this bound out, so the two must change together.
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
        // Checked after each digit, so n never exceeds most before the next multiplication and
        // cannot overflow with the small bounds used here. With most 600, "601" goes 6, 60, 601
        // and is refused at the last digit.
        if (n > most) {
            return false;
        }
    }
    // Empty text also ends here, with n at 0; callers that need a positive number test for 0
    // themselves.
    return true;
}

// Each reader takes a set, non-empty value into settings and returns
// nullptr, or returns what the variable accepts.
const char* read_sync_seconds(const char* value, Settings& s)
{
    uint64_t n = 0;
    // Zero is refused although the field uses it for off: leaving the variable unset is the way to
    // switch drains off.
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

// What is wrong with a metrics file's path, or "". The collector reads the
// *.prom files of one directory, and the file is replaced by a rename from
// beside it: the directory must exist, and the name must be a file's.
const char* metricsPathProblem(const std::string& path)
{
    const std::string suffix = ".prom";
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat st {};
    // A failing stat is no problem here, since the file need not exist yet. A directory called
    // x.prom would pass the name test below, so it is caught first.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return "is a directory: give the path of a file whose name ends in .prom";
    }
    // The size test comes first so that the subtraction cannot wrap; it also refuses a bare
    // ".prom".
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "give the path of a file whose name ends in .prom";
    }
    // "x.prom" gives ".", "/x.prom" gives "/" and "/var/x.prom" gives "/var".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "its directory does not exist: give the path of a file in an existing directory";
    }
    return nullptr;
}

const char* read_metrics(const char* value, Settings& s)
{
    if (const char* problem = metricsPathProblem(value)) {
        return problem;
    }
    s.metricsPath = value;
    return nullptr;
}

const char* read_realtime_priority(const char* value, Settings& s)
{
    uint64_t n = 0;
    if (!whole_number(value, 99, n) || n == 0) {
        return "give a real-time priority from 1 to 99";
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
    // Filled in place of the caller's object, which stays untouched when a value is refused.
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
        // Entries without the prefix, without '=' or with an empty value are passed over; an entry
        // shorter than the prefix simply compares unequal.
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

bool ReportOnInComment(const std::string& text, bool& on)
{
    const std::string head = "settings ";
    if (text.compare(0, head.size(), head) != 0) {
        return false;
    }
    // Starts with report false, so a settings line that doesn't mention RECORD_REPORT yields on =
    // false and still returns true.
    Settings read;
    const std::string key = std::string("RECORD_REPORT") + "=";
    for (size_t at = head.size(); at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        // The key is compared only at the start of a word. In "settings RECORD_REPORT=1", at is 9,
        // end is 24 and the key has 14 characters, which leaves the one-character value "1".
        if (text.compare(at, key.size(), key) == 0 &&
            read_report(text.substr(at + key.size(), end - at - key.size()).c_str(), read) != nullptr) {
            return false;
        }
        at = end + 1;
    }
    on = read.report;
    return true;
}

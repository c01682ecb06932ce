// What the environment switches on beyond `record <duration> <path>`: the
// RECORD_* variables, read once at start. With none of them set the
// recorder behaves exactly as it always has.
#ifndef SETTINGS_H
#define SETTINGS_H

#include <cstdint>
#include <string>
#include <vector>

struct Settings {
    // RECORD_SYNC_SECONDS: drain and fdatasync whatever is buffered once at
    // least this many seconds went by since the last drain; 0 is off (whole
    // data files only, the default).
    uint32_t syncSeconds = 0;
    // RECORD_STALE_GUARD=take: a guard file left by a recorder that is
    // provably gone is taken over instead of refusing the start.
    bool takeStaleGuard = false;
    // RECORD_REPORT=1: per-file health lines and input alerts in the journal.
    bool report = false;
    // RECORD_METRICS=<path>.prom: the health report's figures in the
    // Prometheus text format, replaced whole at least every 10 s and at the
    // end, for the node exporter's textfile collector. Turns the report's
    // measurements on; its journal lines only come with RECORD_REPORT=1.
    std::string metricsPath;
    // RECORD_REALTIME_PRIORITY=1..99: the capture thread's real-time
    // priority; 0 is off.
    int realtimePriority = 0;
    // The comment line that lists the settings in force ("settings
    // RECORD_SYNC_SECONDS=10 RECORD_REPORT=1"); "" when none is set.
    std::string inForce;
    // A warning ("unknown setting RECORD_SYNC_SECOND ignored") for each
    // variable that begins with RECORD_, is set, and is no setting.
    std::vector<std::string> unknown;
};

// Looks a variable up; nullptr when it is not set.
using SettingLookup = const char* (*)(const char* name);

// Fills settings from the variables that lookup finds, and its warnings
// from the entries of environment (NAME=value, ending with nullptr; none
// when environment is nullptr). A variable that is set to the empty text
// counts as not set. Returns "" when every value is valid, otherwise one
// line (no newline) naming the first bad variable and what it accepts.
std::string ReadSettings(Settings& settings, SettingLookup lookup, const char* const* environment = nullptr);

// Whether a run's comment line of the settings in force (inForce) turned
// the health report on; false when text is no such line.
bool ReportOnInComment(const std::string& text, bool& on);

#endif

// What the environment switches on beyond `record <duration> <path>`: the
// RECORD_* variables, read once at start. With none of them set the
// recorder behaves exactly as it always has.
#ifndef SETTINGS_H
#define SETTINGS_H

#include <cstdint>
#include <string>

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
    // RECORD_REALTIME_PRIORITY=1..99: the capture thread runs under
    // real-time scheduling (SCHED_RR) at this priority; 0 is off.
    int realtimePriority = 0;
};

// Looks a variable up; nullptr when it is not set.
using SettingLookup = const char* (*)(const char* name);

// Fills settings from the variables that lookup finds. A variable that is set
// to the empty text counts as not set. Returns "" when every value is valid,
// otherwise one line (no newline) naming the first bad variable and what it
// accepts.
std::string ReadSettings(Settings& settings, SettingLookup lookup);

#endif

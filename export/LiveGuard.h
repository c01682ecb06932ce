// Whether a recorder may still be writing into a data directory: its guard
// file (.Log_active) exists and either a lock is held on it or the process
// it names runs. Anything unclear counts as live: the exporter then leaves
// the newest files alone.
#ifndef EXPORT_LIVEGUARD_H
#define EXPORT_LIVEGUARD_H

#include <string>

struct GuardState {
    bool live = false;
    std::string why; // "process 1234 runs", "locked", "unreadable", ...
};

GuardState JudgeLiveGuard(const std::string& dataDir);

#endif

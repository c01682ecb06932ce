// Whether a recorder may still be writing into a data directory: the
// recorder's own judgement of its guard file (.Log_active, Guard.h), seen
// from beside the recorder. A guard whose lock is held is live; one whose
// lock is free is live only while the process it names runs the recorder.
// What cannot be judged counts as live: the exporter then leaves the
// newest files alone.
#ifndef EXPORT_LIVEGUARD_H
#define EXPORT_LIVEGUARD_H

#include <string>

struct GuardState {
    bool live = false;
    std::string why; // "guard file locked", "process 1234 runs the recorder", ...
};

GuardState JudgeLiveGuard(const std::string& dataDir);

#endif

// The recorder under a schedule: `record` runs in each window, started at
// its start (or, when the scheduler starts inside a window, at once for
// its remainder) and stopped with SIGTERM at its end, as `systemctl stop`
// stops it. Each start is one ordinary run directory; the journal
// (standard output) says which window started it, and between windows
// "idle by schedule until <time>".
//
// Before the clock is synchronized the schedule's `unsynchronized` rule
// holds: `record` (the default) records until it is, then follows the
// schedule; `follow` takes the clock as it reads. After every step of the
// clock the plan is made again on the new time.
//
// A recorder that ends on its own before its window's end with a failure
// (a status other than 0, a signal) ends the scheduler with status 1, so
// that systemd's Restart= starts it again and it joins the window for its
// remainder, within the unit's start limit; one that ends with status 0
// is started again at once if its window is still open.
#ifndef SCHEDULE_SCHEDULER_H
#define SCHEDULE_SCHEDULER_H

#include "Clock.h"
#include "Deployment.h"
#include "ScheduleFile.h"

#include <optional>
#include <string>

struct SchedulerOptions {
    Schedule schedule;
    std::optional<Position> where;
    std::string recordProgram;     // the recorder's path
    std::string dataDir;           // its data directory
    std::string metricsPath;       // "" or record-schedule.prom's path
    std::string childTimeZone;     // TZ for the recorder, as the scheduler got it
    bool childTimeZoneSet = false; // whether TZ was set at all
};

// Runs until SIGTERM or SIGINT (status 0) or a recorder's failure (1).
int RunScheduler(const SchedulerOptions& options, Clock& clock);

#endif

// The schedule's two gauges for the node exporter's textfile collector
// (record-schedule.prom beside the recorder's record.prom), so that an
// alert for a board that should be recording can leave out one idle by
// schedule.
#ifndef SCHEDULE_SCHEDULEMETRICS_H
#define SCHEDULE_SCHEDULEMETRICS_H

#include <cstdint>
#include <string>

// idle: between windows; nextStart: the next window's start (unix
// seconds), 0 when none is planned.
std::string ScheduleMetricsText(bool idle, int64_t nextStart);

#endif

/*
 * Renders the schedule's state as Prometheus text, each gauge with its HELP and TYPE lines ahead
 * of the sample, and closes with a newline because the format wants one after the last line.
 */
#include "ScheduleMetrics.h"

std::string ScheduleMetricsText(bool idle, int64_t nextStart)
{
    return "# HELP record_schedule_idle 1 while the board is idle by schedule (between windows), 0 in a window\n"
           "# TYPE record_schedule_idle gauge\n"
           "record_schedule_idle " +
           std::string(idle ? "1" : "0") +
           "\n"
           "# HELP record_schedule_next_window_start_timestamp_seconds When the next window starts; 0: none planned\n"
           "# TYPE record_schedule_next_window_start_timestamp_seconds gauge\n"
           "record_schedule_next_window_start_timestamp_seconds " +
           std::to_string(nextStart) + "\n";
}

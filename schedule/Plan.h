// A schedule's rules turned into windows of time: each rule on each day of
// the schedule's zone, duty cycles cut out, overlapping (or touching)
// windows merged into one.
//
// Clock times are the zone's wall clock: on the night the clocks go
// forward 00:00-06:00 lasts 5 hours, on the night they go back 7; a time
// the clocks skip (02:30 that night) is the instant an hour later on the
// clock before the change, as mktime takes it. A sun event is the first of
// its kind in the start's local day; an end is the first after the start,
// within 24 hours. A day on which a rule's event does not happen (polar
// day or night; twilight that never ends on summer nights far north) has
// no window of that rule: the plan says so, and the board records nothing
// for that rule that day.
#ifndef SCHEDULE_PLAN_H
#define SCHEDULE_PLAN_H

#include "Deployment.h"
#include "ScheduleFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Window {
    int64_t start = 0; // unix seconds
    int64_t end = 0;   // exclusive
    std::string rule;  // the rule(s) that made it, " + " between merged ones
};

// A rule's day left without a window, and why.
struct Omission {
    std::string day; // YYYY-MM-DD in the schedule's zone
    std::string rule;
    std::string why;
};

struct Plan {
    std::vector<Window> windows; // in order, none overlapping or touching
    std::vector<Omission> omitted;
};

// Takes the schedule's zone (or the board's, "") for this process's local
// time. False, with why, when it cannot.
bool UseZone(const std::string& zone, std::string& why);

// Windows that overlap [from, to), whole (a window begun before `from` is
// given from its start), and the omissions of the days whose windows would.
// A schedule that uses the sun needs `where`.
Plan PlanWindows(const Schedule& schedule, const std::optional<Position>& where, int64_t from, int64_t to);

// The window holding t, if any.
std::optional<Window> WindowAt(const std::vector<Window>& windows, int64_t t);
// The first window starting after t, if any.
std::optional<Window> NextWindow(const std::vector<Window>& windows, int64_t t);

// 2026-06-21T03:12:00Z
std::string IsoUtcText(int64_t t);
// 2026-06-21 05:12 CEST (the process's local time)
std::string LocalText(int64_t t);

#endif

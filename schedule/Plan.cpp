/*
 * Works out when to record: PlanWindows walks the local dates around the asked span, has
 * ruleWindow resolve the rules that apply on each date, cuts duty cycles into pieces, then sorts,
 * merges and trims the result. WindowAt and NextWindow search such a list. Dates and clock times
 * go through localtime_r and mktime, which use the process's time zone, so UseZone must run before
 * planning for the schedule's zone to count.
 */
#include "Plan.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

// A fixed span for margins and searches. A local day can be 23 or 25 hours long, so dates advance
// through nextDate instead.
const int64_t Day = 86400;

struct LocalDate {
    int year, month, day, weekday;
};

LocalDate localDate(int64_t t)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_wday};
}

// The instant of a wall-clock time (seconds after midnight, up to 24:00)
// on a local date; mktime normalizes a day past its end or a skipped hour.
int64_t localTime(const LocalDate& d, int seconds)
{
    struct tm tm {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_hour = seconds / 3600;
    tm.tm_min = seconds % 3600 / 60;
    // -1 lets mktime decide whether summer time holds; the 0 of the cleared struct would claim
    // standard time and put summer times an hour off.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

LocalDate nextDate(const LocalDate& d)
{
    struct tm tm {};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day + 1;
    // Noon keeps clear of clock changes near midnight, so the result lies on the intended date;
    // mktime carries a day 32 into the next month.
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    return localDate(t);
}

std::string dateText(const LocalDate& d)
{
    char text[40]; // room for any int in each field, as the compiler counts
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
    return text;
}

bool inDates(const DateRange& r, const LocalDate& d)
{
    const int day = d.month * 100 + d.day;
    const int from = r.fromMonth * 100 + r.fromDay;
    const int to = r.toMonth * 100 + r.toDay;
    if (r.fromYear != 0) {
        const long long at = d.year * 10000LL + day;
        return at >= r.fromYear * 10000LL + from && at <= r.toYear * 10000LL + to;
    }
    // Without years a range may run over the new year: from 11-01 to 02-28 gives 1101 and 228, so
    // 1215 and 115 are inside and 601 is not.
    return from <= to ? (day >= from && day <= to) : (day >= from || day <= to);
}

std::string eventText(const TimeOfDay& t)
{
    return SunEventName(t.event);
}

// The rule's window starting on local date d, or why there is none.
bool ruleWindow(const ScheduleRule& rule, const std::optional<Position>& where, const LocalDate& d, Window& w,
                std::string& why)
{
    const int64_t midnight = localTime(d, 0);
    const int64_t nextMidnight = localTime(nextDate(d), 0);
    if (rule.start.bySun) {
        const std::vector<int64_t> times = SunEventTimes(rule.start.event, *where, midnight, nextMidnight);
        if (times.empty()) {
            why = "no " + eventText(rule.start) + ": " +
                  SunEventMissing(rule.start.event, *where, midnight, nextMidnight);
            return false;
        }
        w.start = times.front() + rule.start.offsetSeconds;
    } else {
        w.start = localTime(d, rule.start.clockSeconds);
    }
    if (rule.end.bySun) {
        // The end is the first event that falls after the start once its offset is added. For
        // sunrise-01:00 - sunrise+03:00 with sunrise at 05:00, the start is 04:00 and the search
        // begins at 01:00:01, so that same sunrise ends the window at 08:00.
        const int64_t from = w.start - rule.end.offsetSeconds + 1;
        const std::vector<int64_t> times = SunEventTimes(rule.end.event, *where, from, from + Day);
        if (times.empty()) {
            why = "no " + eventText(rule.end) + " within a day of the start: " +
                  SunEventMissing(rule.end.event, *where, from, from + Day);
            return false;
        }
        w.end = times.front() + rule.end.offsetSeconds;
    } else {
        w.end = localTime(d, rule.end.clockSeconds);
        if (w.end <= w.start) {
            // 22:00-04:00 ends on the next date. Adding 86400 seconds instead would miss 04:00 on
            // a night the clocks change.
            w.end = localTime(nextDate(d), rule.end.clockSeconds);
        }
    }
    // Still possible after a long offset: sunset at 20:00 plus 23:00 starts at 19:00 the next day,
    // past an end of 01:00 that day.
    if (w.end <= w.start) {
        why = "the window is empty that day";
        return false;
    }
    w.rule = rule.text;
    return true;
}

} // namespace

bool UseZone(const std::string& zone, std::string& why)
{
    // An empty zone leaves TZ as it is. The leading ":" makes the C library take the rest as a
    // zone name, not as a POSIX rule string.
    if (!zone.empty() && setenv("TZ", (":" + zone).c_str(), 1) != 0) {
        why = "cannot set the time zone " + zone;
        return false;
    }
    tzset();
    return true;
}

Plan PlanWindows(const Schedule& schedule, const std::optional<Position>& where, int64_t from, int64_t to)
{
    Plan plan;
    std::vector<Window> pieces;
    // A window starts at most a day (plus an offset of under a day) before
    // its local date ends; start two days early to catch those still open.
    LocalDate d = localDate(from - 2 * Day);
    for (;;) {
        const int64_t midnight = localTime(d, 0);
        // Goes a day past `to`, because a negative offset can pull a later date's start back into
        // the span.
        if (midnight >= to + Day) {
            break;
        }
        for (const ScheduleRule& rule : schedule.rules) {
            if ((rule.weekdays & (1u << d.weekday)) == 0 || (rule.dates && !inDates(*rule.dates, d))) {
                continue;
            }
            // Also keeps ruleWindow from dereferencing an empty position; such a rule leaves no
            // omission.
            if (rule.usesSun() && !where) {
                continue;
            }
            Window w;
            std::string why;
            if (!ruleWindow(rule, where, d, w, why)) {
                if (midnight + Day > from && midnight < to) {
                    plan.omitted.push_back(Omission{dateText(d), rule.text, why});
                }
                continue;
            }
            if (rule.everySeconds == 0) {
                pieces.push_back(w);
                continue;
            }
            // 22:00-04:00 with 10 min every 30 gives 12 pieces, from 22:00-22:10 to 03:30-03:40.
            // The min cuts a last piece that would outlast the window.
            for (int64_t s = w.start; s < w.end; s += rule.everySeconds) {
                pieces.push_back(Window{s, std::min(w.end, s + rule.recordSeconds), w.rule});
            }
        }
        d = nextDate(d);
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Window& a, const Window& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
    for (const Window& w : pieces) {
        // Ends are exclusive, so an equal start means touching. Comparing with the last window
        // alone is enough because the pieces are sorted by start.
        if (!plan.windows.empty() && w.start <= plan.windows.back().end) {
            Window& last = plan.windows.back();
            last.end = std::max(last.end, w.end);
            // The added "+ " and " +" make whole rule texts match; a bare search would find
            // 6:00-09:00 inside 16:00-09:00 and leave it out.
            if (("+ " + last.rule + " +").find("+ " + w.rule + " +") == std::string::npos) {
                last.rule += " + " + w.rule;
            }
        } else {
            plan.windows.push_back(w);
        }
    }
    // Trimming comes after merging, so a piece that ended before `from` can still give a merged
    // window its true start.
    plan.windows.erase(std::remove_if(plan.windows.begin(), plan.windows.end(),
                                      [&](const Window& w) { return w.end <= from || w.start >= to; }),
                       plan.windows.end());
    return plan;
}

std::optional<Window> WindowAt(const std::vector<Window>& windows, int64_t t)
{
    for (const Window& w : windows) {
        if (w.start <= t && t < w.end) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<Window> NextWindow(const std::vector<Window>& windows, int64_t t)
{
    for (const Window& w : windows) {
        // Relies on the windows being in order. One that starts exactly at t is passed over, since
        // WindowAt already gives it.
        if (w.start > t) {
            return w;
        }
    }
    return std::nullopt;
}

std::string IsoUtcText(int64_t t)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string LocalText(int64_t t)
{
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char text[48];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &tm);
    return text;
}

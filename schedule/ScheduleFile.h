// A board's schedule: one small text file (/etc/record/schedule), one
// window a line. `#` begins a comment; blank lines are ignored.
//
//   zone = Europe/Berlin                 time zone of clock times and dates
//                                        (default: the board's: TZ, else /etc/localtime)
//   unsynchronized = record              before the clock is synchronized: record
//                                        (the default) or follow (the clock as it reads)
//   06:00-09:30                          by the clock
//   sunrise-01:00 - sunrise+03:00        by the sun at the board's position
//   sunset - sunrise                     across midnight: the end is the first after the start
//   22:00-04:00 record 10 min every 30 min
//   civil dawn - 09:00 from 04-01 to 06-30 on sat,sun
//   18:00-20:00 from 2027-05-01 to 2027-05-31 on mon-fri
//
// A time is HH:MM (00:00 to 24:00) or a sun event (sunrise, sunset, civil
// dawn, civil dusk, nautical dawn, nautical dusk, astronomical dawn,
// astronomical dusk) with an optional offset written against it
// (sunrise-01:00, sunset+0:30). Start and end are parted by "-" (spaces
// optional between two clock times; after a sun event without an offset
// the "-" needs a space after it). A window is at most 24 hours long; its
// dates and days of the week are those of its start, in the schedule's
// zone. Dates are YYYY-MM-DD or MM-DD (every year; a range may run over
// the new year, from 11-01 to 02-28).
#ifndef SCHEDULE_SCHEDULEFILE_H
#define SCHEDULE_SCHEDULEFILE_H

#include "SunTimes.h"

#include <optional>
#include <string>
#include <vector>

const std::string DefaultSchedulePath = "/etc/record/schedule";

struct TimeOfDay {
    bool bySun = false;
    SunEvent event = SunEvent::Sunrise; // bySun
    int offsetSeconds = 0;              // bySun: added to the event
    int clockSeconds = 0;               // !bySun: seconds after midnight, 0 .. 86400
};

struct DateRange {
    int fromYear = 0; // 0: every year
    int fromMonth = 1;
    int fromDay = 1;
    int toYear = 0;
    int toMonth = 12;
    int toDay = 31;
};

struct ScheduleRule {
    int line = 0;
    std::string text; // the line as written (without its comment), for the journal
    TimeOfDay start;
    TimeOfDay end;
    int recordSeconds = 0; // duty cycle: record this long ...
    int everySeconds = 0;  // ... at the start of every such stretch; 0: all through
    std::optional<DateRange> dates;
    unsigned weekdays = 0x7f; // bit 0 Sunday .. bit 6 Saturday

    bool usesSun() const { return start.bySun || end.bySun; }
};

enum class Unsynchronized { Record, Follow };

struct Schedule {
    std::string zone; // "": the board's
    Unsynchronized unsynchronized = Unsynchronized::Record;
    std::vector<ScheduleRule> rules;

    bool usesSun() const;
};

// Parses a schedule's text; `name` is what error lines call it. False when
// any line is bad: `error` then holds one line per bad line,
// "<name>: line <n>: <what is wrong>", and `out` is left as it was.
bool ParseSchedule(const std::string& text, const std::string& name, Schedule& out, std::string& error);

// Reads and parses the file at `path` (a regular file of at most 64 KiB).
bool ReadSchedule(const std::string& path, Schedule& out, std::string& error);

#endif

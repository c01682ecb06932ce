// The schedule file and its plan: what each kind of line means, every bad
// line named with its number, and the windows on the days that are hard:
// across midnight, overlapping rules, duty cycles, date ranges, days of
// the week, the two nights of a change of the clocks, polar day.
#include "Clock.h"
#include "Plan.h"
#include "ScheduleFile.h"
#include "ScheduleMetrics.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <ctime>
#include <string>
#include <vector>

namespace {

using testsupport::utc;

// Parses a text that must be good and calls UseZone with its zone, falling back to UTC when the
// text names none, so a case without a zone line is planned in UTC and not in the zone an earlier
// test chose. Call it before PlanWindows. The checks are EXPECT, so after a failure the test still
// runs on with whatever s holds.
Schedule parsed(const std::string& text)
{
    Schedule s;
    std::string error;
    EXPECT_TRUE(ParseSchedule(text, "schedule", s, error)) << error;
    std::string why;
    EXPECT_TRUE(UseZone(s.zone.empty() ? "UTC" : s.zone, why)) << why;
    return s;
}

// Flattens a plan to one string per window, start and end in UTC and then the rule, so that a
// single vector comparison checks times, rule texts, order and count together. Omitted days are
// not in the result: a test about them has to call PlanWindows itself. Rules with clock times
// alone need no position, hence the default.
std::vector<std::string> windows(const Schedule& s, int64_t from, int64_t to,
                                 const std::optional<Position>& where = std::nullopt)
{
    std::vector<std::string> out;
    for (const Window& w : PlanWindows(s, where, from, to).windows) {
        out.push_back(IsoUtcText(w.start) + " " + IsoUtcText(w.end) + " " + w.rule);
    }
    return out;
}

TEST(ScheduleFile, LinesOfEveryKind)
{
    const Schedule s = parsed("# a comment\n"
                              "zone = Europe/Berlin\n"
                              "unsynchronized = follow\n"
                              "\n"
                              "06:00-09:30\n"
                              "sunrise-01:00 - sunrise+03:00   # dawn chorus\n"
                              "sunset - sunrise\n"
                              "civil dusk-nautical dawn\n"
                              "22:00 - 04:00 record 10 min every 30 min\n"
                              "astronomical dawn - 09:00 from 11-01 to 02-28 on sat,sun\n"
                              "18:00-24:00 from 2027-05-01 to 2027-05-31 on mon-fri\n");
    EXPECT_EQ(s.zone, "Europe/Berlin");
    EXPECT_EQ(s.unsynchronized, Unsynchronized::Follow);
    // Eleven lines less the comment, the two settings and the empty line leave seven rules. It is
    // an ASSERT because the checks below index into the vector.
    ASSERT_EQ(s.rules.size(), 7u);
    // Lines that make no rule still count: the first rule comes after four of them and so has
    // number 5.
    EXPECT_EQ(s.rules[0].line, 5);
    EXPECT_EQ(s.rules[0].start.clockSeconds, 6 * 3600);
    EXPECT_EQ(s.rules[0].end.clockSeconds, 9 * 3600 + 1800);
    // The trailing comment and the blanks before it are not part of the rule's text, which is also
    // the name its windows carry in a plan.
    EXPECT_EQ(s.rules[1].text, "sunrise-01:00 - sunrise+03:00");
    EXPECT_TRUE(s.rules[1].start.bySun);
    // The hyphen has two meanings. Right after a sun event and before a time it is a negative
    // offset, here one hour or -3600 s; the next one on the line separates start from end. In
    // "civil dusk-nautical dawn" the same sign, without blanks, is the separator.
    EXPECT_EQ(s.rules[1].start.offsetSeconds, -3600);
    EXPECT_EQ(s.rules[1].end.offsetSeconds, 3 * 3600);
    EXPECT_EQ(s.rules[2].start.event, SunEvent::Sunset);
    EXPECT_EQ(s.rules[2].end.event, SunEvent::Sunrise);
    EXPECT_EQ(s.rules[2].end.offsetSeconds, 0);
    EXPECT_EQ(s.rules[3].start.event, SunEvent::CivilDusk);
    EXPECT_EQ(s.rules[3].end.event, SunEvent::NauticalDawn);
    EXPECT_EQ(s.rules[4].recordSeconds, 600);
    EXPECT_EQ(s.rules[4].everySeconds, 1800);
    EXPECT_EQ(s.rules[5].start.event, SunEvent::AstronomicalDawn);
    ASSERT_TRUE(s.rules[5].dates);
    // A range without years may run backwards through the calendar: from month 11 to month 2 means
    // over the new year.
    EXPECT_EQ(s.rules[5].dates->fromMonth, 11);
    EXPECT_EQ(s.rules[5].dates->toDay, 28);
    // Bit 0 is Sunday and bit 6 Saturday, the numbering of tm_wday. Monday to Friday are then bits
    // 1 to 5, 2+4+8+16+32 = 62 = 0x3e, as the next check has it.
    EXPECT_EQ(s.rules[5].weekdays, (1u << 0) | (1u << 6));
    EXPECT_EQ(s.rules[6].weekdays, 0x3eu);
    // 24:00 is kept as 86400 and not folded to 0, which would put the end before the 18:00 start.
    EXPECT_EQ(s.rules[6].end.clockSeconds, 86400);
    EXPECT_EQ(s.rules[6].dates->fromYear, 2027);
}

TEST(ScheduleFile, EveryBadLineIsNamedWithItsNumber)
{
    const std::string text = "zone = Mars/Olympus\n"                          // 1
                             "06:00-09:30\n"                                  // 2 good
                             "6:00-6:00\n"                                    // 3
                             "moonrise - 10:00\n"                             // 4
                             "10:00 11:00\n"                                  // 5
                             "10:00-25:00\n"                                  // 6
                             "sunrise+24:00 - sunset\n"                       // 7
                             "10:00-11:00 record 40 min every 30 min\n"       // 8
                             "10:00-11:00 from 13-01 to 01-02\n"              // 9
                             "10:00-11:00 from 2027-05-02 to 2027-05-01\n"    // 10
                             "10:00-11:00 on mon-xyz\n"                       // 11
                             "10:00-11:00 loudly\n"                           // 12
                             "volume = 11\n"                                  // 13
                             "10:00-11:00 on sat from 01-01 to 01-02\n";      // 14: order
    Schedule s;
    // A marker that shows whether a refused text changed the caller's schedule.
    s.zone = "untouched";
    std::string error;
    ASSERT_FALSE(ParseSchedule(text, "/etc/record/schedule", s, error));
    EXPECT_EQ(s.zone, "untouched");
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.back(), '\n') << "an empty line after the last";
    const std::vector<std::string> lines = testsupport::lines(error);
    const int bad[] = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    ASSERT_EQ(lines.size(), std::size(bad)) << error;
    for (size_t i = 0; i < lines.size(); ++i) {
        // rfind with position 0 can match only at the very start, so this tests that the line
        // begins with the path and its number.
        EXPECT_EQ(lines[i].rfind("/etc/record/schedule: line " + std::to_string(bad[i]) + ": ", 0), 0u) << lines[i];
    }
    EXPECT_NE(error.find("no such time zone: 'Mars/Olympus'"), std::string::npos);
    EXPECT_NE(error.find("start and end are the same time"), std::string::npos);
}

TEST(ScheduleFile, AFileWithoutWindowsIsRefused)
{
    Schedule s;
    std::string error;
    // Both lines are good in themselves; it is the lack of any rule that makes the parse fail.
    EXPECT_FALSE(ParseSchedule("# nothing yet\nzone = UTC\n", "s", s, error));
    EXPECT_NE(error.find("no window"), std::string::npos) << error;
}

TEST(Plan, ClockWindowsAcrossMidnightMergedAndCutByDutyCycles)
{
    const int64_t day = utc(2027, 6, 1);
    // Rules that overlap or just touch become one window whose name joins both texts with " + ". A
    // duty cycle counts from the window's start: 13:00-14:05 at 10 of 30 minutes records at 13:00,
    // 13:30 and 14:00, the last cut to 5 minutes by the window's end. The last date of a range
    // belongs to it, as the window on 06-01 shows.
    struct Case {
        const char* name;
        const char* schedule;
        std::vector<std::string> expected; // windows overlapping [day 12:00, day+1 12:00)
    } cases[] = {
        {"acrossMidnight", "22:00-04:00\n",
         {"2027-06-01T22:00:00Z 2027-06-02T04:00:00Z 22:00-04:00"}},
        {"overlapsMerge", "20:00-23:00\n22:00-02:00\n",
         {"2027-06-01T20:00:00Z 2027-06-02T02:00:00Z 20:00-23:00 + 22:00-02:00"}},
        {"touchingMerge", "13:00-14:00\n14:00-15:00\n",
         {"2027-06-01T13:00:00Z 2027-06-01T15:00:00Z 13:00-14:00 + 14:00-15:00"}},
        {"untilMidnight", "23:00-24:00\n",
         {"2027-06-01T23:00:00Z 2027-06-02T00:00:00Z 23:00-24:00"}},
        {"dutyCycle", "13:00-14:05 record 10 min every 30 min\n",
         {"2027-06-01T13:00:00Z 2027-06-01T13:10:00Z 13:00-14:05 record 10 min every 30 min",
          "2027-06-01T13:30:00Z 2027-06-01T13:40:00Z 13:00-14:05 record 10 min every 30 min",
          "2027-06-01T14:00:00Z 2027-06-01T14:05:00Z 13:00-14:05 record 10 min every 30 min"}},
        {"stillOpenAtFrom", "11:00-13:00\n",
         {"2027-06-01T11:00:00Z 2027-06-01T13:00:00Z 11:00-13:00",
          "2027-06-02T11:00:00Z 2027-06-02T13:00:00Z 11:00-13:00"}},
        // 2027-06-01 is a Tuesday, 06-02 a Wednesday.
        {"daysOfTheWeek", "13:00-14:00 on wed\n23:00-23:30 on mon,tue\n",
         {"2027-06-01T23:00:00Z 2027-06-01T23:30:00Z 23:00-23:30 on mon,tue"}},
        {"datesEveryYearOverNewYear", "13:00-14:00 from 12-01 to 06-01\n",
         {"2027-06-01T13:00:00Z 2027-06-01T14:00:00Z 13:00-14:00 from 12-01 to 06-01"}},
        {"datesOutside", "13:00-14:00 from 2027-06-02 to 2027-06-30\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From noon to noon, so a night lies whole inside the range: 22:00-04:00 is hours 22 to 28
        // of 12 to 36. Windows are chosen by overlap and not trimmed, which is why
        // "stillOpenAtFrom" starts at 11:00, an hour before the range. The Wednesday window at
        // 13:00 on 06-02 begins an hour after the range ends and is left out.
        EXPECT_EQ(windows(parsed(c.schedule), day + 12 * 3600, day + 36 * 3600), c.expected);
    }
}

TEST(Plan, ClockTimesFollowTheWallClockOnTheNightsTheClocksChange)
{
    // Europe/Berlin: forward at 01:00Z on 2027-03-28, back at 01:00Z on 2027-10-31.
    const Schedule s = parsed("zone = Europe/Berlin\n00:00-06:00\n");
    // Midnight is still at +1, 23:00Z, and 06:00 is already at +2, 04:00Z. Adding six hours to the
    // start would give 05:00Z, so each end has to be converted by itself.
    EXPECT_EQ(windows(s, utc(2027, 3, 27, 12), utc(2027, 3, 28, 12)),
              std::vector<std::string>{"2027-03-27T23:00:00Z 2027-03-28T04:00:00Z 00:00-06:00"}); // 5 h
    // The other way round: midnight at +2 is 22:00Z and 06:00 at +1 is 05:00Z.
    EXPECT_EQ(windows(s, utc(2027, 10, 30, 12), utc(2027, 10, 31, 12)),
              std::vector<std::string>{"2027-10-30T22:00:00Z 2027-10-31T05:00:00Z 00:00-06:00"}); // 7 h
    // The day after, on the new offset.
    EXPECT_EQ(windows(s, utc(2027, 10, 31, 12), utc(2027, 11, 1, 12)),
              std::vector<std::string>{"2027-10-31T23:00:00Z 2027-11-01T05:00:00Z 00:00-06:00"});
}

TEST(Plan, SunWindowsAndTheirPolarDays)
{
    const Position amsterdam{52.3702, 4.8952}, tromso{69.6492, 18.9553};
    const Schedule s = parsed("zone = UTC\nsunset - sunrise\n");
    // The range stops at midnight but the window is expected to run on to sunrise: an end on the
    // next day is found even when it lies past the range.
    const Plan night = PlanWindows(s, amsterdam, utc(2026, 6, 20, 12), utc(2026, 6, 21, 0));
    ASSERT_EQ(night.windows.size(), 1u);
    // Sunset on 06-20 (about 20:06Z), to the next sunrise (about 03:18Z on 06-21).
    EXPECT_NEAR(night.windows[0].start, utc(2026, 6, 20, 20, 6), 120);
    EXPECT_NEAR(night.windows[0].end, utc(2026, 6, 21, 3, 18), 120);

    const Schedule dawn = parsed("zone = UTC\nsunrise-01:00 - sunrise+03:00\n");
    // With no sunrise neither end of the rule can be placed. The day yields no window but is
    // listed in omitted with the reason, so the gap can be explained to the user.
    const Plan polar = PlanWindows(dawn, tromso, utc(2026, 6, 20), utc(2026, 6, 21));
    EXPECT_TRUE(polar.windows.empty());
    ASSERT_EQ(polar.omitted.size(), 1u);
    EXPECT_EQ(polar.omitted[0].day, "2026-06-20");
    EXPECT_EQ(polar.omitted[0].why, "no sunrise: the sun stays above -0.8 degrees");
    const Plan march = PlanWindows(dawn, tromso, utc(2026, 3, 21), utc(2026, 3, 22));
    ASSERT_EQ(march.windows.size(), 1u);
    // Both ends hang on the same sunrise, one hour before and three after, so the length is
    // exactly 4 h whatever minute the sun rises. No tolerance is needed here, unlike for the
    // sunset above.
    EXPECT_EQ(march.windows[0].end - march.windows[0].start, 4 * 3600);
}

// The system clock's wait: a time already past is reached at once, and a
// readable descriptor (the scheduler's signals) ends a wait of an hour.
// (A step of the clock, which cancels the wait, would set this machine's
// clock: it is left to the system stage.)
TEST(SystemClock, WaitsEndAtTheTimeOrOnTheDescriptor)
{
    std::unique_ptr<Clock> clock = MakeClock();
    const int64_t now = clock->Now();
    // The two clocks are read one after the other and in whole seconds, so a tick may fall between
    // them.
    EXPECT_NEAR(static_cast<double>(now), static_cast<double>(time(nullptr)), 2.0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The pipe is still empty, so only the time can end this wait. It has to come before the write
    // below.
    EXPECT_EQ(clock->WaitUntil(now - 1, fds[0]), Clock::Woke::Reached);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // If the descriptor were not watched, this call would block for the full hour instead of
    // failing.
    EXPECT_EQ(clock->WaitUntil(now + 3600, fds[0]), Clock::Woke::Ready);
    close(fds[0]);
    close(fds[1]);
}

TEST(ScheduleMetrics, TheTwoGauges)
{
    const std::string text = ScheduleMetricsText(true, 1781913600);
    // The newlines on both sides pin a whole sample line: the name must start the line, so a "#
    // HELP" or "# TYPE" line can't match, and the value must end it.
    EXPECT_NE(text.find("\nrecord_schedule_idle 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrecord_schedule_next_window_start_timestamp_seconds 1781913600\n"), std::string::npos);
    EXPECT_NE(ScheduleMetricsText(false, 0).find("\nrecord_schedule_idle 0\n"), std::string::npos);
}

} // namespace

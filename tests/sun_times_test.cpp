// The sun's times against an independent reference, PyEphem (Debian's
// python3-ephem, in the tests only): a table of places and days, each
// event within a minute of the reference's, and the days on which an
// event does not happen (polar day and night) found the same by both.
#include "SunTimes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

struct Place {
    const char* name;
    double latitude, longitude;
};

const Place Places[] = {
    {"equator", 0.0, 0.0},
    {"52N", 52.3702, 4.8952},
    {"69N", 69.6492, 18.9553},
    {"south", -33.8688, 151.2093},
    {"dateline east", -17.7134, 178.065},
    {"dateline west", -13.8333, -171.7667},
};

// 00:00 UTC of each day looked at.
const int64_t Days[] = {
    1781913600, // 2026-06-20
    1797811200, // 2026-12-21
    1774051200, // 2026-03-21
    1790208000, // 2026-09-23
};

const SunEvent Events[] = {SunEvent::Sunrise,      SunEvent::Sunset,       SunEvent::CivilDawn,
                           SunEvent::NauticalDusk, SunEvent::AstronomicalDawn, SunEvent::CivilDusk};

// PyEphem's first event of the kind in [day, day + 1 day): unix seconds, or
// -1 when there is none.
std::vector<long long> referenceTimes(const std::string& scratch)
{
    std::ostringstream script;
    script << "import ephem, calendar\n"
              "def first(lat, lon, day, alt, rising):\n"
              "    o = ephem.Observer(); o.lat = repr(lat); o.lon = repr(lon); o.pressure = 0\n"
              "    o.horizon = ephem.degrees(alt * 3.141592653589793 / 180)\n"
              "    o.date = ephem.Date(day / 86400.0 + 25567.5)\n"
              "    s = ephem.Sun()\n"
              "    try:\n"
              "        d = o.next_rising(s, use_center=True) if rising else o.next_setting(s, use_center=True)\n"
              "    except (ephem.AlwaysUpError, ephem.NeverUpError):\n"
              "        return -1\n"
              "    t = (float(d) - 25567.5) * 86400.0\n"
              "    return round(t) if t < day + 86400 else -1\n";
    for (const Place& p : Places) {
        for (int64_t day : Days) {
            for (SunEvent e : Events) {
                script << "print(first(" << p.latitude << ", " << p.longitude << ", " << day << ", "
                       << SunEventAltitude(e) << ", " << (SunEventRising(e) ? "True" : "False") << "))\n";
            }
        }
    }
    const std::string path = scratch + "/reference.py";
    std::ofstream(path) << script.str();
    FILE* pipe = popen(("/usr/bin/python3 " + path).c_str(), "r");
    std::vector<long long> times;
    if (pipe == nullptr) {
        return times;
    }
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        times.push_back(std::atoll(line));
    }
    pclose(pipe);
    return times;
}

TEST(SunTimes, WithinAMinuteOfTheReferenceAndMissingOnTheSameDays)
{
    testsupport::TempDir scratch;
    const std::vector<long long> reference = referenceTimes(scratch.path());
    ASSERT_EQ(reference.size(), std::size(Places) * std::size(Days) * std::size(Events))
        << "python3-ephem did not answer for every case";
    size_t i = 0;
    int missing = 0;
    for (const Place& p : Places) {
        for (int64_t day : Days) {
            for (SunEvent e : Events) {
                const long long expected = reference[i++];
                const std::vector<int64_t> ours =
                    SunEventTimes(e, Position{p.latitude, p.longitude}, day, day + 86400);
                SCOPED_TRACE(std::string(p.name) + " " + SunEventName(e) + " on the day from " +
                             std::to_string(day));
                if (expected < 0) {
                    ++missing;
                    EXPECT_TRUE(ours.empty()) << "found at " << ours.front() << ", the reference has none";
                    continue;
                }
                ASSERT_FALSE(ours.empty()) << "none found, the reference has " << expected;
                EXPECT_NEAR(static_cast<double>(ours.front()), static_cast<double>(expected), 60.0);
            }
        }
    }
    // The table holds polar day and night (69 N in June and December).
    EXPECT_GT(missing, 0);
}

TEST(SunTimes, PolarDayAndNightAreSaidAsSuch)
{
    const Position tromso{69.6492, 18.9553};
    const int64_t june = 1781913600, december = 1797811200;
    EXPECT_TRUE(SunEventTimes(SunEvent::Sunrise, tromso, june, june + 86400).empty());
    EXPECT_EQ(SunEventMissing(SunEvent::Sunrise, tromso, june, june + 86400), "the sun stays above -0.8 degrees");
    EXPECT_TRUE(SunEventTimes(SunEvent::Sunset, tromso, december, december + 86400).empty());
    EXPECT_EQ(SunEventMissing(SunEvent::Sunset, tromso, december, december + 86400),
              "the sun stays below -0.8 degrees");
    // Civil twilight still comes in the polar night there.
    EXPECT_EQ(SunEventTimes(SunEvent::CivilDawn, tromso, december, december + 86400).size(), 1u);
}

} // namespace

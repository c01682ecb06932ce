/*
 * Finds when the sun passes an event's altitude by sampling its height at fixed steps and halving
 * each step in which it changes sides in the event's direction. An event is reduced to an altitude
 * and a direction, so one search serves dawns and dusks alike. When a range holds no event, a
 * second scan over the same steps gives the reason in words.
 */
#include "SunTimes.h"

#include <libnova/precession.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <cstdio>

namespace {

// Sets both the cost and the resolution: a day takes 144 samples, a year of 366 days 52704.
const int64_t ScanStep = 600; // seconds between samples of the altitude

// 2440587.5 is the Julian day of the unix epoch; the half is there because Julian days begin at
// noon. t = 43200 gives 2440588.0.
double julianDay(int64_t t)
{
    return static_cast<double>(t) / 86400.0 + 2440587.5;
}

std::string degrees(double altitude)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", altitude);
    return text;
}

} // namespace

const char* SunEventName(SunEvent event)
{
    switch (event) {
    case SunEvent::Sunrise: return "sunrise";
    case SunEvent::Sunset: return "sunset";
    case SunEvent::CivilDawn: return "civil dawn";
    case SunEvent::CivilDusk: return "civil dusk";
    case SunEvent::NauticalDawn: return "nautical dawn";
    case SunEvent::NauticalDusk: return "nautical dusk";
    case SunEvent::AstronomicalDawn: return "astronomical dawn";
    case SunEvent::AstronomicalDusk: return "astronomical dusk";
    }
    return "?";
}

double SunEventAltitude(SunEvent event)
{
    switch (event) {
    case SunEvent::Sunrise:
    case SunEvent::Sunset: return LN_SOLAR_STANDART_HORIZON;
    case SunEvent::CivilDawn:
    case SunEvent::CivilDusk: return LN_SOLAR_CIVIL_HORIZON;
    case SunEvent::NauticalDawn:
    case SunEvent::NauticalDusk: return LN_SOLAR_NAUTIC_HORIZON;
    case SunEvent::AstronomicalDawn:
    case SunEvent::AstronomicalDusk: return LN_SOLAR_ASTRONOMICAL_HORIZON;
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

bool SunEventRising(SunEvent event)
{
    return event == SunEvent::Sunrise || event == SunEvent::CivilDawn || event == SunEvent::NauticalDawn ||
           event == SunEvent::AstronomicalDawn;
}

double SunAltitude(const Position& where, int64_t t)
{
    const double jd = julianDay(t);
    ln_equ_posn j2000{}, ofDate{};
    ln_get_solar_equ_coords(jd, &j2000);
    ln_get_equ_prec(&j2000, jd, &ofDate);
    ln_lnlat_posn observer{where.longitude, where.latitude}; // east positive
    ln_hrz_posn horizontal{};
    ln_get_hrz_from_equ(&ofDate, &observer, jd, &horizontal);
    return horizontal.alt;
}

std::vector<int64_t> SunEventTimes(SunEvent event, const Position& where, int64_t from, int64_t to)
{
    const double altitude = SunEventAltitude(event);
    const bool rising = SunEventRising(event);
    std::vector<int64_t> times;
    int64_t a = from;
    double above = SunAltitude(where, a) - altitude;
    while (a < to) {
        const int64_t b = a + ScanStep;
        const double aboveB = SunAltitude(where, b) - altitude;
        // The altitude itself counts as above, so a rising event needs a sample strictly below
        // first, and a setting one ends strictly below.
        if (rising ? (above < 0 && aboveB >= 0) : (above >= 0 && aboveB < 0)) {
            int64_t lo = a, hi = b; // lo on the old side, hi on the new
            // Ten halvings at most bring 600 s down to 1. hi is then the first second on the new
            // side, and that is the time reported.
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                const bool midAbove = SunAltitude(where, mid) - altitude >= 0;
                (midAbove == rising ? hi : lo) = mid;
            }
            // The last step may reach past to: with from 0 and to 1000 the samples are 0, 600 and
            // 1200, and a crossing found at 1100 is dropped.
            if (hi >= from && hi < to) {
                times.push_back(hi);
            }
        }
        a = b;
        above = aboveB;
    }
    return times;
}

std::string SunEventMissing(SunEvent event, const Position& where, int64_t from, int64_t to)
{
    const double altitude = SunEventAltitude(event);
    // Meant for a range in which no event was found: if both sides were seen, only the direction
    // is left as the reason.
    bool anyAbove = false, anyBelow = false;
    for (int64_t t = from; t <= to; t += ScanStep) {
        (SunAltitude(where, t) >= altitude ? anyAbove : anyBelow) = true;
    }
    if (!anyBelow) {
        return "the sun stays above " + degrees(altitude) + " degrees";
    }
    if (!anyAbove) {
        return "the sun stays below " + degrees(altitude) + " degrees";
    }
    return std::string("the sun does not cross ") + degrees(altitude) + " degrees " +
           (SunEventRising(event) ? "rising" : "setting");
}

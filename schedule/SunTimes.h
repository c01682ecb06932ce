// The sun's events at a place: when its centre crosses the altitude of
// sunrise and sunset (-0.8333 degrees: refraction and the sun's radius),
// and of civil, nautical and astronomical twilight (-6, -12, -18 degrees).
//
// The sun's position comes from libnova (VSOP87), precessed from J2000 to
// the date (libnova's solar coordinates are J2000 ones: left as they are,
// every time comes out about 95 s early in the 2020s), and turned into an
// altitude by libnova's horizontal transform; the crossing is then found
// by bisection to the second.
#ifndef SCHEDULE_SUNTIMES_H
#define SCHEDULE_SUNTIMES_H

#include "Deployment.h"

#include <cstdint>
#include <string>
#include <vector>

enum class SunEvent {
    Sunrise,
    Sunset,
    CivilDawn,
    CivilDusk,
    NauticalDawn,
    NauticalDusk,
    AstronomicalDawn,
    AstronomicalDusk
};

// "sunrise", "civil dawn", ...: the names a schedule uses.
const char* SunEventName(SunEvent event);
// The altitude of the sun's centre at the event, in degrees.
double SunEventAltitude(SunEvent event);
// Dawns and sunrise: the sun rising through the altitude.
bool SunEventRising(SunEvent event);

// The altitude of the sun's centre, in degrees, at unix time t.
double SunAltitude(const Position& where, int64_t t);

// The times in [from, to) at which the event happens, in order, each to
// the second. Crossings closer together than the 10-minute scan (a sun
// grazing the altitude near the polar circles) may be missed.
std::vector<int64_t> SunEventTimes(SunEvent event, const Position& where, int64_t from, int64_t to);

// Why an event does not happen in [from, to): "the sun stays above -6.0
// degrees" (polar day, white nights), "... stays below ..." (polar night),
// or "the sun does not cross -6.0 degrees rising" when it crosses only the
// other way.
std::string SunEventMissing(SunEvent event, const Position& where, int64_t from, int64_t to);

#endif

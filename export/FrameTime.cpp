/*
 * Works out when the first frame of a data file was recorded, and how far off that time may be,
 * from a run's report lines and start line. A time known for an earlier point is carried forward
 * by the length of the full files in between, and its accuracy widens with that length. The rest
 * converts between UTC milliseconds, civil dates and the texts made from them; the UTC conversions
 * use their own calendar arithmetic, and only the local time one depends on the process's time
 * zone.
 */
#include "FrameTime.h"

#include "AudioFormat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, so the leap day falls at the end and month lengths follow one
    // formula. 1970-01-01 becomes year 1969, day 306, and comes out as 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For m > 2 the -3 turns into a large unsigned number, and the sum wraps round to the intended
    // value: March gives 0, January 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: day 0 gives era 4, year 369 of it, day 306, and so 1970-01-01.
void civilFromDays(int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// Rounds down where C++ division rounds towards zero: -1 ms over a day's length gives -1, not 0,
// so times before 1970 fall on the right day.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Seconds, and the part of them whose rate is known, of the frames of
// files [from, to) of a run: all of them full.
void countFrames(const RunComments& run, uint32_t from, uint32_t to, double& seconds, double& corrected)
{
    seconds = 0.0;
    corrected = 0.0;
    for (uint32_t f = from; f < to; ++f) {
        const auto line = run.files.find(f);
        if (line != run.files.end() && line->second.rateKnown) {
            // A positive ppm means a fast clock, so the file lasts less than its nominal length:
            // at 20 ppm an hour is about 72 ms shorter.
            const double s = FramesPerFile / (SamplesPerSecond * (1.0 + line->second.ratePpm / 1e6));
            seconds += s;
            corrected += s;
        } else {
            seconds += static_cast<double>(FramesPerFile) / SamplesPerSecond;
        }
    }
}

// Each second drifts by ppm / 1000 ms, so 1000 s at 50 ppm would be 50 ms. Rounded up, so the
// stated accuracy is not too good.
int64_t driftMs(double seconds, double corrected)
{
    return static_cast<int64_t>(
        std::ceil(((seconds - corrected) * UncorrectedPpm + corrected * CorrectedPpm) * 1e-6 * 1000.0));
}

} // namespace

// Tries the file's own report, then the nearest earlier one, then the run's start line. On failure
// only why is set and time is left as it was.
bool FirstFrameTime(const RunComments& run, uint32_t file, FrameTime& time, std::string& why)
{
    const auto own = run.files.find(file);
    if (own != run.files.end() && own->second.timeKnown) {
        time.utcMs = own->second.firstFrameUtcMs;
        time.source = TimeSource::Report;
        time.accuracyMs = ReportAccuracyMs;
        time.clock = own->second.clock;
        return true;
    }
    // Walks down from file - 1 to 0, and not at all for file 0. The nearest report comes first
    // because fewer files in between mean less drift: with a report at file 3, file 5 is offset by
    // files 3 and 4.
    for (uint32_t f = file; f-- > 0;) {
        const auto earlier = run.files.find(f);
        if (earlier != run.files.end() && earlier->second.timeKnown) {
            double seconds, corrected;
            countFrames(run, f, file, seconds, corrected);
            time.utcMs = earlier->second.firstFrameUtcMs + static_cast<int64_t>(std::llround(seconds * 1000.0));
            time.source = TimeSource::EarlierReport;
            time.accuracyMs = ReportAccuracyMs + driftMs(seconds, corrected);
            time.clock = earlier->second.clock;
            return true;
        }
    }
    if (run.startKnown) {
        double seconds, corrected;
        // The start line stands for the first frame of file 0, so every file before this one is
        // counted.
        countFrames(run, 0, file, seconds, corrected);
        time.utcMs = run.startUtcSeconds * 1000 + static_cast<int64_t>(std::llround(seconds * 1000.0));
        time.source = TimeSource::StartLine;
        time.accuracyMs = StartLineAccuracyMs + driftMs(seconds, corrected);
        time.clock = "unknown";
        return true;
    }
    why = "no \"Start of recording\" line and no report line with a time for this file or an earlier one";
    return false;
}

std::string SourceText(TimeSource source)
{
    switch (source) {
    case TimeSource::Report:
        return "report";
    case TimeSource::EarlierReport:
        return "earlier report + frames";
    case TimeSource::StartLine:
        break;
    }
    return "start line + frames";
}

std::string AccuracyText(int64_t ms)
{
    char text[32];
    // 999 gives "999 ms", 1500 gives "1.5 s".
    if (ms < 1000) {
        std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    }
    return text;
}

int64_t UtcMsFromCivil(int year, int month, int day, int hour, int minute, int second, int ms)
{
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60000 + int64_t{second} * 1000 + ms;
}

void CivilFromUtcMs(int64_t utcMs, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms)
{
    const int64_t days = floorDiv(utcMs, 86400000);
    // Because days was rounded down, rest lies between 0 and 86399999 even for negative times, and
    // none of the fields below can turn negative.
    int64_t rest = utcMs - days * 86400000;
    civilFromDays(days, year, month, day);
    hour = static_cast<int>(rest / 3600000);
    rest %= 3600000;
    minute = static_cast<int>(rest / 60000);
    rest %= 60000;
    second = static_cast<int>(rest / 1000);
    ms = static_cast<int>(rest % 1000);
}

std::string IsoUtcText(int64_t utcMs)
{
    // The first 23 characters run up to the milliseconds, with a four-digit year; this swaps only
    // the trailing Z for a numeric offset.
    return IsoUtcZText(utcMs).substr(0, 23) + "+00:00";
}

std::string IsoUtcZText(int64_t utcMs)
{
    int y, mo, d, h, mi, s, ms;
    CivilFromUtcMs(utcMs, y, mo, d, h, mi, s, ms);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, mo, d, h, mi, s, ms);
    return text;
}

bool LocalToUtcSeconds(int year, int month, int day, int hour, int minute, int second, int64_t& utcSeconds,
                       long& offsetSeconds)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1; // the zone's rules say whether daylight saving time was on
    const std::time_t t = std::mktime(&tm);
    // -1 is mktime's error value but also the second before 1970, so a date of 31 December 1969
    // (year 69, month 11) is not taken for a failure.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
        return false;
    }
    utcSeconds = static_cast<int64_t>(t);
    // mktime has filled this in for the given date, in seconds east of UTC, so daylight saving
    // time is included.
    offsetSeconds = tm.tm_gmtoff;
    return true;
}

std::string OffsetText(long offsetSeconds)
{
    // The sign is taken off first so that it appears once: -19800 gives "-05:30".
    const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return text;
}

/*
 * Works out when the first frame of a data file was captured, from the lines a run logged, and how
 * far that time can be trusted. It takes the nearest reading at or before the file, adds the
 * length of the files in between, and moves the sum over the clock steps logged since. Alerts are
 * placed on the stepped clock by the same routine, so they line up with the file times. The error
 * bound grows with each of these stages, or is given up with a reason when a step or the clock's
 * state leaves it open. The rest converts between calendar dates, UTC milliseconds and text.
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
    // Years are counted from March, so that a leap day falls at the year's end; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. For 2024-03-01 doy is 0, doe is 8766 and the
    // result 19783.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: 19783 gives era 5, year 24 of it, day 0 from March, and so
// 2024-03-01.
void civilFromDays(int64_t z, int& y, int& m, int& d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365, so that the last day of a leap year does not
    // spill into the next.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

int64_t floorDiv(int64_t a, int64_t b)
{
    // C++ division truncates toward zero; one is taken off when the signs differ and a remainder
    // is left, so -1 / 86400000 gives -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

const int64_t NsPerMs = 1000000;

// The frames captured in files [from, to) of a run, all of them full: the
// stored ones and those their lines say were dropped, in seconds, and the
// part of them whose rate is known. A line that does not tell the kinds of
// loss apart leaves its lost frames in doubt: they may or may not be in the
// file.
struct Counted {
    // corrected is the part of seconds whose rate was reported. doubtSeconds is kept apart and not
    // included in seconds.
    double seconds = 0.0;
    double corrected = 0.0;
    double doubtSeconds = 0.0;
};

Counted countFrames(const RunComments& run, uint32_t from, uint32_t to)
{
    Counted c;
    // An empty range, when the reading is the file's own, counts nothing. A file without a line
    // counts as full at the nominal rate.
    for (uint32_t f = from; f < to; ++f) {
        const auto line = run.files.find(f);
        double frames = static_cast<double>(FramesPerFile);
        double rate = SamplesPerSecond;
        bool rated = false;
        if (line != run.files.end()) {
            const FileFigures& figures = line->second.figures;
            if (figures.Gives(LostField(LossKind::RingFull))) {
                // Frames dropped by a full ring are in no file, yet their time passed, so they
                // lengthen the gap to the next file.
                frames += static_cast<double>(figures.lost[LossIndex(LossKind::RingFull)]);
            } else if (figures.Gives(FieldLostFrames)) {
                c.doubtSeconds += static_cast<double>(figures.lostUnsorted) / SamplesPerSecond;
            }
            if (figures.Gives(FieldRatePpm) && figures.rateKnown) {
                // A device running fast fills a file sooner: at +50 ppm the rate is 48002.4 Hz and
                // the same frames last less time.
                rate = SamplesPerSecond * (1.0 + figures.ratePpm / 1e6);
                rated = true;
            }
        }
        const double s = frames / rate;
        c.seconds += s;
        if (rated) {
            c.corrected += s;
        }
    }
    return c;
}

int64_t ceilMs(double seconds)
{
    // The small subtraction keeps floating-point noise from raising a whole number: 3.0000000001
    // ms stays 3, while 2.1 becomes 3.
    return static_cast<int64_t>(std::ceil(seconds * 1000.0 - 1e-9));
}

int64_t driftMs(const Counted& c)
{
    // Time at an unreported rate drifts by the wider tolerance, the rest by the narrower one.
    // Doubtful losses widen the bound by their full length: 0.25 s adds 250 ms.
    return ceilMs(((c.seconds - c.corrected) * UncorrectedPpm + c.corrected * CorrectedPpm) * 1e-6) +
           ceilMs(c.doubtSeconds);
}

std::string clockText(const FileFigures& figures)
{
    if (!figures.Gives(FieldClock)) {
        return "unknown";
    }
    return figures.synchronized ? "synchronized" : "unsynchronized";
}

// Whether the clock as the run's last step left it is shown synchronized:
// by that step's line, or by a line after it whose pair came after every
// step.
bool syncedAfterSteps(const RunComments& run)
{
    if (!run.steps.empty() && run.steps.back().step.clockGiven && run.steps.back().step.synchronized) {
        return true;
    }
    const size_t last = run.steps.empty() ? 0 : run.steps.back().order;
    for (const auto& entry : run.files) {
        const ReportedFile& line = entry.second;
        // A stepped_after of 0 says that no step moved the clock between the line's reading and
        // the line itself, so its state is that of the clock after the last step.
        if (line.order > last && line.figures.Gives(FieldSteppedAfter) && line.figures.steppedAfterNs == 0 &&
            line.figures.Gives(FieldClock) && line.figures.synchronized) {
            return true;
        }
    }
    return false;
}

// Whether a line's time was taken on the clock the run started on: before
// every step, which its stepped_after then sums.
bool onStartClock(const RunComments& run, const ReportedFile& line)
{
    int64_t before = 0;
    for (const ReportedStep& s : run.steps) {
        if (s.order < line.order) {
            if (!s.step.readable) {
                return false;
            }
            before += s.step.byNs;
        }
    }
    // If the line's stepped_after equals the sum of all steps told before it, its reading precedes
    // them all. With steps of +2 s and -0.5 s told earlier, 1.5 s means the start clock and 0
    // means the stepped one.
    return before == (line.figures.Gives(FieldSteppedAfter) ? line.figures.steppedAfterNs : 0);
}

// The synchronization state of the clock the run started on: the earliest
// timed line's on it.
std::string startClock(const RunComments& run)
{
    const ReportedFile* earliest = nullptr;
    for (const auto& entry : run.files) {
        const ReportedFile& line = entry.second;
        // Chosen by the order in which lines were logged, not by file number.
        if (line.figures.timeKnown && onStartClock(run, line) &&
            (earliest == nullptr || line.order < earliest->order)) {
            earliest = &line;
        }
    }
    return earliest != nullptr ? clockText(earliest->figures) : "unknown";
}

// Where a source's reading lies on the clock as stepped.
struct Placement {
    bool placed = true;
    std::string why;      // when not placed
    int64_t movedNs = 0;
    // Each figure summed has its own rounding error, so the count widens the accuracy bound.
    int figures = 0;      // step figures summed into movedNs
    // Kept apart from movedNs, since steps of +1 s and -1 s sum to 0 and still leave a stepped
    // clock.
    bool over = false;    // moved over a step
};

// A reading on the clock as it was when the run's line number `order` was
// written; line, when the reading is a data file's line.
Placement place(const RunComments& run, size_t order, const FileFigures* line)
{
    Placement p;
    if (line != nullptr) {
        if ((line->garbled >> FieldSteppedAfter & 1u) != 0) {
            p.placed = false;
            p.why = "its line's stepped_after cannot be read";
            return p;
        }
        // stepped_after covers the steps between the reading and its line; the loop further down
        // covers those told after the line, so none counts twice. With 2 s here and a later step
        // of -0.5 s, the reading moves by 1.5 s from two figures.
        if (line->Gives(FieldSteppedAfter)) {
            p.movedNs = line->steppedAfterNs;
            if (p.movedNs != 0) {
                ++p.figures;
                p.over = true;
            }
        } else {
            // Without the field, a step told earlier may have come before or after the reading,
            // and nothing here can decide which.
            for (const ReportedStep& s : run.steps) {
                if (s.order < order) {
                    p.placed = false;
                    p.why = "its line does not say whether it was taken before the clock step told before it";
                    return p;
                }
            }
        }
    }
    for (const ReportedStep& s : run.steps) {
        if (s.order <= order) {
            continue;
        }
        if (!s.step.readable) {
            p.placed = false;
            p.why = "a clock step line of the run cannot be read";
            return p;
        }
        p.movedNs += s.step.byNs;
        ++p.figures;
        p.over = true;
    }
    // A placed reading that moved over a step therefore implies that the run has a readable last
    // step, which FirstFrameTime relies on when it takes steps.back().
    if (p.over && (run.steps.empty() || !run.steps.back().step.readable)) {
        p.placed = false;
        p.why = "the run's last clock step line is missing or cannot be read";
    }
    return p;
}

} // namespace

std::vector<Stretch> AlertStretches(const RunComments& run)
{
    std::vector<Stretch> stretches;
    // One stretch of each kind can be open at a time; at holds its index in stretches, as pointers
    // would not survive push_back.
    bool open[2] = {false, false}; // silent, clipping
    size_t at[2] = {0, 0};
    for (const ReportedAlert& a : run.alerts) {
        const AlertFigures& f = a.alert;
        const int which = f.kind == AlertFigures::Silent || f.kind == AlertFigures::Back ? 0 : 1;
        if (f.kind == AlertFigures::Silent || f.kind == AlertFigures::Clipping) {
            // Cleared first, so that if this start cannot be placed, the closing alert that
            // follows does not end an older stretch.
            open[which] = false;
            if (!f.timeKnown) {
                continue;
            }
            // Placed as a data file's line with the same stepped_after.
            FileFigures line;
            // Without the field the bit stays clear, and place then refuses the alert if a step
            // was told before it.
            line.given = f.stepped ? 1u << FieldSteppedAfter : 0u;
            line.steppedAfterNs = f.steppedAfterNs;
            const Placement p = place(run, a.order, &line);
            if (!p.placed) {
                continue;
            }
            const int64_t start = (f.sinceUtcNs + p.movedNs) / NsPerMs;
            // Open-ended until a closing alert gives a duration; StretchesOf cuts it to each file.
            stretches.push_back({which == 0 ? StretchKind::InputSilent : StretchKind::Clipping, start, INT64_MAX});
            open[which] = true;
            at[which] = stretches.size() - 1;
        } else if (open[which]) {
            open[which] = false;
            if (f.durationKnown) {
                // The end comes from the duration and not from a second clock reading, so a step
                // during the alert does not distort its length.
                stretches[at[which]].endUtcMs = stretches[at[which]].startUtcMs + f.durationNs / NsPerMs;
            }
        }
    }
    return stretches;
}

// On failure only why is set and time is left alone.
bool FirstFrameTime(const RunComments& run, uint32_t file, DataFileTime& time, std::string& why)
{
    // The source: a line with a time, this file's or the nearest earlier
    // one's, else the start line.
    const FileFigures* line = nullptr;
    size_t order = 0;
    // Stays 0 when the start line is the source, so all files before this one are counted.
    uint32_t from = 0;
    // Walks down from the file itself to file 0: for file 2 it tries 2, 1 and 0, and stops at the
    // first line with a time.
    for (uint32_t f = file + 1; f-- > 0 && line == nullptr;) {
        const auto found = run.files.find(f);
        if (found != run.files.end() && found->second.figures.timeKnown) {
            line = &found->second.figures;
            order = found->second.order;
            from = f;
        }
    }
    int64_t readingMs = 0;
    int64_t baseMs = 0;
    DataFileTime t;
    if (line != nullptr) {
        readingMs = line->firstFrameUtcNs / NsPerMs;
        t.source = from == file ? TimeSource::Report : TimeSource::EarlierReport;
        baseMs = ReportAccuracy(run);
    } else if (run.startKnown) {
        readingMs = run.startUtcSeconds * 1000;
        order = run.startOrder;
        t.source = TimeSource::StartLine;
        baseMs = StartLineAccuracyMs;
    } else {
        why = "no \"Start of recording\" line and no report line with a time for this file or an earlier one";
        return false;
    }
    const Counted counted = countFrames(run, from, file);
    const int64_t countedMs = static_cast<int64_t>(std::llround(counted.seconds * 1000.0));

    // line is null for the start line, which has no stepped_after, so only the steps told after it
    // count.
    const Placement p = place(run, order, line);
    t.movedMs = p.movedNs / NsPerMs;
    // A reading of 10:00:00 with a step of +2 s and 600 s of frames since gives 10:10:02;
    // beforeStepUtcMs leaves the step out and gives 10:10:00.
    t.utcMs = readingMs + t.movedMs + countedMs;
    t.beforeStepUtcMs = readingMs + countedMs;
    t.runStepped = !run.steps.empty();
    for (const auto& entry : run.files) {
        t.runStepped = t.runStepped || entry.second.figures.Gives(FieldSteppedAfter);
    }
    if (p.over) {
        t.clock = syncedAfterSteps(run) ? "synchronized" : "unknown";
    } else if (line != nullptr) {
        t.clock = clockText(*line);
    } else {
        t.clock = startClock(run);
    }

    t.accuracyMs = baseMs + driftMs(counted) + p.figures * StepFigureAccuracyMs;
    // The first reason that applies is the one told: a time that cannot be placed makes the
    // clock's state irrelevant.
    if (!p.placed) {
        t.accuracyKnown = false;
        t.unknownWhy = "the system clock was stepped during the run and this time could not be placed on the stepped "
                       "clock: " + p.why;
    } else if (p.over && t.clock != "synchronized") {
        t.accuracyKnown = false;
        t.unknownWhy = "the system clock was stepped during the run and not seen synchronized after the step";
    } else if (t.clock == "unsynchronized") {
        t.accuracyKnown = false;
        t.unknownWhy = "the system clock was not synchronized";
    } else if (p.over && (line != nullptr ? clockText(*line) : startClock(run)) != "synchronized") {
        // Before the step the clock ran free: held to the crystal's
        // tolerance from the reading to the step.
        const int64_t lastStepMs = run.steps.back().step.atUtcNs / NsPerMs;
        const int64_t untilStepMs = lastStepMs - (readingMs + t.movedMs);
        // A reading that already lies at or after the last step adds no free-running time.
        if (untilStepMs > 0) {
            t.accuracyMs += ceilMs(static_cast<double>(untilStepMs) / 1000.0 * UncorrectedPpm * 1e-6);
        }
    }
    // Zero here does not mean exact; accuracyKnown must be read first.
    if (!t.accuracyKnown) {
        t.accuracyMs = 0;
    }
    time = t;
    return true;
}

int64_t ReportAccuracy(const RunComments& run)
{
    // Without the device's buffer size the general bound applies.
    if (run.device.periods == 0) {
        return ReportAccuracyMs;
    }
    // Rounded up: the bound is never stated tighter than it is.
    const uint64_t frames = run.device.BufferFrames();
    // 1024 frames last 21.3 ms and are stated as 22.
    return static_cast<int64_t>((frames * 1000 + SamplesPerSecond - 1) / SamplesPerSecond);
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

std::string AccuracyText(const DataFileTime& time)
{
    return time.accuracyKnown ? AccuracyText(time.accuracyMs) : "unknown (" + time.unknownWhy + ")";
}

std::string AccuracyPhrase(const DataFileTime& time)
{
    return time.accuracyKnown ? "within " + AccuracyText(time.accuracyMs) : "accuracy unknown: " + time.unknownWhy;
}

std::string MovedText(int64_t ms)
{
    return SignedSecondsText(ms * NsPerMs) + " s";
}

std::string AccuracyText(int64_t ms)
{
    char text[32];
    // 999 gives "999 ms" and 1500 gives "1.5 s".
    if (ms < 1000) {
        std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
    } else {
        std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
    }
    return text;
}

int64_t UtcMsFromCivil(int year, int month, int day, int hour, int minute, int second, int ms)
{
    // The fields are not checked; a second of 60 simply runs into the next minute.
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return ((days * 24 + hour) * 60 + minute) * 60000 + int64_t{second} * 1000 + ms;
}

void CivilFromUtcMs(int64_t utcMs, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms)
{
    // Rounding down keeps rest from going negative before 1970: -1 ms is day -1 with 86399999 ms
    // left, which is 1969-12-31 23:59:59.999.
    const int64_t days = floorDiv(utcMs, 86400000);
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
    // The first 23 characters run through the milliseconds, for years of four digits, and drop
    // only the Z.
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
    // Reads the fields in the process's own time zone.
    const std::time_t t = std::mktime(&tm);
    // mktime returns -1 for failure, but also for the last second before 1970 UTC; the local date
    // of 31 December 1969 tells that case apart.
    if (t == static_cast<std::time_t>(-1) && !(tm.tm_year == 69 && tm.tm_mon == 11 && tm.tm_mday == 31)) {
        return false;
    }
    utcSeconds = static_cast<int64_t>(t);
    // mktime fills this in with the offset in force at that moment, daylight saving time included,
    // in seconds east of UTC.
    offsetSeconds = tm.tm_gmtoff;
    return true;
}

std::string OffsetText(long offsetSeconds)
{
    // The sign is written separately, since dividing would lose it for offsets under an hour:
    // -1800 gives "-00:30".
    const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    char text[48];
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offsetSeconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    return text;
}

// The UTC time of a data file's first frame, where it came from and how
// exact it is.
//
// Best is the file's own health report line (first_frame_utc: the system
// clock when the frame reached the recorder, to the millisecond). Without
// one, the time is counted on from the nearest earlier file of the run that
// has such a line, or else from the run's "Start of recording" line (local
// time, whole seconds, written just before the audio stream was opened),
// over the frames captured before the file: those stored, and those the
// lines say were dropped because the ring was full, 48000 a second,
// corrected by a file's rate_ppm where its line gives one.
//
// Every time is given on the system clock as the run's last step left it
// (a board without a battery clock starts on a stale one, and NTP steps it):
// a line's time moves by its stepped_after and by every clock step told
// after the line; the start line, written before any step, by all of them.
// A time is stated within an accuracy only when the clock it ends on is
// known to be synchronized, or when nothing says otherwise (a start line in
// a run without report lines); else its accuracy is unknown, and says why.
#ifndef EXPORT_FRAMETIME_H
#define EXPORT_FRAMETIME_H

#include "Comments.h"
#include "Sidecar.h"

#include <cstdint>
#include <string>
#include <vector>

enum class TimeSource {
    Report,            // the file's own "file" line
    EarlierReport,     // an earlier file's line plus the frames between
    StartLine,         // "Start of recording" plus the frames before the file
};

struct DataFileTime {
    int64_t utcMs = 0; // on the clock as stepped
    TimeSource source = TimeSource::StartLine;
    bool accuracyKnown = true;
    int64_t accuracyMs = 0;   // the time is within this of the true one
    std::string unknownWhy;   // when the accuracy is unknown
    std::string clock = "unknown"; // "synchronized", "unsynchronized" or "unknown": the clock utcMs is on
    // In a run whose system clock was stepped: how far this time was moved
    // onto the clock as stepped, and the time as its source read it.
    bool runStepped = false;
    int64_t movedMs = 0;
    int64_t beforeStepUtcMs = 0;
};

// How far a count of frames at 48000 a second, whose rate is unknown, may
// be off: a sound card's crystal runs within about this of its rate. The
// system clock, free running before NTP set it, is held to the same.
const double UncorrectedPpm = 100.0;
// And one whose rate the report measured.
const double CorrectedPpm = 1.0;
// The input latency in a report time where the run does not tell its
// device's buffer (a period or two of the driver's buffer), and the "Start
// of recording" line's: whole seconds, and the stream opened after it.
const int64_t ReportAccuracyMs = 20;
const int64_t StartLineAccuracyMs = 2000;
// Each figure of a step or stepped_after is rounded to the millisecond.
const int64_t StepFigureAccuracyMs = 1;

// The time of the first frame of data file `file` of a run whose data files
// before it are all full; false (and why) when the comments give no way.
bool FirstFrameTime(const RunComments& run, uint32_t file, DataFileTime& time, std::string& why);

// How late a report time of the run may be: the device's buffer, which a
// frame cannot have waited in for longer without being overwritten (and
// told as lost), where the run's "device" line gives it; else
// ReportAccuracyMs.
int64_t ReportAccuracy(const RunComments& run);

// The run's input alerts as stretches (InputSilent, Clipping) on the clock
// as stepped: from a beginning line's since= to since= plus its end line's
// after=, or on to the run's end (INT64_MAX) when no end line follows. A
// beginning whose time is unknown or cannot be placed on that clock gives
// no stretch.
std::vector<Stretch> AlertStretches(const RunComments& run);

// "report", "earlier report + frames", "start line + frames".
std::string SourceText(TimeSource source);
// "20 ms", "2.1 s".
std::string AccuracyText(int64_t ms);
// The accuracy of a time: "20 ms", or "unknown (<why>)".
std::string AccuracyText(const DataFileTime& time);
// "within 20 ms", or "accuracy unknown: <why>".
std::string AccuracyPhrase(const DataFileTime& time);
// "+432000.000 s"
std::string MovedText(int64_t ms);

// Calendar helpers in UTC, valid for any year the recorder can write.
int64_t UtcMsFromCivil(int year, int month, int day, int hour, int minute, int second, int ms);
void CivilFromUtcMs(int64_t utcMs, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);
// 2026-12-15T08:16:45.123+00:00 (GUANO, ISO 8601 with an explicit offset).
std::string IsoUtcText(int64_t utcMs);
// 2026-12-15T08:16:45.123Z
std::string IsoUtcZText(int64_t utcMs);

// A local time of this process's time zone (TZ, else /etc/localtime) in
// seconds since the epoch, and the zone's offset from UTC then.
bool LocalToUtcSeconds(int year, int month, int day, int hour, int minute, int second, int64_t& utcSeconds,
                       long& offsetSeconds);
// "+01:00"
std::string OffsetText(long offsetSeconds);

#endif

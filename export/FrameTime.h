// The UTC time of a data file's first frame, where it came from and how
// exact it is.
//
// Best is the file's own health report line (first_frame_utc: the system
// clock when the frame reached the recorder, to the millisecond). Without
// one, the time is counted on from the nearest earlier file of the run that
// has such a line, or else from the run's "Start of recording" line (local
// time, whole seconds, written just before the audio stream was opened),
// over the frames stored before the file: 48000 a second, corrected by a
// file's rate_ppm where its line gives one.
#ifndef EXPORT_FRAMETIME_H
#define EXPORT_FRAMETIME_H

#include "Comments.h"

#include <cstdint>
#include <string>

enum class TimeSource {
    Report,            // the file's own "file" line
    EarlierReport,     // an earlier file's line plus the frames between
    StartLine,         // "Start of recording" plus the frames before the file
};

struct FrameTime {
    int64_t utcMs = 0;
    TimeSource source = TimeSource::StartLine;
    int64_t accuracyMs = 0; // the time is within this of the true one
    std::string clock = "unknown";
};

// How far a count of frames at 48000 a second, whose rate is unknown, may
// be off: a sound card's crystal runs within about this of its rate.
const double UncorrectedPpm = 100.0;
// And one whose rate the report measured.
const double CorrectedPpm = 1.0;
// The input latency in a report time (a period or two of the driver's
// buffer), and the "Start of recording" line's: whole seconds, and the
// stream opened after it.
const int64_t ReportAccuracyMs = 20;
const int64_t StartLineAccuracyMs = 2000;

// The time of the first frame of data file `file` of a run whose data files
// before it are all full; false (and why) when the comments give no way.
bool FirstFrameTime(const RunComments& run, uint32_t file, FrameTime& time, std::string& why);

// "report", "earlier report + frames", "start line + frames".
std::string SourceText(TimeSource source);
// "20 ms", "2.1 s".
std::string AccuracyText(int64_t ms);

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

// What a run's comments file tells the exporter: when the run started, the
// name of the machine it was recorded on, and, with the health report on,
// the sound device's buffer, each data file's line and every step of the
// system clock. A comments line is "<ctime>: <run directory>: <text>"
// (LogLayout.h); the ctime text is the recorder's local time in whole
// seconds. The report's texts are read with the recorder's own definitions
// (ReportLines.h).
#ifndef EXPORT_COMMENTS_H
#define EXPORT_COMMENTS_H

#include "ReportLines.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A line, and where it stands among the run's lines: a time is on the
// clock as it was when its line was written, and the clock steps told
// after that line moved it.
struct ReportedFile {
    FileFigures figures;
    size_t order = 0;
};

struct ReportedStep {
    ClockStepFigures step;
    size_t order = 0;
};

struct ReportedAlert {
    AlertFigures alert;
    size_t order = 0;
};

struct RunComments {
    // "Start of recording", read as local time by the exporter's time zone.
    bool startKnown = false;
    int64_t startUtcSeconds = 0;
    long startUtcOffsetSeconds = 0;       // local time minus UTC at that moment
    size_t startOrder = 0;
    std::map<uint32_t, ReportedFile> files; // by data file number; the last line wins
    std::vector<ReportedStep> steps;        // in the order told
    std::vector<ReportedAlert> alerts;      // in the order told
    std::string host;                       // "" when no line names it
    // The sound device's buffer as granted (its "device" line, the first);
    // periods 0 when no line tells it.
    DeviceBufferFigures device;
};

// "Thu Dec 14 11:02:00 2023" (ctime, without its newline) into broken-down
// time; false when the text is not in that form.
bool ParseCtime(const std::string& text, int& year, int& month, int& day, int& hour, int& minute, int& second);

// The ctime text and the text of a comments line that run `runName`
// ("R00003") wrote: its run directory, whatever the path before it, ends in
// that name. False for any other line.
bool SplitCommentLine(const std::string& line, const std::string& runName, std::string& when, std::string& text);

// The comments of run `runName`. Lines that are not that run's comments
// lines are passed over: a comments file may hold other runs' lines (the
// data directory's holds every run's), and a damaged line says nothing the
// exporter could rely on.
RunComments ParseComments(const std::string& content, const std::string& runName);

#endif

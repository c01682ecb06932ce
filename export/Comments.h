// What a run's comments file tells the exporter: when the run started and,
// with the health report on, each data file's "file" line. A comments line
// is "<ctime>: <run directory>: <text>" (LogLayout.h); the ctime text is the
// recorder's local time in whole seconds.
#ifndef EXPORT_COMMENTS_H
#define EXPORT_COMMENTS_H

#include "LossKinds.h"

#include <cstdint>
#include <map>
#include <string>

// One health report "file" line; a field the line gives as "unknown" (or
// does not give) is not known.
struct FileLine {
    bool framesKnown = false;
    uint64_t frames = 0;
    bool timeKnown = false;
    int64_t firstFrameUtcMs = 0;
    std::string clock = "unknown";     // "synchronized", "unsynchronized" or "unknown"
    bool rateKnown = false;
    double ratePpm = 0.0;
    std::string rateText = "unknown";  // as the line writes it, e.g. "+12.3"
    std::string lostFrames = "unknown";
    // By kind (LossKinds.h); "unknown" in a line written before the kinds.
    std::string lostByKind[LossKindCount] = {"unknown", "unknown"};
};

struct RunComments {
    // "Start of recording", read as local time by the exporter's time zone.
    bool startKnown = false;
    int64_t startUtcSeconds = 0;
    long startUtcOffsetSeconds = 0;    // local time minus UTC at that moment
    std::map<uint32_t, FileLine> files; // by data file number; the last line wins
};

// "Thu Dec 14 11:02:00 2023" (ctime, without its newline) into broken-down
// time; false when the text is not in that form.
bool ParseCtime(const std::string& text, int& year, int& month, int& day, int& hour, int& minute, int& second);

// "2026-12-15T08:16:45.123Z" into milliseconds since the epoch.
bool ParseUtcMs(const std::string& text, int64_t& ms);

// The text of a comments line (after "<ctime>: <run directory>: "), with
// the ctime text; false when the line is not a comments line.
bool SplitCommentLine(const std::string& line, std::string& when, std::string& text);

// A report text "file D000003 frames=... first_frame_utc=..." into its
// data file number and fields; false when it is no such line.
bool ParseFileLine(const std::string& text, uint32_t& file, FileLine& line);

// The whole comments file. Lines that are not comments lines are passed
// over (the recorder writes whole lines; a damaged one says nothing the
// exporter could rely on).
RunComments ParseComments(const std::string& content);

#endif

// The texts that tell how an export goes: the progress line shown on a
// terminal, and the summary at the end.
#ifndef EXPORT_PROGRESS_H
#define EXPORT_PROGRESS_H

#include <cstdint>
#include <string>

// "3/12 files, 0.50 of 2.00 h of audio, 85x real time, 1 min 20 s left"
// doneFrames and totalFrames count audio; work is encoding plus verifying.
std::string ProgressLine(uint64_t filesDone, uint64_t files, double doneFrames, uint64_t totalFrames,
                         double elapsedSeconds);

struct Tally {
    uint64_t exported = 0;
    uint64_t alreadyThere = 0;
    uint64_t live = 0;
    uint64_t empty = 0;
    uint64_t failed = 0;
    uint64_t damaged = 0;       // inputs named on stderr and kept (some exported as far as they go)
    uint64_t removed = 0;
    uint64_t audioFrames = 0;   // of the files exported now
    uint64_t rawBytes = 0;      // of the files exported now
    uint64_t outputBytes = 0;
};

// "record-export: 12 exported to FLAC, 0 already there, 1 being recorded
// (left for later), 12 raw files removed; 2.00 h of audio in 85.2 s (84.5x
// real time); 1382.4 MB raw, 701.3 MB FLAC (50.7 %)"
std::string SummaryLine(const Tally& tally, const std::string& format, double elapsedSeconds);

// "1 min 20 s", "45 s", "2 h 3 min"
std::string DurationText(double seconds);

#endif

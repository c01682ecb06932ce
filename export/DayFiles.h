// The day's products in an output directory, beside the exports: for each
// station and UTC day that the sidecars there reach, the picture
// "<station>_YYYYMMDD.png" and the levels "<station>_YYYYMMDD_levels.csv",
// made from the sidecars of every output of the day (a file that starts
// before midnight and ends after it feeds both days). Each is written under
// a temporary name, synced and renamed over the old one, so that a reader
// sees the old day or the new one, never a part; a killed run's temporary
// files are cleared by the next OutputDir::Open.
//
// Which sidecars feed a day is told by their names (the time stamp in an
// output's name, the last 15 characters before its extension, or before a
// "_2" suffix in names of older exports); what station by their contents. A day is redrawn when asked for all, or when one of
// its sidecars is newer than the oldest of its products or it has none.
#ifndef EXPORT_DAYFILES_H
#define EXPORT_DAYFILES_H

#include "Deployment.h"
#include "SafeOutput.h"

#include <cstdint>
#include <cstdio>
#include <string>

enum class WhichDays { Changed, All };

struct DayDeployment {
    const Deployment* deployment = nullptr;
    // Applied to every day; else only to a day whose sidecars name its id
    // (a card read elsewhere is not given this board's place).
    bool always = false;
};

struct DaysDone {
    unsigned drawn = 0;   // station-days drawn
    unsigned damaged = 0; // sidecars that could not be read: named, left out
    unsigned failed = 0;  // products that could not be written
};

// Lines for the days drawn go to out, problems to err, each prefixed with
// program + ": ".
DaysDone UpdateDays(const OutputDir& dir, WhichDays which, const DayDeployment& deployment,
                    const std::string& program, FILE* out, FILE* err);

std::string DayPictureName(const std::string& station, int64_t dayStartUtcMs);
std::string DayLevelsName(const std::string& station, int64_t dayStartUtcMs);

// The UTC time of the stamp that ends an output's (or its sidecar's) name
// before the extension, "..._YYYYMMDD_HHMMSS.ext" (or "..._YYYYMMDD_HHMMSS_2.ext"),
// and what comes before it; false when there is none.
bool TimeOfOutputName(const std::string& name, int64_t& utcMs, std::string& before);

#endif

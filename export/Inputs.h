// The data files to export, found from the command line's data directories
// and run directories, in recording order, each checked: present, readable,
// of a size the recorder writes, its first frame timed. The files a live
// recorder may still write are marked, as are the ones an earlier export
// removed (the run's Log_exported lists them).
#ifndef EXPORT_INPUTS_H
#define EXPORT_INPUTS_H

#include "Comments.h"
#include "FrameTime.h"
#include "Sidecar.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// Lists, one a line, the data files of a run that an export removed after
// their output was verified: "<data file> <output file name>".
const std::string EXPORTED_FILE = "Log_exported";

struct DataFile {
    std::string path;      // <run dir>/D000002
    std::string runDir;
    std::string runName;   // "R00003"
    std::string name;      // "D000002"
    uint32_t number = 0;
    uint64_t bytes = 0;    // at discovery
    uint64_t frames = 0;   // whole frames
    uint32_t partialBytes = 0; // a trailing partial frame, left out
    dev_t device = 0;
    ino_t inode = 0;
    int64_t mtimeNs = 0;
    bool live = false;     // a recorder may still write it: not exported
    bool lineDue = false;  // ... or its report line is still to come
    uint64_t missingFrames = 0; // shorter than it should be: exported as far as it goes, kept
    DataFileTime time;
    FileFigures line;      // its report line, when the run has one
    bool hasLine = false;
    long zoneOffsetSeconds = 0; // of the start line, when the time came from it
    std::string host;      // the machine the run was recorded on, "" when not known
    // The run's alerts (input silent, clipping) that overlap the file, on
    // the clock its time is on.
    std::vector<Stretch> alerts;
};

struct InputScan {
    std::vector<DataFile> files; // to export, in order (live ones included, marked)
    std::vector<std::string> problems; // "<path>: <what is wrong>", one per path given that is no data or run directory
    // "<path>: <what is wrong>", one per damaged or odd thing found inside:
    // it is left as it is, and the rest exported.
    std::vector<std::string> damaged;
    uint64_t emptyFiles = 0;     // data files of no whole frame: nothing to export
    uint64_t removedBefore = 0;  // listed in Log_exported
};

// Scans every path (a data directory, or a run directory) in order; a run
// reached twice is taken once. Only the recorder's own names count
// (LogLayout.h); state, comments and list files are read only when they
// are regular files, and only so far.
InputScan ScanInputs(const std::vector<std::string>& paths);

#endif

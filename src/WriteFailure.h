// What a failed write to the data log (a full disk, an I/O error) cost:
// said in the comments files, where the disk still takes them, and on
// standard error after the log's own message.
#ifndef WRITE_FAILURE_H
#define WRITE_FAILURE_H

#include "Log.h"

#include <cstdint>
#include <string>

// "N frames (S s) of captured audio not written", S with two decimals.
std::string UnwrittenAudio(uint64_t frames, uint32_t framesPerSecond);

// Cuts the current data file back to whole frames (a write that ran out of
// room may have stored part of one), brings what it keeps to the medium
// before anything else is written, counts what the run's data files keep
// against capturedFrames, and reports the failure with that cost: the
// comment "write failed: <failure>; <cost>", then on standard error the
// failure and "record: <cost>". Never throws.
void ReportWriteFailure(Log& aLog, const std::string& aFailure, uint64_t capturedFrames, uint32_t frameBytes,
                        uint32_t framesPerSecond);

#endif

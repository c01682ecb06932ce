// The texts of the health report's comment lines: a fixed word, then
// key=value fields separated by single spaces, so that grep and awk read
// them. Times are UTC to the millisecond; levels are dBFS against 32768.
#ifndef REPORTLINES_H
#define REPORTLINES_H

#include "LossKinds.h"

#include <cstdint>
#include <string>

// Everything one data file's line says. A figure that could not be had
// (an empty file, too short a file for a rate, a failed statvfs) is
// written as "unknown".
struct FileFigures {
    uint32_t file = 0;
    uint64_t frames = 0;
    bool timeKnown = false;
    int64_t firstFrameUtcNs = 0;
    // The kernel's synchronization state at the pair the time came from
    // (when the time is unknown: at the line's writing).
    bool synchronized = false;
    // Once the run has seen a step of the system clock: how far it was
    // stepped after the pair the time came from (stepped_after=).
    bool clockStepped = false;
    int64_t steppedAfterNs = 0;
    bool rateKnown = false;
    double ratePpm = 0.0;
    double peakDbfs[2] = {0.0, 0.0};
    double rmsDbfs[2] = {0.0, 0.0};
    uint64_t clipped[2] = {0, 0};
    uint64_t zeroFrames = 0;
    // Frames lost of each kind (LossKinds.h); lost_frames is their sum.
    uint64_t lost[LossKindCount] = {0, 0};
    uint64_t overflowBlocks = 0;
    bool freeKnown = false;
    uint64_t freeMinutes = 0;
};

// "file D000003 frames=... lost_frames=7 lost_ring_full=5 lost_overwritten=2
// ... free_minutes=1234"
std::string FileLine(const FileFigures& figures);
// " stepped_after=+3600.123" when shown, else "": seconds the system clock
// was stepped after the time before it was taken.
std::string SteppedAfterField(bool shown, int64_t steppedAfterNs);
// "clock step by=+3600.123 at=2026-12-15T08:16:45.123Z": how far the system
// clock moved against the monotonic clock, in seconds, and its reading,
// after the step, at the pass that saw it.
std::string ClockStepLine(int64_t byNs, int64_t atUtcNs);

// 2026-12-15T08:16:45.123Z: the milliseconds are truncated, not rounded,
// so a time never reads later than the instant it names.
std::string UtcText(int64_t utcNs);
// One decimal; "-inf" for silence; never "-0.0".
std::string DbfsText(double dbfs);
// Signed, one decimal: "+12.3", "-0.4", "+0.0".
std::string PpmText(double ppm);
// Signed seconds to the millisecond: "+3600.123", "-1.000", "+0.000".
std::string SignedSecondsText(int64_t ns);
// Whole seconds and tenths: "75.3".
std::string SecondsText(double seconds);

// The alerts.
std::string SilentLine(bool timeKnown, int64_t sinceUtcNs);
std::string BackLine(double seconds);
std::string ClippingLine(bool timeKnown, int64_t sinceUtcNs);
std::string UnclippedLine(double seconds);
std::string DiskLowLine(uint64_t freeMinutes);

#endif

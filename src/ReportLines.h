// The texts of the health report's comment lines: a fixed word, then
// key=value fields separated by single spaces, so that grep and awk read
// them. Times are UTC to the millisecond; levels are dBFS against 32768.
//
// A data file's line is written and read through one table of its fields
// (FileFieldRules): the recorder writes the line from it, and record-export
// reads the line back with it, so a field added to the line is a row of the
// table and no reader can drop it unnoticed.
#ifndef REPORTLINES_H
#define REPORTLINES_H

#include "LossKinds.h"

#include <cstdint>
#include <string>
#include <vector>

// The fields of a data file's line, in the line's order.
enum FileField : unsigned {
    FieldFrames,
    FieldFirstFrameUtc,
    FieldClock,
    FieldSteppedAfter,
    FieldRatePpm,
    FieldPeakDbfs,
    FieldRmsDbfs,
    FieldClipped,
    FieldZeroFrames,
    FieldLostFrames,
    FieldLostRingFull,
    FieldLostOverwritten,
    FieldOverflowBlocks,
    FieldFreeMinutes,
    FileFieldCount
};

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
    // Of a line read back that gives lost_frames but not the kinds (an
    // older recorder's): its lost_frames.
    uint64_t lostUnsorted = 0;
    uint64_t overflowBlocks = 0;
    bool freeKnown = false;
    uint64_t freeMinutes = 0;

    // Of a line read back: the fields it gave in a form the writer writes,
    // and those it gave in any other form (one bit per FileField each).
    uint32_t given = 0;
    uint32_t garbled = 0;
    bool Gives(FileField field) const { return (given >> field & 1u) != 0; }
};

// One field of the line: its key, and how its value is written and read.
struct FileFieldRule {
    FileField field;
    const char* key;
    // Whether the line has the field at all (stepped_after only once the
    // run's clock was stepped).
    bool (*shown)(const FileFigures&);
    std::string (*write)(const FileFigures&);
    // False when the text is none the writer writes; figures then keep what
    // they held.
    bool (*read)(const std::string& value, FileFigures&);
};

// Every field, in the line's order.
const std::vector<FileFieldRule>& FileFieldRules();

// "file D000003 frames=... free_minutes=1234"
std::string FileLine(const FileFigures& figures);
// A comment text that is a data file's line into its figures (the file
// number, and each field it gives); false when the text is no such line.
// Fields of keys the table does not hold (a newer recorder's) are passed over.
bool ParseFileLine(const std::string& text, FileFigures& figures);
// The field of the frames lost of a kind.
FileField LostField(LossKind kind);
// The value a line gives for a field as the line writes it ("+12.3" for
// rate_ppm), or "unknown" when it gives none.
std::string FileFieldText(const FileFigures& figures, FileField field);

// " stepped_after=+3600.123" when shown, else "": seconds the system clock
// was stepped after the time before it was taken.
std::string SteppedAfterField(bool shown, int64_t steppedAfterNs);
// "clock step by=+3600.123 at=2026-12-15T08:16:45.123Z clock=synchronized":
// how far the system clock moved against the monotonic clock, in seconds,
// its reading, after the step, at the pass that saw it, and whether the
// kernel had it synchronized then.
std::string ClockStepLine(int64_t byNs, int64_t atUtcNs, bool synchronized);
// A clock step line read back; readable is false for one whose figures are
// not in the form written. A line without clock= (an older recorder's)
// does not give the state.
struct ClockStepFigures {
    bool readable = false;
    int64_t byNs = 0;
    int64_t atUtcNs = 0;
    bool clockGiven = false;
    bool synchronized = false;
};
// False when the text is no clock step line.
bool ParseClockStepLine(const std::string& text, ClockStepFigures& step);

// "host name=board7": the machine the run was recorded on, once a run, so
// that what is made of its data later carries the board's name. "" for a
// name a line cannot carry (empty, or holding a space, '=' or a control
// character).
std::string HostLine(const std::string& hostName);
bool ParseHostLine(const std::string& text, std::string& hostName);

// "device buffer=16384 periods=16 period=1024": the sound device's buffer
// as granted when the stream opened, in frames, once a run, where the
// backend tells it (ALSA). A frame reaches the recorder at most that long
// after it was captured: one that waited longer was overwritten, and is
// told as lost. So a report time, taken when the frame reached the
// recorder, is late by at most the buffer.
struct DeviceBufferFigures {
    uint64_t periods = 0;
    uint64_t periodFrames = 0;
    uint64_t BufferFrames() const { return periods * periodFrames; }
};
std::string DeviceBufferLine(const DeviceBufferFigures& device);
// False when the text is no such line, or its figures are not in the form
// written (none zero, buffer the product of the two).
bool ParseDeviceBufferLine(const std::string& text, DeviceBufferFigures& device);

// 2026-12-15T08:16:45.123Z: the milliseconds are truncated, not rounded,
// so a time never reads later than the instant it names.
std::string UtcText(int64_t utcNs);
bool ParseUtcText(const std::string& text, int64_t& utcNs);
// One decimal; "-inf" for silence; never "-0.0".
std::string DbfsText(double dbfs);
// Signed, one decimal: "+12.3", "-0.4", "+0.0".
std::string PpmText(double ppm);
// Signed seconds to the millisecond: "+3600.123", "-1.000", "+0.000".
std::string SignedSecondsText(int64_t ns);
bool ParseSignedSeconds(const std::string& text, int64_t& ns);
// Whole seconds and tenths: "75.3".
std::string SecondsText(double seconds);

// The alerts.
std::string SilentLine(bool timeKnown, int64_t sinceUtcNs);
std::string BackLine(double seconds);
std::string ClippingLine(bool timeKnown, int64_t sinceUtcNs);
std::string UnclippedLine(double seconds);
std::string DiskLowLine(uint64_t freeMinutes);

// An alert line read back: a state's beginning (silent, clipping: since=,
// and stepped_after= once the run's clock was stepped) or its end (back,
// unclipped: after=, the seconds the state lasted from its beginning).
struct AlertFigures {
    enum Kind { Silent, Back, Clipping, Unclipped };
    Kind kind = Silent;
    bool timeKnown = false; // since= gave a time (not "unknown")
    int64_t sinceUtcNs = 0;
    bool stepped = false;   // stepped_after= was given
    int64_t steppedAfterNs = 0;
    bool durationKnown = false;
    int64_t durationNs = 0;
};
// False when the text is no alert line.
bool ParseAlertLine(const std::string& text, AlertFigures& alert);

#endif

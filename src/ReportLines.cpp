#include "ReportLines.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

const char* const Unknown = "unknown";

std::string formatted(const char* format, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string time_or_unknown(bool known, int64_t utcNs)
{
    return known ? UtcText(utcNs) : Unknown;
}

std::string pair_text(const std::string& left, const std::string& right)
{
    return left + "," + right;
}

// " lost_frames=<all> lost_ring_full=<n> lost_overwritten=<n>"
std::string lost_fields(const uint64_t (&lost)[LossKindCount])
{
    uint64_t all = 0;
    std::string byKind;
    for (const LossKindName& k : LossKinds) {
        all += lost[LossIndex(k.kind)];
        byKind += std::string(" ") + k.field + "=" + std::to_string(lost[LossIndex(k.kind)]);
    }
    return " lost_frames=" + std::to_string(all) + byKind;
}

} // namespace

std::string UtcText(int64_t utcNs)
{
    // Floor division, so that instants before 1970 still truncate downwards.
    int64_t seconds = utcNs / 1000000000;
    int64_t remainder = utcNs % 1000000000;
    if (remainder < 0) {
        remainder += 1000000000;
        --seconds;
    }
    const time_t whole = static_cast<time_t>(seconds);
    struct tm parts {};
    if (gmtime_r(&whole, &parts) == nullptr) {
        return Unknown;
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(remainder / 1000000));
    return text;
}

std::string DbfsText(double dbfs)
{
    if (std::isinf(dbfs) && dbfs < 0) {
        return "-inf";
    }
    const std::string text = formatted("%.1f", dbfs);
    return text == "-0.0" ? "0.0" : text;
}

std::string PpmText(double ppm)
{
    const std::string text = formatted("%+.1f", ppm);
    return text == "-0.0" ? "+0.0" : text;
}

std::string SignedSecondsText(int64_t ns)
{
    const std::string text = formatted("%+.3f", static_cast<double>(ns) / 1e9);
    return text == "-0.000" ? "+0.000" : text;
}

std::string SecondsText(double seconds)
{
    return formatted("%.1f", seconds);
}

std::string FileLine(const FileFigures& f)
{
    char name[16];
    std::snprintf(name, sizeof name, "D%06u", static_cast<unsigned>(f.file));
    return std::string("file ") + name + " frames=" + std::to_string(f.frames) +
           " first_frame_utc=" + time_or_unknown(f.timeKnown, f.firstFrameUtcNs) +
           " clock=" + (f.synchronized ? "synchronized" : "unsynchronized") +
           SteppedAfterField(f.clockStepped, f.steppedAfterNs) +
           " rate_ppm=" + (f.rateKnown ? PpmText(f.ratePpm) : Unknown) +
           " peak_dbfs=" + pair_text(DbfsText(f.peakDbfs[0]), DbfsText(f.peakDbfs[1])) +
           " rms_dbfs=" + pair_text(DbfsText(f.rmsDbfs[0]), DbfsText(f.rmsDbfs[1])) +
           " clipped=" + pair_text(std::to_string(f.clipped[0]), std::to_string(f.clipped[1])) +
           " zero_frames=" + std::to_string(f.zeroFrames) + lost_fields(f.lost) +
           " overflow_blocks=" + std::to_string(f.overflowBlocks) +
           " free_minutes=" + (f.freeKnown ? std::to_string(f.freeMinutes) : Unknown);
}

std::string SteppedAfterField(bool shown, int64_t steppedAfterNs)
{
    return shown ? " stepped_after=" + SignedSecondsText(steppedAfterNs) : std::string();
}

std::string ClockStepLine(int64_t byNs, int64_t atUtcNs)
{
    return "clock step by=" + SignedSecondsText(byNs) + " at=" + UtcText(atUtcNs);
}

std::string SilentLine(bool timeKnown, int64_t sinceUtcNs)
{
    return "input silent since=" + time_or_unknown(timeKnown, sinceUtcNs);
}

std::string BackLine(double seconds)
{
    return "input back after=" + SecondsText(seconds);
}

std::string ClippingLine(bool timeKnown, int64_t sinceUtcNs)
{
    return "input clipping since=" + time_or_unknown(timeKnown, sinceUtcNs);
}

std::string UnclippedLine(double seconds)
{
    return "input unclipped after=" + SecondsText(seconds);
}

std::string DiskLowLine(uint64_t freeMinutes)
{
    return "disk low free_minutes=" + std::to_string(freeMinutes);
}

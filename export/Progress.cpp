/*
 * Turns counts of frames, bytes and files into one-line texts for people. Frames become seconds
 * through SamplesPerSecond, and the progress line uses DurationText for its time left. The
 * functions keep no state, so the caller passes the running totals on each call.
 */
#include "Progress.h"

#include "AudioFormat.h"

#include <cmath>
#include <cstdio>

std::string DurationText(double seconds)
{
    // Rounding comes before the unit is chosen, so 3599.6 gives "1 h 0 min" and not "59 min 60 s".
    // A negative time counts as 0.
    const long s = static_cast<long>(std::lround(seconds < 0 ? 0 : seconds));
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld h %ld min", s / 3600, s / 60 % 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%ld min %ld s", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld s", s);
    }
    return text;
}

std::string ProgressLine(uint64_t filesDone, uint64_t files, double doneFrames, uint64_t totalFrames,
                         double elapsedSeconds)
{
    const double doneHours = doneFrames / SamplesPerSecond / 3600.0;
    const double totalHours = static_cast<double>(totalFrames) / SamplesPerSecond / 3600.0;
    std::string speed = "-";
    std::string left = "-";
    // Speed and time left stay "-" for the first half second and until a frame is done, which also
    // keeps both divisions from dividing by zero.
    if (elapsedSeconds > 0.5 && doneFrames > 0) {
        const double realTime = doneFrames / SamplesPerSecond / elapsedSeconds;
        char text[32];
        std::snprintf(text, sizeof text, "%.1fx", realTime);
        speed = text;
        // One hour done of two in 60 s is 60x, so the remaining 3600 s of audio take another 60 s:
        // "1 min 0 s".
        left = DurationText((static_cast<double>(totalFrames) - doneFrames) / SamplesPerSecond / realTime);
    }
    char line[160];
    std::snprintf(line, sizeof line, "%llu/%llu files, %.2f of %.2f h of audio, %s real time, %s left",
                  static_cast<unsigned long long>(filesDone), static_cast<unsigned long long>(files), doneHours,
                  totalHours, speed.c_str(), left.c_str());
    return line;
}

std::string SummaryLine(const Tally& t, const std::string& format, double elapsedSeconds)
{
    const double hours = static_cast<double>(t.audioFrames) / SamplesPerSecond / 3600.0;
    std::string line = "record-export: " + std::to_string(t.exported) + " exported to " + format + ", " +
                       std::to_string(t.alreadyThere) + " already there, " + std::to_string(t.live) +
                       " being recorded (left for later), " + std::to_string(t.empty) + " empty, " +
                       std::to_string(t.failed) + " failed, " + std::to_string(t.removed) + " raw files removed";
    if (t.damaged != 0) {
        line += ", " + std::to_string(t.damaged) + " damaged or odd inputs left as they are";
    }
    char text[200];
    // Without a new export there is no audio or size to report, so this part is dropped; the inner
    // tests guard the divisions by zero.
    if (t.exported != 0) {
        std::snprintf(text, sizeof text, "; %.2f h of audio in %.1f s (%.1fx real time); %.1f MB raw, %.1f MB %s (%.1f %%)",
                      hours, elapsedSeconds, elapsedSeconds > 0 ? hours * 3600.0 / elapsedSeconds : 0.0,
                      static_cast<double>(t.rawBytes) / 1e6, static_cast<double>(t.outputBytes) / 1e6, format.c_str(),
                      t.rawBytes != 0 ? 100.0 * static_cast<double>(t.outputBytes) / static_cast<double>(t.rawBytes)
                                      : 0.0);
        line += text;
    }
    return line;
}

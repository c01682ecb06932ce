/*
 * Writes a station's day as CSV text: lines starting with '#', a header and 1440 rows. The header
 * and the rows are built by two helpers that walk channels and bands in the same order, and a
 * change to one needs the same change in the other. A known microphone sensitivity adds a second
 * set of columns, the same levels shifted by a constant.
 */
#include "DayLevels.h"

#include "DayPicture.h"
#include "FrameTime.h"

#include <cmath>
#include <cstdio>

namespace {

std::string level(float dbfs, double offset)
{
    // The missing and silent cases are settled before the offset is added, so they read the same
    // in the dBFS and dB SPL columns.
    if (std::isnan(dbfs)) {
        return "";
    }
    if (std::isinf(dbfs)) {
        return "-inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", dbfs + offset);
    return text;
}

// The columns of one set of levels: each channel's RMS, then its bands.
void columns(std::string& header, const std::string& suffix)
{
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        header += std::string(",") + ChannelNames[ch] + "_rms" + suffix;
        for (int b = 0; b < DayBands; ++b) {
            header += std::string(",") + ChannelNames[ch] + "_" + std::to_string(DayBandHz[b]) + "Hz" + suffix;
        }
    }
}

// Adds 20 fields, an RMS level and 9 bands for each of 2 channels, each with its comma in front. A
// minute without audio still gets its 20 commas, which keeps the columns aligned.
void values(std::string& row, const Day& day, int minute, double offset)
{
    for (int ch = 0; ch < SidecarChannels; ++ch) {
        row += "," + level(day.MinuteRmsDbfs(ch, minute), offset);
        for (int b = 0; b < DayBands; ++b) {
            row += "," + level(day.MinuteBandDbfs(ch, minute, b), offset);
        }
    }
}

// A line break inside a station or deployment text would start a line without '#', which a reader
// would take for the header or data.
std::string oneLine(std::string s)
{
    for (char& c : s) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

} // namespace

std::string DayLevelsCsv(const Day& day, const Deployment* deployment)
{
    const bool calibrated = deployment != nullptr && deployment->sensitivity.has_value();
    // dB SPL = dBFS - (dBFS that 94 dB SPL reads) + 94
    const double toSpl = calibrated ? 94.0 - *deployment->sensitivity : 0;
    char sensitivity[32] = "";
    if (calibrated) {
        std::snprintf(sensitivity, sizeof sensitivity, "%.2f", *deployment->sensitivity);
    }
    std::string csv;
    csv += "# " + oneLine(day.Station()) + " " + DayDateText(day.StartUtcMs()) +
           " UTC: levels of each minute from " + std::to_string(day.Files()) + " files\n";
    csv += "# levels are dBFS of the input (RMS, a full-scale sine reads -3.01), not dB SPL; "
           "empty: no audio in that minute; -inf: digital silence\n";
    csv += "# " + oneLine(DeploymentLine(day, deployment)) + "\n";
    if (calibrated) {
        csv += std::string("# calibrated: the _dBSPL columns are dB SPL from the microphone's sensitivity, ") +
               sensitivity + " dBFS for 94 dB SPL at 1 kHz (a flat response assumed)\n";
    } else {
        csv += "# not calibrated: no microphone sensitivity was given, so there are no dB SPL columns\n";
    }
    std::string header = "time,audio_seconds";
    columns(header, "");
    if (calibrated) {
        // Must follow the plain columns, as the rows below add the shifted values last.
        columns(header, "_dBSPL");
    }
    csv += header + "\n";
    for (int m = 0; m < DayMinutes; ++m) {
        std::string row = IsoUtcZText(day.StartUtcMs() + m * 60000LL);
        row.erase(row.size() - 5); // whole minutes: ".000Z" off
        row += "Z,";
        char seconds[32];
        // Taken from the frames summed for the minute, so two overlapping files can bring it above
        // 60.
        std::snprintf(seconds, sizeof seconds, "%.3f", day.MinuteSeconds(m));
        row += seconds;
        values(row, day, m, 0);
        if (calibrated) {
            values(row, day, m, toSpl);
        }
        csv += row + "\n";
    }
    return csv;
}

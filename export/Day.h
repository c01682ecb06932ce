// One station's UTC day, gathered from the sidecars of every output that
// holds a part of it (a file that crosses midnight feeds both days). The
// sidecars are added one at a time and reduced at once, so that a day of
// ten-minute files never sits in memory whole (a board has little): the
// spectra to the picture's grid, a column per minute and a row per
// frequency step, as mean power; the levels of each minute, weighted by the
// frames each file holds of it; the stretches that are not audio; and the
// time recorded.
#ifndef EXPORT_DAY_H
#define EXPORT_DAY_H

#include "Sidecar.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

constexpr int64_t DayMs = 86400000;
constexpr int DayMinutes = 1440;
// Frequency rows of the grid, 0 Hz to DayTopHz: 80 Hz each.
constexpr int DayRows = 300;
constexpr double DayTopHz = 24000;
// The standard octave bands of the levels, by their nominal centres.
constexpr int DayBands = 9;
constexpr int DayBandHz[DayBands] = {63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
const char* const ChannelNames[SidecarChannels] = {"left", "right"};

// The UTC midnight that starts the day holding utcMs.
int64_t DayStartOf(int64_t utcMs);
// "2026-12-15" and "20261215".
std::string DayDateText(int64_t dayStartUtcMs);
std::string DayCompactDate(int64_t dayStartUtcMs);

class Day {
public:
    Day(std::string station, int64_t dayStartUtcMs);

    // The part of one output's sidecar that lies inside the day.
    void Add(const Sidecar& sidecar);

    const std::string& Station() const { return m_Station; }
    int64_t StartUtcMs() const { return m_Start; }
    // The deployment ids the day's sidecars name (none when they name none).
    const std::set<std::string>& DeploymentIds() const { return m_Ids; }
    unsigned Files() const { return m_Files; }

    // Seconds of the day that some output holds.
    double RecordedSeconds() const;
    // Seconds of the day lost (a full ring, overwritten by the device).
    double LostSeconds() const;
    // The stretches that are not audio, cut to the day.
    const std::vector<Stretch>& Stretches() const { return m_Stretches; }

    // Whether any spectrum falls into the minute's column.
    bool ColumnHasSpectrum(int column) const { return m_ColumnFrames[column] > 0; }
    // The mean power of a grid cell in dBFS: -inf for no signal, NaN where
    // no spectrum reaches it (no recording, or above the file's Nyquist).
    float CellDbfs(int channel, int column, int row) const;

    // The minute's audio in seconds, and its levels in dBFS (NaN without
    // audio, -inf for no signal). band indexes DayBandHz.
    double MinuteSeconds(int minute) const { return m_Minutes[minute].seconds; }
    float MinuteRmsDbfs(int channel, int minute) const;
    float MinuteBandDbfs(int channel, int minute, int band) const;

private:
    struct Minute {
        double frames = 0;
        double seconds = 0;
        double rmsPower[SidecarChannels] = {};
        double bandPower[SidecarChannels][DayBands] = {};
        double bandFrames[SidecarChannels][DayBands] = {};
    };
    size_t cell(int channel, int column, int row) const
    {
        return (static_cast<size_t>(channel) * DayMinutes + column) * DayRows + row;
    }

    std::string m_Station;
    int64_t m_Start;
    std::set<std::string> m_Ids;
    unsigned m_Files = 0;
    std::vector<double> m_Power;         // channel x column x row: sum of power x frames
    std::vector<double> m_CellFrames;    // channel x column x row: frames that reached the cell
    std::vector<double> m_ColumnFrames;  // column
    std::vector<Minute> m_Minutes;
    std::vector<Stretch> m_Stretches;
    std::vector<std::pair<int64_t, int64_t>> m_Recorded; // [start, end) in UTC ms
};

#endif

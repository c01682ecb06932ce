// What one data file's export leaves beside its output so that the day can
// still be drawn and summed up after the raw file is freed: the spectrum of
// each channel averaged over fixed intervals, the levels of each minute,
// and the stretches that are not audio. Written in the export's one pass
// over the data; read by the day's picture and levels.
#ifndef EXPORT_SIDECAR_H
#define EXPORT_SIDECAR_H

#include <cstdint>
#include <string>
#include <vector>

constexpr int SidecarChannels = 2;

// One averaging interval: mean power per frequency bin (0 Hz .. Nyquist),
// in dBFS, per channel (-inf: no signal at all). Intervals lie on a grid of
// intervalSeconds of the UTC clock; startUtcMs is the time of the
// interval's first frame in this file (the grid's start but in a file's
// first interval), and its frames follow at sampleRate.
struct SpectrumInterval {
    int64_t startUtcMs = 0;
    uint64_t frames = 0;
    std::vector<float> dbfs[SidecarChannels];
};

// One minute of the UTC clock (or the part of it this file holds): RMS
// level and standard octave-band levels in dBFS, per channel (-inf: no
// signal at all). The octave bands are empty when the file holds too little
// of the minute for one FFT frame (its first or last few milliseconds).
struct MinuteLevels {
    int64_t minuteUtcMs = 0; // start of the clock's minute
    uint64_t frames = 0;     // frames of this file inside it
    float rmsDbfs[SidecarChannels] = {};
    std::vector<float> octaveDbfs[SidecarChannels]; // one per Sidecar::octaveCentresHz
};

// What is not audio, or not sound audio: lost stretches and the alerts of
// the recorder's report lines. Frames lost to a full ring are in no file:
// their stretch follows the file's last frame; the others lie inside the
// file's span.
enum class StretchKind { LostRingFull, LostOverwritten, InputSilent, Clipping };

struct Stretch {
    StretchKind kind = StretchKind::LostRingFull;
    int64_t startUtcMs = 0;
    int64_t endUtcMs = 0;
};

struct Sidecar {
    std::string station;     // the outputs' prefix
    std::string output;      // the output's file name this sidecar belongs to
    std::string deploymentId;
    int sampleRate = 48000;
    int fftSize = 0;         // bins = fftSize / 2 + 1, bin k at k * sampleRate / fftSize Hz
    double intervalSeconds = 0;
    std::vector<double> octaveCentresHz;
    int64_t firstFrameUtcMs = 0;
    uint64_t frames = 0;
    std::vector<SpectrumInterval> intervals;
    std::vector<MinuteLevels> minutes;
    std::vector<Stretch> stretches;
};

// "<output without its extension>.spectra": beside the output.
std::string SidecarPath(const std::string& outputPath);

// Written under a temporary name, synced and renamed into place.
bool WriteSidecar(const std::string& path, const Sidecar& sidecar, std::string& error);
// False with one line naming the file and what is wrong with it.
bool ReadSidecar(const std::string& path, Sidecar& sidecar, std::string& error);

#endif

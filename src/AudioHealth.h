// Level figures and input alerts over the stored stream of two-channel,
// signed 16-bit frames (native byte order), read piece by piece in stream
// order.
//
// Alerts:
// - silent: every sample has been 0 for SilentSeconds; "back" when a frame
//   with any other sample follows.
// - clipping: ClippedSeconds consecutive seconds of the stream, each with at
//   least one sample in ClippedShareDivisor (1 %) at full scale. A loud
//   recording touches full scale on a few transient peaks; a hundredth of
//   all samples on the rails, second after second, is an overloaded input
//   or too much gain, and the audio is distorted. It ends after as many
//   consecutive seconds below that share.
// Seconds are stream seconds (48000 frames from the stream's start), so the
// alerts are the same however fast the audio is read.
#ifndef AUDIOHEALTH_H
#define AUDIOHEALTH_H

#include "AudioFormat.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The figures of one stretch of frames.
struct LevelStats {
    uint64_t frames = 0;
    uint32_t peak[2] = {0, 0}; // largest magnitude, 0 .. 32768
    uint64_t sumSquares[2] = {0, 0};
    uint64_t clipped[2] = {0, 0}; // samples at 32767 or -32768
    uint64_t zeroFrames = 0;      // frames whose every sample is 0

    // dBFS against 32768: -inf for no signal, 0.0 for a full-scale sample.
    double PeakDbfs(int channel) const;
    // A full-scale sine reads -3.0 here.
    double RmsDbfs(int channel) const;
    // Takes in the figures of another stretch.
    void Add(const LevelStats& other);
};

struct HealthEvent {
    enum Kind { Silent, Back, Clipping, Unclipped };
    Kind kind;
    uint64_t since;    // stored frame at which the state began
    uint64_t duration; // Back, Unclipped: frames the state lasted
};

class AudioHealth {
public:
    static const uint32_t Rate = SamplesPerSecond;
    static const uint32_t SilentSeconds = 60;
    static const uint32_t ClippedSeconds = 10;
    static const uint32_t ClippedShareDivisor = 100;

    AudioHealth();

    // Adds whole frames (bytes / 4 of them) to stats and to the alert state;
    // any alert they raise is appended to events. The frames follow those
    // of the previous call in the stream.
    void Analyse(const uint8_t* bytes, size_t frames, LevelStats& stats, std::vector<HealthEvent>& events);

    uint64_t Position() const { return m_Position; }

private:
    void endSecond(uint64_t clippedSamples, std::vector<HealthEvent>& events);

    uint64_t m_Position;        // stored frames analysed so far
    uint64_t m_Zero_run_start;  // first frame of the current all-zero run
    bool m_Silent;              // the silent alert is out
    uint64_t m_Second_clipped;  // samples at full scale in the current second
    uint32_t m_Clip_streak;     // consecutive seconds on one side of the share
    uint64_t m_Clip_start;      // first frame of the streak's first second
    uint64_t m_Clip_begun;      // first frame of the clipping the alert is out for
    bool m_Clipping;            // the clipping alert is out
};

#endif

#include "AudioHealth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

const double FullScale = 32768.0;
const uint64_t FramesPerSecond = AudioHealth::Rate;
const uint64_t SilentFrames = uint64_t{AudioHealth::SilentSeconds} * AudioHealth::Rate;
const uint64_t ClippedPerSecond = 2 * FramesPerSecond / AudioHealth::ClippedShareDivisor;

double decibels(double ratio)
{
    return ratio > 0.0 ? 20.0 * std::log10(ratio) : -std::numeric_limits<double>::infinity();
}

// The sums of one piece: kept in locals so the loop stays in registers.
struct Piece {
    uint32_t peak[2] = {0, 0};
    uint64_t sumSquares[2] = {0, 0};
    uint64_t clipped[2] = {0, 0};
    uint64_t zeroFrames = 0;
    size_t firstSound = SIZE_MAX; // first frame with a sample other than 0
    size_t lastSound = SIZE_MAX;
};

void measure(const uint8_t* bytes, size_t frames, Piece& p)
{
    for (size_t i = 0; i < frames; ++i) {
        int16_t s[2];
        std::memcpy(s, bytes + 4 * i, sizeof s);
        for (int c = 0; c < 2; ++c) {
            const int32_t v = s[c];
            const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
            p.peak[c] = std::max(p.peak[c], magnitude);
            p.sumSquares[c] += static_cast<uint64_t>(int64_t{v} * v);
            p.clipped[c] += (v == 32767 || v == -32768) ? 1 : 0;
        }
        if ((s[0] | s[1]) == 0) {
            ++p.zeroFrames;
        } else {
            if (p.firstSound == SIZE_MAX) {
                p.firstSound = i;
            }
            p.lastSound = i;
        }
    }
}

} // namespace

double LevelStats::PeakDbfs(int channel) const
{
    return decibels(peak[channel] / FullScale);
}

double LevelStats::RmsDbfs(int channel) const
{
    if (frames == 0) {
        return -std::numeric_limits<double>::infinity();
    }
    return decibels(std::sqrt(static_cast<double>(sumSquares[channel]) / static_cast<double>(frames)) / FullScale);
}

AudioHealth::AudioHealth()
    : m_Position(0), m_Zero_run_start(0), m_Silent(false), m_Second_clipped(0), m_Clip_streak(0), m_Clip_start(0),
      m_Clip_begun(0), m_Clipping(false)
{
}

void AudioHealth::Analyse(const uint8_t* bytes, size_t frames, LevelStats& stats, std::vector<HealthEvent>& events)
{
    while (frames != 0) {
        // Pieces end on stream seconds, where the clipping share is judged.
        const uint64_t toSecond = FramesPerSecond - m_Position % FramesPerSecond;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, toSecond));
        Piece p;
        measure(bytes, n, p);

        stats.frames += n;
        stats.zeroFrames += p.zeroFrames;
        for (int c = 0; c < 2; ++c) {
            stats.peak[c] = std::max(stats.peak[c], p.peak[c]);
            stats.sumSquares[c] += p.sumSquares[c];
            stats.clipped[c] += p.clipped[c];
        }

        if (p.firstSound != SIZE_MAX) {
            // The zero run before the first sound may have reached the
            // threshold within this piece.
            const uint64_t soundAt = m_Position + p.firstSound;
            if (!m_Silent && soundAt - m_Zero_run_start >= SilentFrames) {
                events.push_back({HealthEvent::Silent, m_Zero_run_start, 0});
                m_Silent = true;
            }
            if (m_Silent) {
                events.push_back({HealthEvent::Back, m_Zero_run_start, soundAt - m_Zero_run_start});
                m_Silent = false;
            }
            m_Zero_run_start = m_Position + p.lastSound + 1;
        }
        m_Position += n;
        if (!m_Silent && m_Position - m_Zero_run_start >= SilentFrames) {
            events.push_back({HealthEvent::Silent, m_Zero_run_start, 0});
            m_Silent = true;
        }

        m_Second_clipped += p.clipped[0] + p.clipped[1];
        if (m_Position % FramesPerSecond == 0) {
            endSecond(m_Second_clipped, events);
            m_Second_clipped = 0;
        }
        bytes += 4 * n;
        frames -= n;
    }
}

void AudioHealth::endSecond(uint64_t clippedSamples, std::vector<HealthEvent>& events)
{
    const uint64_t secondStart = m_Position - FramesPerSecond;
    const bool clipped = clippedSamples >= ClippedPerSecond;
    if (clipped != m_Clipping) {
        if (m_Clip_streak == 0) {
            m_Clip_start = secondStart;
        }
        ++m_Clip_streak;
    } else {
        m_Clip_streak = 0;
    }
    if (m_Clip_streak < ClippedSeconds) {
        return;
    }
    m_Clip_streak = 0;
    if (!m_Clipping) {
        events.push_back({HealthEvent::Clipping, m_Clip_start, 0});
        m_Clipping = true;
    } else {
        // The clipping lasted until the first of the clean seconds.
        events.push_back({HealthEvent::Unclipped, m_Clip_begun, m_Clip_start - m_Clip_begun});
        m_Clipping = false;
    }
    m_Clip_begun = m_Clip_start;
}

#include "AudioHealth.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const double FullScale = 32768.0;
const uint64_t FramesPerSecond = AudioHealth::Rate;
const uint64_t SilentFrames = uint64_t{AudioHealth::SilentSeconds} * AudioHealth::Rate;
// Left and right are counted together: 2 * 48000 / 100 = 960 samples.
const uint64_t ClippedPerSecond = 2 * FramesPerSecond / AudioHealth::ClippedShareDivisor;

double decibels(double ratio)
{
    return ratio > 0.0 ? 20.0 * std::log10(ratio) : -std::numeric_limits<double>::infinity();
}

// Samples read in place from the ring's byte storage.
typedef int16_t __attribute__((may_alias)) stored_sample;

// The sums of one piece.
struct Piece {
    uint32_t peak[2] = {0, 0};
    uint64_t sumSquares[2] = {0, 0};
    uint64_t clipped[2] = {0, 0};
    uint64_t zeroFrames = 0;
    size_t firstSound = SIZE_MAX; // first frame with a sample other than 0
    size_t lastSound = SIZE_MAX;
};

bool is_zero(const stored_sample* s, size_t frame)
{
    return (s[2 * frame] | s[2 * frame + 1]) == 0;
}

// One pass of plain arithmetic without branches, which the compiler turns
// into vector code: the report's cost is mostly this loop. Everything but
// the squares stays in 16 bits (the peak from the highest and lowest sample,
// the counts per chunk of at most 32768 frames), so that each vector
// operation takes eight samples; the squares are widened without a sign.
void measure(const uint8_t* bytes, size_t frames, Piece& p)
{
    const stored_sample* s = reinterpret_cast<const stored_sample*>(bytes);
    const size_t Chunk = 32768;
    int16_t highL = 0, lowL = 0, highR = 0, lowR = 0;
    uint64_t sumL = 0, sumR = 0;
    uint64_t clipL = 0, clipR = 0, zeros = 0;
    for (size_t i = 0; i < frames;) {
        const size_t end = std::min(frames, i + Chunk);
        uint16_t chunkClipL = 0, chunkClipR = 0, chunkZeros = 0;
        for (; i < end; ++i) {
            const int16_t l = s[2 * i];
            const int16_t r = s[2 * i + 1];
            highL = std::max(highL, l);
            lowL = std::min(lowL, l);
            highR = std::max(highR, r);
            lowR = std::min(lowR, r);
            sumL += static_cast<uint32_t>(int32_t{l} * l);
            sumR += static_cast<uint32_t>(int32_t{r} * r);
            chunkClipL += (l == 32767) | (l == -32768);
            chunkClipR += (r == 32767) | (r == -32768);
            chunkZeros += (l | r) == 0;
        }
        clipL += chunkClipL;
        clipR += chunkClipR;
        zeros += chunkZeros;
    }
    p.peak[0] = static_cast<uint32_t>(std::max(int32_t{highL}, -int32_t{lowL}));
    p.peak[1] = static_cast<uint32_t>(std::max(int32_t{highR}, -int32_t{lowR}));
    p.sumSquares[0] = sumL;
    p.sumSquares[1] = sumR;
    p.clipped[0] = clipL;
    p.clipped[1] = clipR;
    p.zeroFrames = zeros;
    // Where the sound begins and ends, for the silent alert: found from
    // either end, so a piece that is not silent costs a frame or two.
    if (zeros != frames) {
        size_t first = 0;
        while (is_zero(s, first)) {
            ++first;
        }
        size_t last = frames - 1;
        while (is_zero(s, last)) {
            --last;
        }
        p.firstSound = first;
        p.lastSound = last;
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

void LevelStats::Add(const LevelStats& other)
{
    // Sums are added rather than RMS values averaged, so the RMS of the total weighs each stretch
    // by its length.
    frames += other.frames;
    for (int c = 0; c < 2; ++c) {
        peak[c] = std::max(peak[c], other.peak[c]);
        sumSquares[c] += other.sumSquares[c];
        clipped[c] += other.clipped[c];
    }
    zeroFrames += other.zeroFrames;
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
        // With m_Position at 40000, a call with 20000 frames is handled as 8000 and then 12000.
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
            // A zero run from frame 100 is still short of 2880000 frames at the piece end 2880000.
            // With sound at 2880200 the next piece raises Silent and at once Back, with a duration
            // of 2880100.
            if (!m_Silent && soundAt - m_Zero_run_start >= SilentFrames) {
                events.push_back({HealthEvent::Silent, m_Zero_run_start, 0});
                m_Silent = true;
            }
            if (m_Silent) {
                events.push_back({HealthEvent::Back, m_Zero_run_start, soundAt - m_Zero_run_start});
                m_Silent = false;
            }
            // Zeros between the first and last sound are passed over: a piece is at most one
            // second, too short to reach the threshold by itself.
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
    // m_Position already stands at the end of the second being judged.
    const uint64_t secondStart = m_Position - FramesPerSecond;
    const bool clipped = clippedSamples >= ClippedPerSecond;
    // The streak counts seconds that contradict the current state; one that agrees resets it, so
    // nine clipped seconds and then a clean one raise nothing.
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
    // Counting seconds from 0, clipped seconds 5 to 14 raise Clipping since frame 240000. If
    // clipping goes on until seconds 20 to 29 are clean, Unclipped reports 960000 - 240000 =
    // 720000 frames, 15 seconds.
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

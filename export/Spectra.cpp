#include "Spectra.h"

#include "AudioFormat.h"
#include "AudioHealth.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

namespace spectra {

const std::vector<double>& OctaveCentresHz()
{
    static const std::vector<double> centres = {63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    return centres;
}

} // namespace spectra

namespace {

using namespace spectra;

const double FullScale = 32768.0; // the health report's: LevelStats::RmsDbfs
const int64_t Rate = SamplesPerSecond;
const int64_t IntervalMs = int64_t{IntervalSeconds} * 1000;
const int64_t MinuteMs = 60000;

// FFTW's planner may be called from one thread at a time; a plan, once
// made, is executed by every exporting thread on its own buffers, which
// fftwf_malloc aligns alike.
std::mutex fftwLock;

struct Transform {
    fftwf_plan plan = nullptr;
    std::vector<float> window;
    std::vector<double> binScale; // |X|^2 into mean square against full scale
    double noiseBandwidth = 0;    // in bins
    std::vector<std::pair<int, int>> bands; // [first bin, end bin) per octave band
};

const Transform& transform()
{
    static const Transform t = [] {
        Transform made;
        made.window.resize(FftSize);
        double sum = 0, sumSquares = 0;
        for (int i = 0; i < FftSize; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / FftSize); // periodic Hann
            made.window[i] = static_cast<float>(w);
            sum += w;
            sumSquares += w * w;
        }
        // A sine of amplitude A at a bin's centre gives |X| = A * sum / 2
        // there; its mean square is A^2 / 2. 0 Hz and Nyquist have no
        // mirror image to fold in.
        made.binScale.assign(Bins, 2.0 / (sum * sum * FullScale * FullScale));
        made.binScale[0] /= 2;
        made.binScale[Bins - 1] /= 2;
        made.noiseBandwidth = FftSize * sumSquares / (sum * sum);
        for (double nominal : OctaveCentresHz()) {
            const double exact = 1000.0 * std::pow(10.0, 0.3 * std::round(std::log10(nominal / 1000.0) / 0.3));
            const double lo = exact * std::pow(10.0, -0.15), hi = exact * std::pow(10.0, 0.15);
            const double binHz = static_cast<double>(Rate) / FftSize;
            const int first = static_cast<int>(std::ceil(lo / binHz));
            const int end = std::min(Bins, static_cast<int>(std::ceil(hi / binHz)));
            made.bands.emplace_back(first, end);
        }
        std::lock_guard<std::mutex> hold(fftwLock);
        float* in = fftwf_alloc_real(FftSize);
        fftwf_complex* out = fftwf_alloc_complex(Bins);
        made.plan = fftwf_plan_dft_r2c_1d(FftSize, in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
        return made;
    }();
    return t;
}

int64_t floorDiv(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

float decibels(double meanSquare)
{
    return meanSquare > 0 ? static_cast<float>(10.0 * std::log10(meanSquare))
                          : -std::numeric_limits<float>::infinity();
}

// Sums of |X|^2: an interval holds a few hundred frames, which a float
// sums to far better than the 0.01 dB the figures are read to.
struct IntervalSum {
    int64_t key = 0; // the grid's start, UTC ms
    uint32_t count = 0;
    std::vector<float> power[SidecarChannels];
};

// A minute's sums of |X|^2 per bin, its bands summed when it closes.
struct BandSum {
    uint32_t count = 0;
    std::vector<float> power[SidecarChannels];
};

// Plain loops over restricted pointers, which the compiler turns into
// vector code: with the FFT itself, they are the spectra's whole cost.
// Half a frame.
void windowed(const float* __restrict samples, const float* __restrict window, float* __restrict in)
{
    for (int i = 0; i < Hop; ++i) {
        in[i] = samples[i] * window[i];
    }
}

void addPowers(const float* __restrict spectrum, float* __restrict interval, float* __restrict minute)
{
    // spectrum: FFTW's interleaved re, im
    for (int k = 0; k < Bins; ++k) {
        const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
        const float p = re * re + im * im;
        interval[k] += p;
        minute[k] += p;
    }
}

} // namespace

struct SpectraBuilder::State {
    const Transform& t = transform();
    int64_t firstMs = 0;
    uint64_t frames = 0;
    // The FFT frame being filled, in two halves: the older half, which the
    // last frame ended with, and the newer; `filled` samples of it so far,
    // the first of them file frame `pendingFirst`. Turning the halves round
    // after each frame moves no sample.
    std::vector<float> halves[SidecarChannels][2];
    int older = 0;
    int filled = 0;
    uint64_t pendingFirst = 0;
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    bool intervalOpen = false;
    IntervalSum interval;
    std::vector<SpectrumInterval> intervals;
    std::map<int64_t, BandSum> bands; // by minute
    // The minute's sums of squares, sample by sample.
    bool minuteOpen = false;
    MinuteLevels minute;
    uint64_t minuteEnd = 0; // file frame where the next minute begins
    uint64_t squares[SidecarChannels] = {};
    std::vector<MinuteLevels> minutes;

    int64_t keyOf(uint64_t frame, int64_t gridMs) const
    {
        // In 1/48 ms, exact: frame n is at firstMs + n / 48 ms.
        const int64_t perMs = Rate / 1000;
        return floorDiv(firstMs * perMs + static_cast<int64_t>(frame), gridMs * perMs) * gridMs;
    }
    // The first file frame at or after UTC time ms.
    uint64_t frameAt(int64_t ms) const
    {
        return ms <= firstMs ? 0 : static_cast<uint64_t>((ms - firstMs) * (Rate / 1000));
    }

    void closeInterval()
    {
        if (!intervalOpen) {
            return;
        }
        SpectrumInterval out;
        out.startUtcMs = interval.key; // the grid's, until Finish knows the file's frames
        for (int c = 0; c < SidecarChannels; ++c) {
            out.dbfs[c].resize(Bins);
            for (int k = 0; k < Bins; ++k) {
                out.dbfs[c][k] = decibels(interval.power[c][k] * t.binScale[k] / interval.count);
            }
        }
        intervals.push_back(std::move(out));
        intervalOpen = false;
    }

    void fftFrame()
    {
        const uint64_t centre = pendingFirst + FftSize / 2;
        const int64_t intervalKey = keyOf(centre, IntervalMs);
        if (intervalOpen && interval.key != intervalKey) {
            closeInterval();
        }
        if (!intervalOpen) {
            interval.key = intervalKey;
            interval.count = 0;
            for (auto& p : interval.power) {
                p.assign(Bins, 0.0f);
            }
            intervalOpen = true;
        }
        ++interval.count;
        BandSum& band = bands[keyOf(centre, MinuteMs)];
        if (band.count++ == 0) {
            for (auto& p : band.power) {
                p.assign(Bins, 0.0f);
            }
        }
        // |X|^2 only: the scale of every bin is applied once, when the
        // interval or minute closes.
        for (int c = 0; c < SidecarChannels; ++c) {
            windowed(halves[c][older].data(), t.window.data(), in);
            windowed(halves[c][older ^ 1].data(), t.window.data() + Hop, in + Hop);
            fftwf_execute_dft_r2c(t.plan, in, out);
            addPowers(reinterpret_cast<const float*>(out), interval.power[c].data(), band.power[c].data());
        }
        older ^= 1;
        filled = Hop;
        pendingFirst += Hop;
    }

    void closeMinute()
    {
        if (!minuteOpen) {
            return;
        }
        LevelStats stats;
        stats.frames = minute.frames;
        for (int c = 0; c < SidecarChannels; ++c) {
            stats.sumSquares[c] = squares[c];
            squares[c] = 0;
        }
        for (int c = 0; c < SidecarChannels; ++c) {
            minute.rmsDbfs[c] = static_cast<float>(stats.RmsDbfs(c));
        }
        minutes.push_back(minute);
        minuteOpen = false;
    }
};

SpectraBuilder::SpectraBuilder(int64_t firstFrameUtcMs) : m_State(new State)
{
    State& s = *m_State;
    s.firstMs = firstFrameUtcMs;
    for (auto& channel : s.halves) {
        for (auto& half : channel) {
            half.resize(Hop);
        }
    }
    std::lock_guard<std::mutex> hold(fftwLock);
    s.in = fftwf_alloc_real(FftSize);
    s.out = fftwf_alloc_complex(Bins);
}

SpectraBuilder::~SpectraBuilder()
{
    std::lock_guard<std::mutex> hold(fftwLock);
    fftwf_free(m_State->in);
    fftwf_free(m_State->out);
}

void SpectraBuilder::Add(const StoredSample* interleaved, size_t frames)
{
    State& s = *m_State;
    // In runs that cross neither a minute's start nor the halves of the
    // FFT frame: each sample read once, into the frame and the minute's sum.
    for (size_t done = 0; done < frames;) {
        const uint64_t at = s.frames + done;
        if (!s.minuteOpen) {
            s.minute = MinuteLevels{};
            s.minute.minuteUtcMs = s.keyOf(at, MinuteMs);
            s.minuteEnd = s.frameAt(s.minute.minuteUtcMs + MinuteMs);
            s.minuteOpen = true;
        }
        const int inHalf = s.filled < Hop ? s.filled : s.filled - Hop;
        const int half = s.filled < Hop ? s.older : s.older ^ 1;
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>({frames - done, s.minuteEnd - at, static_cast<uint64_t>(Hop - inHalf)}));
        const StoredSample* from = interleaved + 2 * done;
        float* __restrict left = s.halves[0][half].data() + inHalf;
        float* __restrict right = s.halves[1][half].data() + inHalf;
        uint64_t leftSquares = 0, rightSquares = 0;
        for (size_t i = 0; i < take; ++i) {
            const int32_t l = from[2 * i], r = from[2 * i + 1];
            left[i] = static_cast<float>(l);
            right[i] = static_cast<float>(r);
            leftSquares += static_cast<uint64_t>(l * l);
            rightSquares += static_cast<uint64_t>(r * r);
        }
        s.squares[0] += leftSquares;
        s.squares[1] += rightSquares;
        s.minute.frames += take;
        s.filled += static_cast<int>(take);
        done += take;
        if (at + take == s.minuteEnd) {
            s.closeMinute();
        }
        if (s.filled == FftSize) {
            s.fftFrame();
        }
    }
    s.frames += frames;
}

void SpectraBuilder::Finish(Sidecar& sidecar)
{
    State& s = *m_State;
    s.closeInterval();
    s.closeMinute();
    for (SpectrumInterval& i : s.intervals) {
        const int64_t key = i.startUtcMs;
        i.startUtcMs = std::max(key, s.firstMs);
        i.frames = std::min(s.frames, s.frameAt(key + IntervalMs)) - s.frameAt(key);
    }
    // A band's bins hold neither 0 Hz nor Nyquist: one scale serves them.
    const double bandScale = s.t.binScale[1] / s.t.noiseBandwidth;
    for (MinuteLevels& m : s.minutes) {
        const auto band = s.bands.find(m.minuteUtcMs);
        if (band == s.bands.end()) {
            continue;
        }
        for (int c = 0; c < SidecarChannels; ++c) {
            const std::vector<float>& power = band->second.power[c];
            for (const auto& range : s.t.bands) {
                double sum = 0;
                for (int k = range.first; k < range.second; ++k) {
                    sum += power[k];
                }
                m.octaveDbfs[c].push_back(decibels(sum * bandScale / band->second.count));
            }
        }
    }
    sidecar.sampleRate = static_cast<int>(Rate);
    sidecar.fftSize = FftSize;
    sidecar.intervalSeconds = IntervalSeconds;
    sidecar.octaveCentresHz = OctaveCentresHz();
    sidecar.firstFrameUtcMs = s.firstMs;
    sidecar.frames = s.frames;
    sidecar.intervals = std::move(s.intervals);
    sidecar.minutes = std::move(s.minutes);
    s.intervals.clear();
    s.minutes.clear();
}

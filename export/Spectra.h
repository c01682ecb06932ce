// The spectra and levels of one data file's audio, taken as the export
// reads the frames for its encoder, so that the audio is read once.
//
// Welch averages: frames of FftSize samples (85 ms at 48 kHz, 11.7 Hz a
// bin, so that the 63 Hz octave band holds four bins), periodic Hann window,
// half a frame's overlap; the mean power of every bin over each interval of
// IntervalSeconds on the UTC clock (a grid shared by all files, so that the
// day's columns line up), a frame counted in the interval (and minute) that
// holds its centre. An interval or minute with no whole frame's centre in
// this file (a file's first or last few milliseconds) has no spectrum.
//
// The scale is the health report's: dBFS of the RMS level against 32768,
// on which a full-scale sine reads -3.0. A bin holds the level a tone at
// its centre frequency has there (a full-scale sine there reads -3.0 in its
// bin; half way between two bins, 1.4 dB less in each, the Hann window's
// scalloping); a broadband sound reads 10*log10(1.5) = 1.8 dB more per bin
// than its power per bin width (the window's noise bandwidth). An octave
// band holds the power of the bins whose centres lie inside it, divided by
// the noise bandwidth: a tone inside reads its own level, and the bands of
// a broadband sound add up to its level. A minute's RMS is taken sample by
// sample. No signal at all reads -inf.
#ifndef EXPORT_SPECTRA_H
#define EXPORT_SPECTRA_H

#include "Sidecar.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace spectra {

const int FftSize = 4096;
const int Bins = FftSize / 2 + 1;
const int Hop = FftSize / 2;
const int IntervalSeconds = 10;
// The standard octave bands' nominal centres, 63 Hz .. 16 kHz; a band runs
// from its exact base-10 centre (1000 * 10^(0.3 k)) times 10^(-0.15) to
// times 10^(+0.15).
const std::vector<double>& OctaveCentresHz();

} // namespace spectra

// A sample as a data file stores it, read in place from a byte buffer.
typedef int16_t __attribute__((may_alias)) StoredSample;

class SpectraBuilder {
public:
    // firstFrameUtcMs: the time of the file's first frame; its frames
    // follow at 48000 a second.
    explicit SpectraBuilder(int64_t firstFrameUtcMs);
    ~SpectraBuilder();
    SpectraBuilder(const SpectraBuilder&) = delete;
    SpectraBuilder& operator=(const SpectraBuilder&) = delete;

    // The next `frames` frames of the file, interleaved left/right.
    void Add(const StoredSample* interleaved, size_t frames);

    // The file's spectra, minutes and frames into sidecar (its names,
    // deployment and stretches are the caller's).
    void Finish(Sidecar& sidecar);

private:
    struct State;
    std::unique_ptr<State> m_State;
};

#endif

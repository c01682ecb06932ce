#include "FloatSamples.h"

#include <algorithm>
#include <cmath>

namespace {

// Samples this large or larger (scaled: 2^23) are whole numbers as floats,
// NaN or infinite; below it a float's fraction is exact after truncation.
const float RangeLimit = 256.0f;
const float Scale = 32768.0f;

// Whether every sample of n lies below RangeLimit in size: a branch-free
// pass, so that the common case converts without a test per sample.
bool allInRange(const float* samples, uint32_t n)
{
    unsigned outside = 0;
    for (uint32_t i = 0; i < n; ++i) {
        outside |= !(std::fabs(samples[i]) < RangeLimit);
    }
    return outside == 0;
}

// A sample below RangeLimit: rounded half away from zero without a library
// call, capped at 32767, its low 16 bits.
inline int16_t inRangeSample(float x)
{
    const float scaled = x * Scale;
    const int32_t whole = static_cast<int32_t>(scaled);
    const float fraction = scaled - static_cast<float>(whole);
    const int32_t rounded = whole + (fraction >= 0.5f ? 1 : 0) - (fraction <= -0.5f ? 1 : 0);
    return static_cast<int16_t>(static_cast<uint16_t>(std::min(rounded, int32_t{32767}) & 0xFFFF));
}

// Any sample: larger ones, NaN and infinities take the library's own
// llroundf, as RtAudio does.
int16_t anySample(float x)
{
    if (std::fabs(x) < RangeLimit) {
        return inRangeSample(x);
    }
    const long long rounded = std::min(std::llroundf(x * Scale), 32767LL);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long long>(rounded) & 0xFFFFu));
}

} // namespace

bool TakesFloatSamples(const std::string& apiName, const std::string& libraryVersion)
{
    return apiName == "jack" && libraryVersion.size() >= 2 && libraryVersion[0] == '5' && libraryVersion[1] == '.';
}

void FloatToSamples(const float* in, size_t stride, uint32_t channels, uint32_t frames, int16_t* out)
{
    // Two channels in range, the recorder's case: one loop the compiler
    // turns into vector code.
    if (channels == 2 && allInRange(in, frames) && allInRange(in + stride, frames)) {
        const float* left = in;
        const float* right = in + stride;
        for (uint32_t i = 0; i < frames; ++i) {
            out[2 * size_t{i}] = inRangeSample(left[i]);
            out[2 * size_t{i} + 1] = inRangeSample(right[i]);
        }
        return;
    }
    for (uint32_t c = 0; c < channels; ++c) {
        const float* samples = in + c * stride;
        int16_t* to = out + c;
        for (uint32_t i = 0; i < frames; ++i) {
            to[size_t{i} * channels] = anySample(samples[i]);
        }
    }
}

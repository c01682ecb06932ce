#include "FloatSamples.h"

#include <cmath>

namespace {

// One sample. Below 2^23 in size a float's fraction is exact after the
// truncation, so the rounding needs no library call; larger values, NaN
// and infinities take the library's own llroundf, as RtAudio does.
inline int16_t sampleOf(float x)
{
    const float scaled = x * 32768.0f;
    long long rounded;
    if (std::fabs(scaled) < 8388608.0f) {
        const int32_t whole = static_cast<int32_t>(scaled);
        const float fraction = scaled - static_cast<float>(whole);
        rounded = whole + (fraction >= 0.5f) - (fraction <= -0.5f);
    } else {
        rounded = std::llroundf(scaled);
    }
    if (rounded > 32767) {
        rounded = 32767;
    }
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long long>(rounded) & 0xFFFFu));
}

} // namespace

bool TakesFloatSamples(const std::string& apiName, const std::string& libraryVersion)
{
    return apiName == "jack" && libraryVersion.size() >= 2 && libraryVersion[0] == '5' && libraryVersion[1] == '.';
}

void FloatToSamples(const float* in, size_t stride, uint32_t channels, uint32_t frames, int16_t* out)
{
    for (uint32_t c = 0; c < channels; ++c) {
        const float* samples = in + c * stride;
        int16_t* to = out + c;
        for (uint32_t i = 0; i < frames; ++i) {
            to[size_t{i} * channels] = sampleOf(samples[i]);
        }
    }
}

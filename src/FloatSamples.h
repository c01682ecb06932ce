// The JACK backend's samples are 32-bit floats, one buffer per channel.
// Asked for 16-bit samples, RtAudio 5 converts each one with a call into
// the maths library, which took a fifth of the capture thread's time; the
// capture callback takes the floats as they come and converts them here to
// the same 16-bit values that conversion gives: the sample times 32768,
// rounded half away from zero, capped at 32767 above and cut to its low 16
// bits below.
#ifndef FLOATSAMPLES_H
#define FLOATSAMPLES_H

#include <cstddef>
#include <cstdint>
#include <string>

// Whether the capture callback is to be handed floats, one buffer per
// channel, to convert itself: on the JACK backend of RtAudio 5, whose
// conversion this one is. The names are those of RtAudio::getApiName and
// RtAudio::getVersion, as in CaptureQuirks.h.
bool TakesFloatSamples(const std::string& apiName, const std::string& libraryVersion);

// Converts `frames` frames of `channels` channels, channel c's samples at
// in + c * stride, to interleaved 16-bit samples at out.
void FloatToSamples(const float* in, size_t stride, uint32_t channels, uint32_t frames, int16_t* out);

#endif

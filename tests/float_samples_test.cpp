// The capture callback's conversion of JACK's floats against the installed
// RtAudio's own (RtApi::convertBuffer, reached through a subclass, set up
// as RtApiJack sets it up for a two-channel capture to 16-bit samples):
// the data files must hold the very bytes the library would have made.
#include "FloatSamples.h"

#include <RtAudio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

class LibraryConversion : public RtApi {
public:
    RtAudio::Api getCurrentApi() override { return RtAudio::RTAUDIO_DUMMY; }
    unsigned int getDeviceCount() override { return 0; }
    RtAudio::DeviceInfo getDeviceInfo(unsigned int) override { return RtAudio::DeviceInfo(); }
    void startStream() override {}
    void stopStream() override {}
    void abortStream() override {}

    // planar: channel c's frames at c * frames.
    std::vector<int16_t> convert(std::vector<float> planar, unsigned int frames)
    {
        stream_.mode = INPUT;
        stream_.bufferSize = frames;
        stream_.userFormat = RTAUDIO_SINT16;
        stream_.deviceFormat[1] = RTAUDIO_FLOAT32;
        stream_.userInterleaved = true;
        stream_.deviceInterleaved[1] = false;
        stream_.nUserChannels[1] = 2;
        stream_.nDeviceChannels[1] = 2;
        stream_.doConvertBuffer[1] = true;
        setConvertInfo(INPUT, 0);
        std::vector<int16_t> out(size_t{frames} * 2);
        convertBuffer(reinterpret_cast<char*>(out.data()), reinterpret_cast<char*>(planar.data()),
                      stream_.convertInfo[1]);
        return out;
    }
};

float fromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Left and right alike get every value; right in reverse, so that a mix-up
// of the channels shows.
void expectSameAsLibrary(const std::vector<float>& values)
{
    const unsigned int frames = static_cast<unsigned int>(values.size());
    std::vector<float> planar(values);
    planar.insert(planar.end(), values.rbegin(), values.rend());
    const std::vector<int16_t> expected = LibraryConversion().convert(planar, frames);
    std::vector<int16_t> got(expected.size(), 0x5555);
    FloatToSamples(planar.data(), frames, 2, frames, got.data());
    for (size_t i = 0; i < expected.size(); ++i) {
        const float in = planar[(i % 2) * frames + i / 2];
        uint32_t bits = 0;
        std::memcpy(&bits, &in, sizeof bits);
        ASSERT_EQ(got[i], expected[i]) << "sample " << i << " of " << in << " (bits " << std::hex << bits << ")";
    }
}

TEST(FloatToSamples, SameAsTheLibraryAtEveryRoundingStep)
{
    // Each 16-bit step, its halfway points and their neighbouring floats,
    // a little past both ends of the range.
    std::vector<float> values;
    for (int k = -33000; k <= 33000; ++k) {
        for (const float base : {static_cast<float>(k) / 32768.0f, (static_cast<float>(k) + 0.5f) / 32768.0f}) {
            values.push_back(base);
            values.push_back(std::nextafter(base, 10.0f));
            values.push_back(std::nextafter(base, -10.0f));
        }
    }
    expectSameAsLibrary(values);
}

TEST(FloatToSamples, SameAsTheLibraryForOutlandishValues)
{
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 2.0f, -2.0f, 255.99998f, 256.0f,
                                 -256.0f, -256.00003f, 65536.0f, -65536.0f, 1e10f, -1e10f, 3e18f, -3e18f,
                                 std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::min(),
                                 inf, -inf, std::numeric_limits<float>::quiet_NaN()};
    // And floats of every kind, from random bit patterns.
    std::mt19937 random(20);
    for (int i = 0; i < 200000; ++i) {
        values.push_back(fromBits(static_cast<uint32_t>(random())));
    }
    expectSameAsLibrary(values);
}

// When the ring is short of room the callback converts only the first
// frames of a block: the channels lie a whole block apart all the same.
TEST(FloatToSamples, TheFirstFramesOfABlock)
{
    const uint32_t block = 8;
    std::vector<float> planar(block * 2);
    for (uint32_t i = 0; i < block; ++i) {
        planar[i] = static_cast<float>(i + 1) / 32768.0f;
        planar[block + i] = -static_cast<float>(i + 1) / 32768.0f;
    }
    std::vector<int16_t> out(8, 0x5555);
    FloatToSamples(planar.data(), block, 2, 3, out.data());
    EXPECT_EQ(out, (std::vector<int16_t>{1, -1, 2, -2, 3, -3, 0x5555, 0x5555}));
}

TEST(TakesFloatSamples, OnlyFromTheJackBackendOfTheLibraryWhoseConversionItIs)
{
    const struct {
        const char* api;
        const char* version;
        bool floats;
    } cases[] = {{"jack", "5.2.0", true},  {"jack", "5.0.0", true},   {"jack", "6.0.1", false},
                 {"jack", "50.1", false},  {"jack", "", false},       {"alsa", "5.2.0", false},
                 {"pulse", "5.2.0", false}, {"Jack", "5.2.0", false}, {"dummy", "5.2.0", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(TakesFloatSamples(c.api, c.version), c.floats) << c.api << " " << c.version;
    }
}

} // namespace

// The stored audio: what every data file holds, with no header to say it.
// The recorder captures in this format, the data log cuts the stream into
// files of FileSize bytes, and every reader of the files (the health report,
// the exporter) takes the format from here.
#ifndef AUDIO_FORMAT_H
#define AUDIO_FORMAT_H

#include <cstdint>

// Interleaved left/right signed 16-bit little-endian samples.
const uint32_t SamplesPerSecond = 48000;
const uint32_t Channels = 2;
const uint32_t BytesPerSample = 2;
const uint32_t FrameBytes = Channels * BytesPerSample;

// One full data file: ten minutes of audio.
const uint32_t Minutes = 10;
const uint32_t SecondsPerMinute = 60;
#ifndef TEST_DATA_FILE_SECONDS
const uint32_t FileSize = Minutes * SecondsPerMinute * SamplesPerSecond * BytesPerSample * Channels;
static_assert(FileSize == 115200000, "one data file holds ten minutes of audio");
#else
// A test build only (CMake's RECORD_TEST_FILE_SECONDS, a build option and
// no setting of the recorder): data files of that many seconds, so that a
// short recording switches files several times. Never shipped: such a
// build makes no package.
const uint32_t FileSize = (TEST_DATA_FILE_SECONDS) * SamplesPerSecond * BytesPerSample * Channels;
static_assert((TEST_DATA_FILE_SECONDS) > 0 && (TEST_DATA_FILE_SECONDS) < Minutes * SecondsPerMinute,
              "a test build's data files are shorter than the shipped ones");
#endif
const uint32_t FramesPerFile = FileSize / FrameBytes;
static_assert(FileSize % FrameBytes == 0, "a data file holds whole frames");

#endif

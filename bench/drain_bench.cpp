// Times the recorder's drain, WriteLog, as the program has it (Drain.h,
// linked from recordcore): fills a ring made as the recorder's rb with one data
// file's worth of audio at a time and times the WriteLog call that moves it
// into a Log on the given directory, exactly as one pass of the main loop
// does. From the second file on, the region wraps around the end of rb's
// storage and reaches the data log as two SaveData calls, as in a long run.
//
//   drain_bench <datadir> <files> [command]
//
// Output: one "drain_s <seconds>" line per file, then "bytes <total>".
// Nothing is synced: like the recorder, the drain ends when the kernel has
// the bytes. A command, when given, is run through the shell after each
// drain, untimed: scripts/bench runs dd there, so that drains and dd's
// writes alternate and meet the same moods of a shared machine.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "AudioFormat.h"
#include "Capture.h"
#include "Drain.h"
#include "Log.h"
#include "RingBuffer.h"

namespace {
RingBuffer rb(BufferSize);
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 3 || argc > 4 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "usage: drain_bench <datadir> <files> [command]\n");
        return 2;
    }
    const char* between = argc == 4 ? argv[3] : nullptr;
    const int files = std::atoi(argv[2]);
    std::vector<uint8_t> block(BufferFrames * Channels * BytesPerSample);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }
    // Start off the storage's beginning, so that even the first drain wraps.
    std::vector<uint8_t> skip(BufferSize / 2);
    rb.Write(skip.data(), skip.size());
    rb.ReadAdvance(skip.size());

    try {
        Log aLog(std::string(argv[1]), FileSize, true);
        buffers_t aBuffer{};
        uint64_t total = 0;
        for (int f = 0; f < files; ++f) {
            for (size_t stored = 0; stored < FileSize;) {
                stored += rb.Write(block.data(), std::min<size_t>(block.size(), FileSize - stored));
            }
            const auto t0 = std::chrono::steady_clock::now();
            WriteLog(aLog, aBuffer, rb, FileSize);
            const auto t1 = std::chrono::steady_clock::now();
            std::printf("drain_s %.6f\n", std::chrono::duration<double>(t1 - t0).count());
            std::fflush(stdout);
            total += FileSize;
            if (between != nullptr && std::system(between) != 0) {
                std::fprintf(stderr, "drain_bench: '%s' failed\n", between);
                return 1;
            }
        }
        std::printf("bytes %llu\n", static_cast<unsigned long long>(total));
    } catch (const std::string& aMessage) {
        std::fprintf(stderr, "%s\n", aMessage.c_str());
        return 1;
    }
    return 0;
}

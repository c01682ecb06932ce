// Where frames were dropped for a full ring buffer: the log the callback
// keeps of it, and the health report counting each run in the file it
// belongs to, however the passes fall.
#include "AudioFormat.h"
#include "Drain.h"
#include "HealthReport.h"
#include "Log.h"
#include "RingBuffer.h"
#include "RingFullLog.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Grown = std::vector<std::pair<uint64_t, uint64_t>>;

Grown take(RingFullLog& log)
{
    Grown g;
    log.Take([&g](uint64_t at, uint64_t frames) { g.push_back({at, frames}); });
    return g;
}

TEST(RingFullLog, HandsOverEachRunAsItGrowsAndOnlyOnce)
{
    RingFullLog log;
    EXPECT_TRUE(take(log).empty());
    log.Dropped(100, 24);
    log.Dropped(100, 1024); // the ring still full: the same run
    EXPECT_EQ(take(log), (Grown{{100, 1048}}));
    log.Dropped(100, 512);
    EXPECT_EQ(take(log), (Grown{{100, 512}}));
    log.Dropped(5000, 7); // frames stored in between: a new run
    log.Dropped(9000, 3);
    EXPECT_EQ(take(log), (Grown{{5000, 7}, {9000, 3}}));
    EXPECT_TRUE(take(log).empty());
}

TEST(RingFullLog, RunsBeyondItsRoomAreCountedUnplaced)
{
    RingFullLog log;
    uint64_t all = 0;
    for (uint64_t r = 0; r < 100; ++r) {
        log.Dropped(r * 10, 2);
        all += 2;
    }
    uint64_t told = 0, unplaced = 0, last = 0;
    for (const auto& g : take(log)) {
        told += g.second;
        if (g.first == RingFullLog::Unplaced) {
            unplaced += g.second;
        } else {
            EXPECT_GE(g.first, last) << "in the order they happened";
            last = g.first;
        }
    }
    EXPECT_EQ(told, all);
    EXPECT_GT(unplaced, 0u);
    // Room again once read.
    log.Dropped(5000, 1);
    EXPECT_EQ(take(log), (Grown{{5000, 1}}));
}

// Files of 4800 frames; the report reads 4000 stored frames, a run of 300
// dropped ones, and 2000 more, all in one pass: the run counts in the file
// whose frame it follows, not in the one being read when it was seen.
TEST(RingFullLog, EachFileCountsTheDropsAfterItsFirstFrame)
{
    const uint32_t fileFrames = 4800;
    const struct {
        uint64_t at;          // stored frames before the run
        uint64_t droppedIn[2]; // lost_ring_full of D000000 and D000001
    } cases[] = {{4000, {300, 0}}, {4800, {300, 0}}, {4801, {0, 300}}, {0, {300, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        testsupport::TempDir dir;
        const std::string data = dir / "data";
        RingBuffer rb(1 << 16);
        RingFullLog aRingFull;
        std::atomic<uint64_t> captured(0), overflows(0), overwritten(0);
        const CaptureCounts counts{&captured, &aRingFull, &overflows, &overwritten};
        {
            Log aLog(data, fileFrames * FrameBytes, true);
            HealthReport aReport(aLog, data, fileFrames * FrameBytes);
            std::vector<uint8_t> frames(6000 * FrameBytes, 1);
            rb.Write(frames.data(), c.at * FrameBytes);
            aRingFull.Dropped(c.at, 100);
            aRingFull.Dropped(c.at, 200);
            rb.Write(frames.data(), (6000 - c.at) * FrameBytes);
            captured.store(6300);
            aReport.ReadRest(rb, counts);
            buffers_t aBuffer{};
            const DrainPolicy aPolicy(0, fileFrames * FrameBytes, FrameBytes);
            Drain(aLog, aBuffer, rb, aPolicy, rb.ReadSpace());
            aReport.Finish(rb, counts);
        }
        std::istringstream lines(testsupport::readFile(data + "/Log_comments"));
        std::vector<std::string> fileLines;
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(": file D");
            if (at != std::string::npos) {
                fileLines.push_back(line.substr(at + 2));
            }
        }
        ASSERT_EQ(fileLines.size(), 2u);
        for (int f = 0; f < 2; ++f) {
            EXPECT_NE(fileLines[f].find(" lost_ring_full=" + std::to_string(c.droppedIn[f]) + " "), std::string::npos)
                << fileLines[f];
        }
    }
}

} // namespace

// The capture path as the recorder runs it (deliverAudio, the ring buffer,
// CaptureStall), driven at the device's pace by the simulated device posing
// as RtAudio's ALSA backend: a ring of 4 periods that the device overwrites
// while the callback thread is held off. The ring buffer is small and the
// reader stops for a while, so the ring runs full. What really happened is
// had from the blocks (frames captured, and of them stored) and the stored
// frames themselves (each carries the number of the frame the device wrote
// there); each kind of loss must match it.
#include "AudioFormat.h"
#include "Capture.h"
#include "CaptureStall.h"
#include "LossKinds.h"
#include "RingBuffer.h"
#include "RtAudio.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

const uint32_t Rate = 48000;
const uint32_t Period = 1024;
// 65536 frames, 1.37 s of audio: runs full within the reader's pause.
const size_t RingBytes = size_t{1} << 18;

// One block as the callback saw it.
struct BlockFate {
    uint64_t firstFrame; // captured
    uint64_t stored;     // frames of it stored, the first ones
};

struct Path {
    AudioStream stream;
    std::vector<BlockFate> fates;
};

// deliverAudio itself; besides, notes what became of the block.
int deliver(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status, void* data)
{
    Path& p = *static_cast<Path*>(data);
    const uint64_t first = p.stream.frameCounter;
    const uint64_t droppedBefore = p.stream.droppedFrames.load();
    const int verdict = deliverAudio(out, in, frames, time, status, &p.stream);
    if (p.stream.frameCounter != first && p.fates.size() < p.fates.capacity()) {
        const uint64_t wanted = std::min<uint64_t>(frames, p.stream.totalFrames - first);
        p.fates.push_back({first, wanted - (p.stream.droppedFrames.load() - droppedBefore)});
    }
    return verdict;
}

struct Outcome {
    uint64_t captured = 0;
    uint64_t reallyDropped = 0;     // captured, in no stored frame
    uint64_t reallyOverwritten = 0; // stored frames holding another frame's audio
    std::vector<bool> damaged;      // by stored frame
    uint64_t dropped = 0;           // the callback's count
    uint64_t overwritten = 0;       // CaptureStall's count
    std::vector<StallLoss> told;
    // Runs of drops, (stored frames before the run, frames): as they were
    // and as the ring-full log has them.
    std::vector<std::pair<uint64_t, uint64_t>> reallyDroppedAt, droppedAt;
};

void addRun(std::vector<std::pair<uint64_t, uint64_t>>& runs, uint64_t at, uint64_t frames)
{
    if (!runs.empty() && runs.back().first == at) {
        runs.back().second += frames;
    } else {
        runs.push_back({at, frames});
    }
}

void setEnv(const char* name, const std::string& value)
{
    ASSERT_EQ(setenv(name, value.c_str(), 1), 0);
}

// Records seconds of audio; the reader takes what is stored every 50 ms
// but stops from pauseFrom for pauseFor (seconds of the run).
Outcome run(double seconds, const std::string& stall, double pauseFrom, double pauseFor)
{
    setEnv("SIM_DEVICE_BLOCK", std::to_string(Period));
    setEnv("SIM_DEVICE_PERIODS", "4");
    setEnv("SIM_DEVICE_STALL", stall);
    RingBuffer rb(RingBytes);
    const std::atomic<bool> libraryFine(false);
    CaptureStall aStall(0, Rate);
    CaptureThread aThread;
    Path p;
    p.fates.reserve(static_cast<size_t>(seconds * Rate / Period) + 16);
    AudioStream& s = p.stream;
    s.totalFrames = static_cast<uint64_t>(seconds * Rate);
    s.frameCounter = 0;
    s.bufferBytes = Period * FrameBytes;
    s.channels = Channels;
    s.ring = &rb;
    s.libraryFailed = &libraryFine;
    s.skipFirstBlock = false;
    s.droppedFrames.store(0);
    s.overflowBlocks.store(0);
    s.complete.store(false);
    s.capturedFrames.store(0);
    RingFullLog aRingFull;
    s.ringFull = &aRingFull;
    s.stall = &aStall;
    s.thread = &aThread;

    RtAudio adc;
    RtAudio::StreamParameters in;
    in.nChannels = Channels;
    unsigned int frames = Period;
    RtAudio::StreamOptions options;
    adc.openStream(nullptr, &in, RTAUDIO_SINT16, Rate, &frames, &deliver, &p, &options);
    aStall.Open(CaptureStall::RingFrames("alsa", options.numberOfBuffers, frames));

    std::vector<uint8_t> stored;
    auto take = [&rb, &stored] {
        const size_t n = rb.ReadSpace();
        const size_t at = stored.size();
        stored.resize(at + n);
        rb.Read(stored.data() + at, n);
    };
    Outcome o;
    auto takeRuns = [&aRingFull, &o] {
        aRingFull.Take([&o](uint64_t at, uint64_t frames) { addRun(o.droppedAt, at, frames); });
    };
    const auto start = std::chrono::steady_clock::now();
    adc.startStream();
    while (adc.isStreamRunning()) {
        std::this_thread::sleep_for(50ms);
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (t < pauseFrom || t >= pauseFrom + pauseFor) {
            take();
        }
        aStall.Take([&o](const StallLoss& l) { o.told.push_back(l); }, false);
        takeRuns();
    }
    adc.closeStream(); // joins the callback thread
    take();
    aStall.Take([&o](const StallLoss& l) { o.told.push_back(l); }, true);
    takeRuns();
    unsetenv("SIM_DEVICE_STALL");

    o.captured = std::min(s.frameCounter, s.totalFrames);
    o.dropped = s.droppedFrames.load();
    o.overwritten = aStall.LostFrames();
    o.damaged.assign(stored.size() / FrameBytes, false);
    uint64_t i = 0;
    for (const BlockFate& f : p.fates) {
        const uint64_t wanted = std::min<uint64_t>(Period, s.totalFrames - f.firstFrame);
        o.reallyDropped += wanted - f.stored;
        if (wanted != f.stored) {
            addRun(o.reallyDroppedAt, i + f.stored, wanted - f.stored);
        }
        for (uint64_t k = 0; k < f.stored && i < o.damaged.size(); ++k, ++i) {
            uint32_t n = 0;
            std::memcpy(&n, stored.data() + i * FrameBytes, sizeof n);
            o.damaged[i] = n != static_cast<uint32_t>(f.firstFrame + k);
            o.reallyOverwritten += o.damaged[i] ? 1 : 0;
        }
    }
    EXPECT_EQ(i, o.damaged.size()) << "stored frames that no block accounts for";
    return o;
}

TEST(CapturePath, EachKindOfLossIsCountedOnceAndAsItHappened)
{
    const struct {
        const char* what;
        const char* stall; // SIM_DEVICE_STALL: frames delivered, then held off ms
        double pauseFrom, pauseFor;
        bool overwrites;   // whether stored frames must come out overwritten
    } cases[] = {
        // The ring runs full 1.37 s into the pause: 1.6 s are dropped.
        {"the ring full for a while, nothing held off", "0:0", 0.5, 3.0, false},
        {"held off 150 ms with room, the ring full later", "24576:150", 1.5, 3.0, true},
        {"held off 300 ms while the ring is full", "144384:300", 0.5, 3.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(5.0, c.stall, c.pauseFrom, c.pauseFor);
        ASSERT_EQ(o.captured, 5u * Rate);
        // ring_full: exactly the frames that are in no stored frame.
        EXPECT_GT(o.reallyDropped, uint64_t{Rate}) << "the ring did not run full";
        EXPECT_EQ(o.dropped, o.reallyDropped);
        EXPECT_EQ(o.damaged.size() + o.reallyDropped, o.captured);
        EXPECT_EQ(o.droppedAt, o.reallyDroppedAt) << "each run of drops where it happened";
        // overwritten: every stored frame that holds later audio named, in
        // the stored stream, at most a period and a half more per stretch
        // (the detection's margin), and the count is what was named.
        uint64_t told = 0;
        for (const StallLoss& l : o.told) {
            ASSERT_NE(l.firstFrame, StallLoss::Unplaced);
            told += l.frames;
            EXPECT_LE(l.firstFrame + l.frames, o.damaged.size());
        }
        EXPECT_EQ(told, o.overwritten);
        // Each stored frame counted once: the stretches do not overlap.
        std::vector<StallLoss> inOrder = o.told;
        std::sort(inOrder.begin(), inOrder.end(),
                  [](const StallLoss& a, const StallLoss& b) { return a.firstFrame < b.firstFrame; });
        for (size_t k = 1; k < inOrder.size(); ++k) {
            EXPECT_GE(inOrder[k].firstFrame, inOrder[k - 1].firstFrame + inOrder[k - 1].frames)
                << "stored frame " << inOrder[k].firstFrame << " counted twice";
        }
        std::vector<bool> unnamed = o.damaged;
        for (const StallLoss& l : o.told) {
            for (uint64_t f = l.firstFrame; f < std::min<uint64_t>(l.firstFrame + l.frames, unnamed.size()); ++f) {
                unnamed[f] = false;
            }
        }
        EXPECT_EQ(std::count(unnamed.begin(), unnamed.end(), true), 0) << "overwritten frames no stretch names";
        EXPECT_LE(o.overwritten, o.reallyOverwritten + o.told.size() * (Period + Period / 2))
            << o.reallyOverwritten << " frames really overwritten";
        if (c.overwrites) {
            EXPECT_GT(o.reallyOverwritten, 0u) << "the device should have overwritten stored frames";
        }
    }
}

} // namespace

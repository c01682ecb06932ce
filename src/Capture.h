// The capture callback and the record it works on. The audio library's
// thread runs deliverAudio once per block; it copies the block into the ring
// buffer and never waits: no allocation, lock, system call or I/O. Blocks
// come as interleaved 16-bit samples or, where the callback converts them
// itself (FloatSamples.h), as floats, one buffer per channel.
#ifndef CAPTURE_H
#define CAPTURE_H

#include "CaptureStall.h"
#include "CaptureThread.h"
#include "RingBuffer.h"
#include "RingFullLog.h"
#include "RtAudio.h"

#include <atomic>
#include <cstdint>

// The block length asked of the audio library, in frames, and the ring
// buffer's size in bytes (a power of two; about 699 s of audio).
const uint32_t BufferFrames = 512;
const uint32_t BufferSize = 134217728;

// What main tells the capture callback, and what the callback tells back.
// main fills the fields up to skipFirstBlock before the stream opens; from
// then on only the callback writes them. The loss counters have the
// callback as their one writer and main as a reader, hence atomics (stored,
// never read-modify-written, so they stay lock-free on 32-bit ARM too).
struct AudioStream {
    uint64_t totalFrames;
    uint64_t frameCounter;
    uint32_t bufferBytes;
    uint32_t channels;
    // Where the blocks go; the callback is the ring's one writer.
    RingBuffer* ring;
    // Raised when the library reported a failed read: later blocks hold
    // nothing new.
    const std::atomic<bool>* libraryFailed;
    // The backend's first block holds nothing captured: skip it.
    bool skipFirstBlock;
    // Blocks come as floats, one buffer per channel, to be converted here.
    bool floatInput = false;
    std::atomic<uint64_t> droppedFrames;
    // Where in the stored stream they were dropped.
    RingFullLog* ringFull;
    std::atomic<uint64_t> overflowBlocks;
    // Set by the callback in the block that completes the recording, so that
    // main can tell a finished stream from one the library stopped early.
    std::atomic<bool> complete;
    // frameCounter as main may read it while the stream runs.
    std::atomic<uint64_t> capturedFrames;
    // Audio the device overwrote while this thread was held off, and the
    // thread itself (whether it got real-time scheduling).
    CaptureStall* stall;
    CaptureThread* thread;
};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the callback must not take a lock");

// The library's callback form. Returns 0 to go on, 2 to stop the stream at
// once (the recording is complete or the library failed).
int deliverAudio(void* outputBuffer, void* inputBuffer, unsigned int nBufferFrames, double streamTime,
                 RtAudioStreamStatus status, void* aStream);

#endif

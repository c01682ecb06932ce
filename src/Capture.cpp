#include "Capture.h"

#include "AudioFormat.h"
#include "FloatSamples.h"

#include <algorithm>

namespace {

// The first `frames` frames of a block of floats (channel c's at
// block + c * stride) into rb, converted a piece at a time on the stack.
void storeFloats(RingBuffer& rb, const float* block, size_t stride, uint32_t channels, size_t frames)
{
    int16_t piece[2048];
    const size_t pieceFrames = sizeof piece / sizeof piece[0] / channels;
    for (size_t done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min(pieceFrames, frames - done));
        FloatToSamples(block + done, stride, channels, n, piece);
        rb.Write(reinterpret_cast<const uint8_t*>(piece), size_t{n} * channels * BytesPerSample);
        done += n;
    }
}

} // namespace

int deliverAudio(void* /*outputBuffer*/, void* inputBuffer, unsigned int nBufferFrames, double /*streamTime*/,
                 RtAudioStreamStatus status, void* aStream)
{
    AudioStream& anAudioStream = *static_cast<AudioStream*>(aStream);
    // A backend may still deliver a block after the one that ended the
    // recording; it is not wanted.
    if (anAudioStream.frameCounter >= anAudioStream.totalFrames) {
        anAudioStream.complete.store(true, std::memory_order_release);
        return 2;
    }
    // A block after a failed read holds nothing new.
    if (anAudioStream.libraryFailed->load(std::memory_order_relaxed)) {
        return 2;
    }
    // Neither stored nor counted: the recording begins with the first
    // captured frame and lasts totalFrames captured frames.
    if (anAudioStream.skipFirstBlock) {
        anAudioStream.skipFirstBlock = false;
        return 0;
    }
    RingBuffer& rb = *anAudioStream.ring;
    const uint32_t frameBytes = anAudioStream.channels * BytesPerSample;
    anAudioStream.thread->Note();

    // Size the copy from what the library handed over (it may grant another
    // block length than asked for), cut to the frames still wanted.
    uint64_t frames = nBufferFrames;
    if (anAudioStream.frameCounter + nBufferFrames > anAudioStream.totalFrames) {
        frames = anAudioStream.totalFrames - anAudioStream.frameCounter;
    }
    anAudioStream.bufferBytes = static_cast<uint32_t>(frames * frameBytes);

    // When rb is short of room keep whole frames only, so that every later
    // byte of the data files stays on the frame grid.
    size_t bytes = anAudioStream.bufferBytes;
    const size_t room = rb.WriteSpace();
    if (room < bytes) {
        bytes = room - room % frameBytes;
    }
    // Timed by the frames captured, placed by those stored: while rb is full
    // the stored count stands still, but the device goes on.
    const uint64_t dropped = anAudioStream.droppedFrames.load(std::memory_order_relaxed);
    anAudioStream.stall->Arrived(anAudioStream.frameCounter, nBufferFrames, anAudioStream.frameCounter - dropped,
                                 static_cast<uint32_t>(bytes / frameBytes));
    if (bytes != 0 && anAudioStream.floatInput) {
        storeFloats(rb, static_cast<const float*>(inputBuffer), nBufferFrames, anAudioStream.channels,
                    bytes / frameBytes);
    } else if (bytes != 0) {
        rb.Write(static_cast<const uint8_t*>(inputBuffer), bytes);
    }
    if (bytes != anAudioStream.bufferBytes) {
        const uint64_t lost = (anAudioStream.bufferBytes - bytes) / frameBytes;
        // After the frames stored before them, before any stored after.
        anAudioStream.ringFull->Dropped(anAudioStream.frameCounter - dropped + bytes / frameBytes, lost);
        anAudioStream.droppedFrames.store(dropped + lost, std::memory_order_relaxed);
    }
    if (status & RTAUDIO_INPUT_OVERFLOW) {
        anAudioStream.overflowBlocks.store(anAudioStream.overflowBlocks.load(std::memory_order_relaxed) + 1,
                                           std::memory_order_relaxed);
    }

    anAudioStream.frameCounter += nBufferFrames;
    anAudioStream.capturedFrames.store(anAudioStream.frameCounter, std::memory_order_relaxed);
    if (anAudioStream.frameCounter >= anAudioStream.totalFrames) {
        anAudioStream.complete.store(true, std::memory_order_release);
        return 2;
    }
    return 0;
}

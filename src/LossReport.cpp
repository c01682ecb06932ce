/*
 * Turns running totals of lost audio into journal comments and error lines. Note and
 * NoteOverwritten tell what is new since their last call, Summarize closes the counts at the end
 * of a run, and BytesTold holds audio back from a durable write until the loss inside it has its
 * line.
 */
#include "LossReport.h"

#include "AudioFormat.h"

#include <iostream>
#include <string>

void LossReport::Note(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks)
{
    if (droppedFrames != m_Dropped) {
        // The counts are totals of the whole run and must not shrink, since the unsigned
        // difference would wrap. After 100, a count of 148 gives "dropped 48 frames".
        const uint64_t frames = droppedFrames - m_Dropped;
        aLog.Comment("dropped " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + ": ring buffer full");
        m_Dropped = droppedFrames;
    }
    if (overflowBlocks != m_Overflows) {
        const uint64_t blocks = overflowBlocks - m_Overflows;
        aLog.Comment("input overflow reported by the audio device in " + std::to_string(blocks) +
                     (blocks == 1 ? " block" : " blocks"));
        m_Overflows = overflowBlocks;
    }
}

void LossReport::NoteOverwritten(Log& aLog, CaptureStall& aStall, bool final)
{
    aStall.Take(
        [&aLog, &aStall](const StallLoss& aLoss) {
            const std::string text = StallLossText(aLoss, aStall.BufferFrames(), FramesPerFile);
            aLog.Comment(text);
            std::cerr << "record: " << text << std::endl;
        },
        final);
}

void LossReport::Summarize(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks, uint64_t overwrittenFrames)
{
    // Note goes first, so that m_Dropped and m_Overflows hold the final totals printed below.
    Note(aLog, droppedFrames, overflowBlocks);
    if (m_Dropped != 0 || m_Overflows != 0 || overwrittenFrames != 0) {
        std::cerr << "record: lost audio: " << m_Dropped << " frames dropped (ring buffer full), " << m_Overflows
                  << " blocks with input overflow"
                  << (overwrittenFrames != 0
                          ? ", " + std::to_string(overwrittenFrames) + " frames overwritten in the device's buffer"
                          : std::string())
                  << std::endl;
    }
}

size_t BytesTold(const CaptureStall& aStall, uint64_t drainedFrames, size_t buffered, uint32_t frameBytes)
{
    const uint64_t untold = aStall.FirstUntold();
    if (untold == UINT64_MAX) {
        return buffered;
    }
    const uint64_t frames = untold > drainedFrames ? untold - drainedFrames : 0;
    // With a stretch at frame 1000, 400 frames drained and 4-byte frames, 600 frames or 2400 bytes
    // may go.
    return frames < buffered / frameBytes ? static_cast<size_t>(frames * frameBytes) : buffered;
}

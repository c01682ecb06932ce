#include "LossReport.h"

#include <iostream>
#include <string>

void LossReport::Note(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks)
{
    if (droppedFrames != m_Dropped) {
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

void LossReport::Summarize(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks)
{
    Note(aLog, droppedFrames, overflowBlocks);
    if (m_Dropped != 0 || m_Overflows != 0) {
        std::cerr << "record: lost audio: " << m_Dropped << " frames dropped (ring buffer full), " << m_Overflows
                  << " blocks with input overflow" << std::endl;
    }
}

// Audio lost on the way into the ring buffer, said as it happens: the
// capture callback counts frames it had no room for and blocks the device
// flagged as input overflow; the main loop turns the counts' growth into
// comments.
#ifndef LOSS_REPORT_H
#define LOSS_REPORT_H

#include "Log.h"

#include <cstdint>

class LossReport {
public:
    // Comments for what the counts grew by since the last call:
    // "dropped N frames: ring buffer full" and "input overflow reported by
    // the audio device in N blocks".
    void Note(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks);
    // The last such comments, and one line on standard error when anything
    // was lost in the whole run.
    void Summarize(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks);

private:
    uint64_t m_Dropped = 0;
    uint64_t m_Overflows = 0;
};

#endif

// Audio lost on the way into the ring buffer, said as it happens: the
// capture callback counts frames it had no room for and blocks the device
// flagged as input overflow, and finds stretches the device overwrote while
// the callback's thread was held off (CaptureStall); the main loop turns
// them into comments.
#ifndef LOSS_REPORT_H
#define LOSS_REPORT_H

#include "CaptureStall.h"
#include "Log.h"

#include <cstddef>
#include <cstdint>

class LossReport {
public:
    // Comments for what the counts grew by since the last call:
    // "dropped N frames: ring buffer full" and "input overflow reported by
    // the audio device in N blocks".
    void Note(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks);
    // A comment, and the same on standard error, for each stretch the device
    // overwrote that aStall found since the last call ("lost N frames at
    // D000000 frame F: ..."); final takes those still being judged too.
    void NoteOverwritten(Log& aLog, CaptureStall& aStall, bool final);
    // The last comments of Note, and one line on standard error when
    // anything was lost in the whole run.
    void Summarize(Log& aLog, uint64_t droppedFrames, uint64_t overflowBlocks, uint64_t overwrittenFrames);

private:
    uint64_t m_Dropped = 0;
    uint64_t m_Overflows = 0;
};

// Of the buffered bytes, which begin at stored frame drainedFrames, those a
// synced drain may make durable now: the ones before any stretch aStall
// noticed whose line is not yet in the journal, so that a power cut never
// keeps a loss's audio without its line.
size_t BytesTold(const CaptureStall& aStall, uint64_t drainedFrames, size_t buffered, uint32_t frameBytes);

#endif

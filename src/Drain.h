// How audio moves from the ring buffer into the data log, in both modes.
//
// By default the main loop drains exactly one data file's worth (FileSize)
// whenever that much is buffered, so each drain fills one data file and
// nothing is forced to the medium before the file is closed. With periodic
// drains (RECORD_SYNC_SECONDS) everything buffered goes to the log once the
// period has gone by (or a whole file is buffered), and each drain ends with
// fdatasync, so a power cut costs at most the period. Either way a drain is
// handed over in pieces that never cross a data file's end, so the files,
// their sizes and their bytes come out the same in both modes.
#ifndef DRAIN_H
#define DRAIN_H

#include "Log.h"
#include "RingBuffer.h"

#include <cstddef>
#include <cstdint>

class DrainPolicy {
public:
    // syncSeconds: the period of periodic drains (0: whole-file drains);
    // fileSize: a data file's maximum; frameBytes: a frame's size, so that
    // every piece is whole frames.
    DrainPolicy(uint32_t syncSeconds, size_t fileSize, size_t frameBytes);

    bool Periodic() const { return m_Seconds != 0; }
    // Starts the period's clock (seconds on a steady clock).
    void Start(double now) { m_Last = now; }
    // What to drain on a pass of the main loop at now with buffered bytes
    // waiting: 0 when no drain is due. A periodic drain counts as done; of
    // it only the first told bytes go when fewer (the rest waits for its
    // losses' lines, and goes on the next pass that has them).
    size_t DueNow(double now, size_t buffered, size_t told = SIZE_MAX);
    // The next piece to hand over: at most left, cut to whole frames and to
    // the room left in the current data file (a full file has a new file's
    // room, since the log begins one first). 0 once less than a frame is left.
    size_t NextPiece(size_t left, uint64_t bytesInCurrentFile) const;

private:
    uint32_t m_Seconds;
    size_t m_Filesize;
    size_t m_Framebytes;
    double m_Last = 0.0;
};

// Moves up to logFileSize buffered bytes into the data log, in place: one
// SaveData per piece of rb's storage, and the bytes are released only once
// the log has them. Throws the log's std::string.
void WriteLog(Log& aLog, buffers_t& aBuffer, RingBuffer& rb, size_t logFileSize);

// Moves bytes (buffered in rb) into the log in the policy's pieces, then
// forces them to the medium when the drains are periodic. Throws the log's
// std::string; what went before the failure stays written.
void Drain(Log& aLog, buffers_t& aBuffer, RingBuffer& rb, const DrainPolicy& aPolicy, size_t bytes);

#endif

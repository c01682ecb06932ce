// When and how much the main loop drains in the periodic mode
// (RECORD_SYNC_SECONDS): once the set seconds have gone by since the last
// drain, everything buffered goes to the data log, in pieces that never
// cross a data file's end, so the files come out exactly as whole-file
// drains make them and a power cut costs at most the period.
#ifndef PERIODIC_DRAIN_H
#define PERIODIC_DRAIN_H

#include <cstddef>
#include <cstdint>

class PeriodicDrain {
public:
    // seconds: the period (0: off); fileSize: a data file's maximum;
    // frameBytes: a frame's size, so that every piece is whole frames.
    PeriodicDrain(uint32_t seconds, size_t fileSize, size_t frameBytes);

    bool Enabled() const { return m_Seconds != 0; }
    // Whether a drain is due at now (seconds on a steady clock), counting
    // from the last Drained() or from Start().
    bool Due(double now) const;
    void Start(double now) { m_Last = now; }
    void Drained(double now) { m_Last = now; }

    // The next piece to hand over: at most what is buffered, cut to whole
    // frames and to the room left in the current data file (a full file
    // has a new file's room, since the log begins one first).
    size_t NextPiece(size_t buffered, uint64_t bytesInCurrentFile) const;

private:
    uint32_t m_Seconds;
    size_t m_Filesize;
    size_t m_Framebytes;
    double m_Last = 0.0;
};

#endif

// Which captured frame a stored frame is. The stored stream leaves out the
// frames the capture callback dropped, so stored frame s is captured frame
// s + (frames dropped before it). The callback notes where each run of
// drops falls in the stored stream (RingFullLog); the report's passes mark
// them here. A time looked up for a stored frame then uses the losses
// before it, not those counted since.
#ifndef LOSSMAP_H
#define LOSSMAP_H

#include <cstddef>
#include <cstdint>
#include <deque>

class LossMap {
public:
    // From stored frame `stored` on, `dropped` frames in all came before
    // each stored frame. Marks come in rising order of both.
    void Mark(uint64_t stored, uint64_t dropped);
    // The captured frame number of stored frame `stored`.
    uint64_t Captured(uint64_t stored) const;
    // Keeps only what Captured needs for stored frames from `stored` on.
    void Forget(uint64_t stored);

    size_t Marks() const { return m_Marks.size(); }

private:
    struct Loss {
        uint64_t stored;
        uint64_t dropped;
    };
    std::deque<Loss> m_Marks;
};

#endif

/*
 * Decides when a periodic drain is due and how large its next piece may be.
 */
#include "PeriodicDrain.h"

#include <algorithm>

PeriodicDrain::PeriodicDrain(uint32_t seconds, size_t fileSize, size_t frameBytes)
    : m_Seconds(seconds), m_Filesize(fileSize), m_Framebytes(frameBytes)
{
}

bool PeriodicDrain::Due(double now) const
{
    return m_Seconds != 0 && now - m_Last >= static_cast<double>(m_Seconds);
}

size_t PeriodicDrain::NextPiece(size_t buffered, uint64_t bytesInCurrentFile) const
{
    uint64_t room = bytesInCurrentFile < m_Filesize ? m_Filesize - bytesInCurrentFile : 0;
    if (room == 0) {
        room = m_Filesize;
    }
    // With 10 bytes buffered, room for 7 and 4-byte frames, the piece is 4; less than one frame
    // gives 0.
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffered, room));
    return piece - piece % m_Framebytes;
}

/*
 * Decides when buffered audio is due and how much, then moves it from the ring buffer to the log
 * piece by piece, each piece sized by the file's fill at that moment.
 */
#include "Drain.h"

#include <algorithm>

DrainPolicy::DrainPolicy(uint32_t syncSeconds, size_t fileSize, size_t frameBytes)
    : m_Seconds(syncSeconds), m_Filesize(fileSize), m_Framebytes(frameBytes)
{
}

size_t DrainPolicy::DueNow(double now, size_t buffered, size_t told)
{
    if (!Periodic()) {
        return buffered >= m_Filesize ? m_Filesize : 0;
    }
    if (now - m_Last < static_cast<double>(m_Seconds) && buffered < m_Filesize) {
        return 0;
    }
    // Returning before m_Last is set leaves the period expired, so the next pass is due at once.
    // With 4-byte frames, told 10 gives 8.
    if (told < buffered) {
        return told - told % m_Framebytes;
    }
    m_Last = now;
    return buffered;
}

size_t DrainPolicy::NextPiece(size_t left, uint64_t bytesInCurrentFile) const
{
    uint64_t room = bytesInCurrentFile < m_Filesize ? m_Filesize - bytesInCurrentFile : 0;
    if (room == 0) {
        room = m_Filesize;
    }
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, room));
    return piece - piece % m_Framebytes;
}

void WriteLog(Log& aLog, buffers_t& aBuffer, RingBuffer& rb, size_t logFileSize)
{
    const size_t available = rb.ReadSpace();
    const size_t length = std::min(available, logFileSize);
    rb.ReadVectorN(aBuffer, length);
    if (aBuffer.first_segment_length != 0) {
        aLog.SaveData(reinterpret_cast<const char*>(aBuffer.first_segment_address), aBuffer.first_segment_length);
    }
    if (aBuffer.second_segment_length != 0) {
        aLog.SaveData(reinterpret_cast<const char*>(aBuffer.second_segment_address), aBuffer.second_segment_length);
    }
    // A throw from SaveData skips this, so the whole piece stays unread, even a first segment
    // already saved.
    rb.ReadAdvance(length);
}

void Drain(Log& aLog, buffers_t& aBuffer, RingBuffer& rb, const DrainPolicy& aPolicy, size_t bytes)
{
    for (size_t left = bytes;;) {
        // The fill is read anew each round: with FileSize 1000, 900 bytes in the file and 300
        // left, the pieces are 100, then 200.
        const size_t piece = aPolicy.NextPiece(left, aLog.BytesInCurrentFile());
        if (piece == 0) {
            break;
        }
        WriteLog(aLog, aBuffer, rb, piece);
        left -= piece;
    }
    if (aPolicy.Periodic()) {
        aLog.Sync();
    }
}

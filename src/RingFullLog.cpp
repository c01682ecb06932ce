/*
 * Carries runs of dropped frames between two threads: Dropped grows the newest slot, or a single
 * total when no slot is free, and Take hands over only the growth since its last call. Each shared
 * counter is stored by one thread alone.
 */
#include "RingFullLog.h"

void RingFullLog::Dropped(uint64_t at, uint64_t frames)
{
    if (!m_Open || m_OpenAt != at) {
        m_Open = true;
        m_OpenAt = at;
        m_OpenFrames = 0;
        const uint64_t written = m_Written.load(std::memory_order_relaxed);
        // With 70 written and 6 consumed, all 64 slots are in use; the run then stays unplaced to
        // its end, even if Take frees slots meanwhile.
        m_OpenUnplaced = written - m_Consumed.load(std::memory_order_acquire) >= Slots;
        if (!m_OpenUnplaced) {
            Slot& slot = m_Slots[written % Slots];
            slot.at = at;
            slot.frames.store(0, std::memory_order_relaxed);
            m_Written.store(written + 1, std::memory_order_release);
        }
    }
    m_OpenFrames += frames;
    if (m_OpenUnplaced) {
        m_Unlisted.store(m_Unlisted.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
        return;
    }
    m_Slots[(m_Written.load(std::memory_order_relaxed) - 1) % Slots].frames.store(m_OpenFrames,
                                                                                 std::memory_order_release);
}

void RingFullLog::Take(const std::function<void(uint64_t at, uint64_t frames)>& grown)
{
    const uint64_t written = m_Written.load(std::memory_order_acquire);
    uint64_t read = m_Consumed.load(std::memory_order_relaxed);
    while (read != written) {
        const Slot& slot = m_Slots[read % Slots];
        // Once a later run has begun this one no longer grows, and what it
        // holds was stored before the later one was published.
        const uint64_t frames = slot.frames.load(std::memory_order_acquire);
        // A run seen at 256 frames and later at 512 is handed over as 256 twice.
        if (frames > m_Taken) {
            grown(slot.at, frames - m_Taken);
            m_Taken = frames;
        }
        if (read + 1 == written) {
            // Leaving it unconsumed also keeps its slot from reuse while Dropped adds to it.
            break; // the newest may still grow
        }
        ++read;
        m_Taken = 0;
        m_Consumed.store(read, std::memory_order_release);
    }
    const uint64_t unlisted = m_Unlisted.load(std::memory_order_relaxed);
    if (unlisted != m_UnlistedTaken) {
        grown(Unplaced, unlisted - m_UnlistedTaken);
        m_UnlistedTaken = unlisted;
    }
}

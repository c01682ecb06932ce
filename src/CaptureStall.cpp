#include "CaptureStall.h"

#include "LogLayout.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

namespace {

// The baseline is only as near the device as the best recent block came;
// once a block is found past the buffer, half a block on top keeps the count
// from falling short (in a loaded emulated guest the position was off by up
// to 310 frames).
const uint32_t MarginShare = 2;

} // namespace

CaptureStall::CaptureStall(uint64_t bufferFrames, uint32_t rate)
    : m_Buffer(bufferFrames), m_FramesPerNs(static_cast<double>(rate) / 1e9)
{
}

uint64_t CaptureStall::RingFrames(const std::string& api, unsigned int periods, unsigned int periodFrames)
{
    return api == "alsa" ? static_cast<uint64_t>(periods) * periodFrames : 0;
}

void CaptureStall::Arrived(uint64_t firstFrame, uint32_t frames, uint64_t storedFirst, uint32_t stored)
{
    if (m_Buffer == 0) {
        return;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    Block(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec, firstFrame, frames, storedFirst, stored);
}

void CaptureStall::Block(int64_t arrivalNs, uint64_t firstFrame, uint32_t frames, uint64_t storedFirst,
                         uint32_t stored)
{
    if (m_Buffer == 0) {
        return;
    }
    // Frames handed over minus frames captured by now, up to a constant:
    // highest when the callback is nearest the device.
    const double position =
        static_cast<double>(firstFrame + frames) - static_cast<double>(arrivalNs) * m_FramesPerNs;
    if (!m_Started) {
        m_Started = true;
        m_CoveredTo = firstFrame;
    }
    // The highest position of each of the last WindowSeconds seconds; the
    // baseline is the highest of them, so a clock that drifts, or one odd
    // reading, is forgotten after the window.
    const int64_t second = arrivalNs / 1000000000;
    Window& w = m_Window[static_cast<uint64_t>(second) % WindowSeconds];
    if (w.second != second || !w.used) {
        w = {second, position, true};
    } else {
        w.highest = std::max(w.highest, position);
    }
    m_Baseline = position;
    for (const Window& each : m_Window) {
        if (each.used && each.second > second - static_cast<int64_t>(WindowSeconds)) {
            m_Baseline = std::max(m_Baseline, each.highest);
        }
    }
    m_History[m_Blocks % HistoryBlocks] = {position, firstFrame, frames, std::min(stored, frames), storedFirst};
    ++m_Blocks;
    // The recent blocks again, oldest first: a baseline that rose shows that
    // they came further behind than it seemed when they arrived (a thread
    // held off from its very first block).
    const uint64_t from = m_Blocks > HistoryBlocks ? m_Blocks - HistoryBlocks : 0;
    for (uint64_t b = from; b < m_Blocks; ++b) {
        note(m_History[b % HistoryBlocks]);
    }
    // The damage that has arrived so far; a piece is complete once its
    // stretch has arrived whole.
    account(firstFrame + frames);
    if (m_Damaged && m_AccountedTo >= m_CoveredTo) {
        close();
    }
}

void CaptureStall::note(const Arrival& a)
{
    // How far the device was at least ahead of the block's first frame. Only
    // that decides: a reader that came back just short of the buffer lost
    // nothing, and a sound server behind the plugin (PulseAudio's) delivers in
    // bursts that come near it. Once past, the margin widens the stretch.
    const double seen = m_Baseline - a.position + a.frames;
    if (seen - static_cast<double>(m_Buffer) < 1.0) {
        return;
    }
    const double lag = seen + a.frames / MarginShare;
    const double past = lag - static_cast<double>(m_Buffer);
    const uint64_t end = a.firstFrame + static_cast<uint64_t>(past);
    uint64_t start = std::max(a.firstFrame, m_CoveredTo);
    // A gap of less than a block after the last stretch lies within the
    // estimate's reach: the stretch goes on through it.
    if (m_Damaged && start > m_CoveredTo && start - m_CoveredTo < a.frames) {
        start = m_CoveredTo;
    }
    if (end <= start) {
        return;
    }
    if (!m_Damaged || start != m_CoveredTo) {
        // A new stretch after a gap: the last one lies wholly in blocks that
        // have arrived.
        account(m_CoveredTo);
        close();
        m_Damaged = true;
        m_DamageFrom = start;
        m_Lag = 0;
    }
    m_CoveredTo = end;
    m_Lag = std::max(m_Lag, static_cast<uint64_t>(lag));
}

// Turns the damage among captured frames up to `to` into stored frames,
// block by block: the part of a block the ring had no room for is left out.
void CaptureStall::account(uint64_t to)
{
    if (!m_Damaged) {
        return;
    }
    const uint64_t from = std::max(m_AccountedTo, m_DamageFrom);
    to = std::min(to, m_CoveredTo);
    if (to <= from) {
        return;
    }
    const uint64_t oldest = m_Blocks > HistoryBlocks ? m_Blocks - HistoryBlocks : 0;
    for (uint64_t b = oldest; b < m_Blocks; ++b) {
        const Arrival& h = m_History[b % HistoryBlocks];
        const uint64_t lo = std::max(from, h.firstFrame);
        const uint64_t hi = std::min(to, h.firstFrame + h.stored);
        if (lo < hi) {
            add(h.storedFirst + (lo - h.firstFrame), hi - lo);
        }
    }
    m_AccountedTo = to;
}

void CaptureStall::add(uint64_t storedFirst, uint64_t frames)
{
    m_Lost.store(m_Lost.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
    if (m_Open && m_OpenEnd != storedFirst) {
        close();
    }
    if (!m_Open) {
        m_Open = true;
        m_OpenEnd = storedFirst;
        m_OpenFrames = 0;
        const uint64_t written = m_Written.load(std::memory_order_relaxed);
        m_OpenUnplaced = written - m_Consumed.load(std::memory_order_acquire) >= Slots;
        if (!m_OpenUnplaced) {
            Slot& slot = m_Slots[written % Slots];
            slot.firstFrame = storedFirst;
            slot.frames.store(0, std::memory_order_relaxed);
            slot.lagFrames.store(m_Lag, std::memory_order_relaxed);
            slot.closed.store(false, std::memory_order_relaxed);
            m_Written.store(written + 1, std::memory_order_release);
        }
    }
    m_OpenEnd += frames;
    m_OpenFrames += frames;
    if (m_OpenUnplaced) {
        m_Unlisted.store(m_Unlisted.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
        return;
    }
    Slot& slot = m_Slots[(m_Written.load(std::memory_order_relaxed) - 1) % Slots];
    slot.lagFrames.store(m_Lag, std::memory_order_relaxed);
    slot.frames.store(m_OpenFrames, std::memory_order_release);
}

void CaptureStall::close()
{
    if (m_Open && !m_OpenUnplaced) {
        Slot& slot = m_Slots[(m_Written.load(std::memory_order_relaxed) - 1) % Slots];
        slot.lagFrames.store(m_Lag, std::memory_order_relaxed);
        slot.closed.store(true, std::memory_order_release);
    }
    m_Open = false;
}

void CaptureStall::Take(const std::function<void(const StallLoss&)>& report, bool final)
{
    const uint64_t written = m_Written.load(std::memory_order_acquire);
    const uint64_t before = m_Consumed.load(std::memory_order_relaxed);
    uint64_t read = before;
    // The newest piece may still be growing: taken only once closed, or
    // when the stream has stopped.
    for (; read != written; ++read) {
        const Slot& slot = m_Slots[read % Slots];
        const bool closed = slot.closed.load(std::memory_order_acquire);
        if (!closed && !final) {
            break;
        }
        StallLoss piece;
        piece.firstFrame = slot.firstFrame;
        piece.frames = slot.frames.load(std::memory_order_acquire);
        piece.lagFrames = slot.lagFrames.load(std::memory_order_relaxed);
        if (piece.frames == 0) {
            continue;
        }
        if (m_HavePending && piece.firstFrame == m_Pending.firstFrame + m_Pending.frames) {
            m_Pending.frames += piece.frames;
            m_Pending.lagFrames = std::max(m_Pending.lagFrames, piece.lagFrames);
            continue;
        }
        if (m_HavePending) {
            report(m_Pending);
        }
        m_Pending = piece;
        m_HavePending = true;
    }
    m_Consumed.store(read, std::memory_order_release);
    // A stretch that did not grow since the last call is complete.
    const bool grew = read != before || read != written;
    if (m_HavePending && (final || !grew)) {
        report(m_Pending);
        m_HavePending = false;
    }
    const uint64_t unlisted = m_Unlisted.load(std::memory_order_relaxed);
    if (unlisted != m_UnlistedTold) {
        StallLoss rest;
        rest.frames = unlisted - m_UnlistedTold;
        rest.firstFrame = StallLoss::Unplaced;
        report(rest);
        m_UnlistedTold = unlisted;
    }
}

uint64_t CaptureStall::FirstUntold() const
{
    if (m_HavePending && m_Pending.firstFrame != StallLoss::Unplaced) {
        return m_Pending.firstFrame;
    }
    const uint64_t written = m_Written.load(std::memory_order_acquire);
    const uint64_t consumed = m_Consumed.load(std::memory_order_relaxed);
    return consumed != written ? m_Slots[consumed % Slots].firstFrame : UINT64_MAX;
}

std::string StallLossText(const StallLoss& loss, uint64_t bufferFrames, uint64_t framesPerFile)
{
    const std::string lost = "lost " + std::to_string(loss.frames) + (loss.frames == 1 ? " frame" : " frames");
    const std::string buffer = "the audio device's buffer of " + std::to_string(bufferFrames) + " frames";
    if (loss.firstFrame == StallLoss::Unplaced) {
        return lost + ": the capture thread fell behind past " + buffer + " too often to note each place";
    }
    return lost + " at " + DataFileName(static_cast<uint32_t>(loss.firstFrame / framesPerFile)) + " frame " +
           std::to_string(loss.firstFrame % framesPerFile) + ": the capture thread fell " +
           std::to_string(loss.lagFrames) + " frames behind, past " + buffer + "; these frames hold later audio";
}

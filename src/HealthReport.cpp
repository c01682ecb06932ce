#include "HealthReport.h"

#include "FreeSpace.h"
#include "Log.h"
#include "ReportLines.h"
#include "RingBuffer.h"

#include <algorithm>
#include <iostream>

namespace {

const uint32_t BytesPerFrame = FrameBytes;
const uint64_t BytesPerMinute = uint64_t{SamplesPerSecond} * FrameBytes * SecondsPerMinute;
const uint64_t LowFreeMinutes = 60;
// A pass sleeps a second, as the main loop does without the report, and
// then waits at most this long for the next block: two blocks of 512
// frames, so a stalled or stopped stream costs a pass little.
const int64_t PassSleepNs = 1000000000;
const int64_t PairWaitNs = 25000000;

} // namespace

HealthReport::HealthReport(Log& aLog, std::string datadir, uint32_t fileBytes)
    : m_Log(aLog), m_Datadir(std::move(datadir)), m_File_bytes(fileBytes), m_Clock(AudioHealth::Rate),
      m_Analysed(0), m_Released(0), m_Log_total(aLog.TotalBytes()), m_Dropped(0), m_Overflows(0),
      m_Disk_low(false)
{
}

void HealthReport::Pass(RingBuffer& rb, const CaptureCounts& counts)
{
    pass(rb, counts, PassSleepNs, PairWaitNs);
}

void HealthReport::ReadRest(RingBuffer& rb, const CaptureCounts& counts)
{
    pass(rb, counts, 0, 0);
}

void HealthReport::Finish(RingBuffer& rb, const CaptureCounts& counts)
{
    pass(rb, counts, 0, 0);
    if (m_Files.empty()) {
        current(); // an empty run still has its data file D000000
    }
    while (!m_Files.empty()) {
        writeFileLine(m_Files.front());
        m_Files.pop_front();
    }
}

void HealthReport::pass(RingBuffer& rb, const CaptureCounts& counts, int64_t sleepNs, int64_t waitNs)
{
    m_Clock.Add(m_Clock.Take(*counts.capturedFrames, sleepNs, waitNs));
    // Read before the ring's fill level below: losses counted by then lie
    // before what it covers.
    const uint64_t dropped = counts.droppedFrames->load(std::memory_order_relaxed);
    const uint64_t overflows = counts.overflowBlocks->load(std::memory_order_relaxed);
    const uint64_t overwritten =
        counts.overwrittenFrames != nullptr ? counts.overwrittenFrames->load(std::memory_order_relaxed) : 0;

    // The log's byte count wraps at 2^32; a pass never moves it that far.
    const uint32_t logTotal = m_Log.TotalBytes();
    m_Released += static_cast<uint32_t>(logTotal - m_Log_total);
    m_Log_total = logTotal;

    // A drain that released audio no pass had read (a caller that drains
    // without a pass first) leaves it out of the figures rather than
    // misplacing everything after it.
    if (m_Released > m_Analysed) {
        m_Analysed = m_Released;
    }
    // Everything readable, of which the first (analysed - released) bytes
    // were read on earlier passes.
    const size_t readable = rb.ReadSpace();
    size_t skip = static_cast<size_t>(m_Analysed - m_Released);
    if (readable > skip) {
        buffers_t aBuffer{};
        rb.ReadVectorN(aBuffer, readable);
        const uint8_t* addresses[2] = {aBuffer.first_segment_address, aBuffer.second_segment_address};
        const size_t lengths[2] = {aBuffer.first_segment_length, aBuffer.second_segment_length};
        for (int s = 0; s < 2; ++s) {
            const size_t skipped = std::min(skip, lengths[s]);
            skip -= skipped;
            if (lengths[s] > skipped) {
                analyse(addresses[s] + skipped, lengths[s] - skipped);
            }
        }
    }

    for (const HealthEvent& anEvent : m_Events) {
        int64_t since = 0;
        const bool known = timeOfStored(anEvent.since, since);
        const double seconds = static_cast<double>(anEvent.duration) / AudioHealth::Rate;
        switch (anEvent.kind) {
        case HealthEvent::Silent:
            alert(SilentLine(known, since));
            break;
        case HealthEvent::Back:
            alert(BackLine(seconds));
            break;
        case HealthEvent::Clipping:
            alert(ClippingLine(known, since));
            break;
        case HealthEvent::Unclipped:
            alert(UnclippedLine(seconds));
            break;
        }
    }
    m_Events.clear();

    // Losses the callback counted since the last pass happened at the end
    // of what was stored by then: in the file being read.
    FileRecord& aRecord = m_Files.empty() ? current() : m_Files.back();
    aRecord.droppedFrames += dropped - m_Dropped;
    aRecord.overflowBlocks += overflows - m_Overflows;
    aRecord.overwrittenFrames += overwritten - m_Overwritten;
    m_Dropped = dropped;
    m_Overflows = overflows;
    m_Overwritten = overwritten;

    // Files read to their end and handed to the log.
    while (m_Files.size() > 1 && (m_Files.front().index + 1) * m_File_bytes <= m_Released) {
        writeFileLine(m_Files.front());
        m_Files.pop_front();
    }

    uint64_t minutes = 0;
    if (!m_Disk_low && FreeMinutes(m_Datadir, BytesPerMinute, minutes) && minutes < LowFreeMinutes) {
        alert(DiskLowLine(minutes));
        m_Disk_low = true;
    }
    m_Clock.Forget(m_Files.front().firstCaptured);
}

// Feeds stored bytes to the file records they belong to.
void HealthReport::analyse(const uint8_t* bytes, size_t length)
{
    while (length != 0) {
        FileRecord& aRecord = current();
        const uint64_t fileEnd = (uint64_t{aRecord.index} + 1) * m_File_bytes;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, fileEnd - m_Analysed));
        m_Health.Analyse(bytes, piece / BytesPerFrame, aRecord.stats, m_Events);
        m_Analysed += piece;
        bytes += piece;
        length -= piece;
    }
}

// The record of the file that the next stored byte goes to, begun when
// needed. Frames dropped before the last pass all came before that byte;
// those dropped since may lie either side of it.
HealthReport::FileRecord& HealthReport::current()
{
    const uint32_t index = static_cast<uint32_t>(m_Analysed / m_File_bytes);
    if (m_Files.empty() || m_Files.back().index < index) {
        FileRecord aRecord{};
        aRecord.index = index;
        aRecord.firstCaptured = m_Analysed / BytesPerFrame + m_Dropped;
        m_Files.push_back(aRecord);
    }
    return m_Files.back();
}

void HealthReport::writeFileLine(const FileRecord& aRecord)
{
    FileFigures f;
    f.file = aRecord.index;
    f.frames = aRecord.stats.frames;
    f.timeKnown = f.frames != 0 && m_Clock.TimeOfFrame(aRecord.firstCaptured, f.firstFrameUtcNs);
    f.synchronized = FrameClock::ClockSynchronized();
    f.rateKnown = m_Clock.RatePpm(aRecord.firstCaptured,
                                  aRecord.firstCaptured + aRecord.stats.frames + aRecord.droppedFrames, f.ratePpm);
    for (int c = 0; c < 2; ++c) {
        f.peakDbfs[c] = aRecord.stats.PeakDbfs(c);
        f.rmsDbfs[c] = aRecord.stats.RmsDbfs(c);
        f.clipped[c] = aRecord.stats.clipped[c];
    }
    f.zeroFrames = aRecord.stats.zeroFrames;
    f.lostFrames = aRecord.droppedFrames + aRecord.overwrittenFrames;
    f.overflowBlocks = aRecord.overflowBlocks;
    f.freeKnown = FreeMinutes(m_Datadir, BytesPerMinute, f.freeMinutes);
    m_Log.Comment(FileLine(f));
}

void HealthReport::alert(const std::string& text)
{
    m_Log.Comment(text);
    std::cerr << "record: " << text << std::endl;
}

bool HealthReport::timeOfStored(uint64_t storedFrame, int64_t& realNs) const
{
    return m_Clock.TimeOfFrame(storedFrame + m_Dropped, realNs);
}

#include "HealthReport.h"

#include "FreeSpace.h"
#include "Log.h"
#include "ReportLines.h"
#include "RingBuffer.h"
#include "RingFullLog.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>

#ifndef RECORDER_VERSION
#error "RECORDER_VERSION must give the program's version"
#endif

namespace {

const uint32_t BytesPerFrame = FrameBytes;
const uint64_t BytesPerMinute = uint64_t{SamplesPerSecond} * FrameBytes * SecondsPerMinute;
const uint64_t LowFreeMinutes = 60;
// A pass sleeps a second, as the main loop does without the report, and
// then waits at most this long for the next block: two blocks of 512
// frames, so a stalled or stopped stream costs a pass little.
const int64_t PassSleepNs = 1000000000;
const int64_t PairWaitNs = 25000000;
// How far before the frames being read an alert's condition may have begun.
const uint64_t AlertReachFrames =
    (uint64_t{AudioHealth::SilentSeconds > AudioHealth::ClippedSeconds ? AudioHealth::SilentSeconds
                                                                        : AudioHealth::ClippedSeconds} + 1) *
    AudioHealth::Rate;
const uint64_t BytesPerSecond = uint64_t{SamplesPerSecond} * FrameBytes;
const double Unknown = std::numeric_limits<double>::quiet_NaN();

int64_t nowNs(clockid_t clock)
{
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::string hostName()
{
    char name[HOST_NAME_MAX + 1] = {};
    return gethostname(name, sizeof name - 1) == 0 ? name : "";
}

// The run's start: the program records one run, and it began when the
// program did, before the data log and the audio stream were opened.
const int64_t ProgramStartUtcNs = nowNs(CLOCK_REALTIME);

} // namespace

HealthReport::HealthReport(Log& aLog, std::string datadir, uint32_t fileBytes, ReportOutputs outputs)
    : m_Log(aLog), m_Datadir(std::move(datadir)), m_File_bytes(fileBytes), m_Clock(AudioHealth::Rate),
      m_Analysed(0), m_Released(0), m_Log_total(aLog.TotalBytes()), m_Dropped(0), m_Overflows(0),
      m_Disk_low(false), m_Journal(outputs.journal), m_Metrics_due_ns(0), m_Finished(false)
{
    if (m_Journal) {
        // Once a run: the board's name goes with its data wherever it is read.
        const std::string aHostLine = HostLine(hostName());
        if (!aHostLine.empty()) {
            m_Log.Comment(aHostLine);
        }
    }
    if (!outputs.metricsPath.empty()) {
        m_Metrics.reset(new MetricsFile(outputs.metricsPath));
        m_Figures.version = RECORDER_VERSION;
        m_Figures.run = aLog.CurrentRun();
        m_Figures.runStartUtcNs = ProgramStartUtcNs;
        for (int c = 0; c < 2; ++c) {
            m_Figures.peakDbfs[c] = Unknown;
            m_Figures.rmsDbfs[c] = Unknown;
        }
        m_Figures.rateErrorPpm = Unknown;
        // At once: a file left by the last run says it has ended.
        writeMetrics(true);
    }
}

HealthReport::~HealthReport()
{
    if (m_Metrics && !m_Finished) {
        try {
            writeMetrics(false);
        } catch (...) {
            // Out of memory at the very end: the file says what it said.
        }
    }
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
    attributeDrops();
    for (const Drop& d : m_Drops) {
        m_Files.back().droppedFrames += d.frames; // none should be left
    }
    m_Drops.clear();
    if (m_Metrics) {
        writeMetrics(false);
    }
    m_Finished = true;
    while (!m_Files.empty()) {
        writeFileLine(m_Files.front());
        m_Files.pop_front();
    }
}

void HealthReport::pass(RingBuffer& rb, const CaptureCounts& counts, int64_t sleepNs, int64_t waitNs)
{
    ClockStep aStep{};
    const FramePair aPair = m_Clock.Take(*counts.capturedFrames, sleepNs, waitNs);
    if (m_Clock.Add(aPair, &aStep)) {
        alert(ClockStepLine(aStep.byNs, aStep.atNs, aPair.synchronized));
    }
    // Read before the ring's fill level below: losses counted by then lie
    // before what it covers.
    const uint64_t overflows = counts.overflowBlocks->load(std::memory_order_relaxed);
    const uint64_t overwritten =
        counts.overwrittenFrames != nullptr ? counts.overwrittenFrames->load(std::memory_order_relaxed) : 0;

    const uint64_t logTotal = m_Log.TotalBytes();
    m_Released += logTotal - m_Log_total;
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
    // Every run of drops before a frame now readable is in the log (the
    // callback notes a run before it stores the next frame); later ones
    // may be too. Their places mark where stored frames stand among the
    // captured ones, which dates the files read next.
    const uint64_t storedEnd = (m_Released + readable) / BytesPerFrame;
    counts.ringFull->Take([this, storedEnd](uint64_t at, uint64_t frames) {
        if (at == RingFullLog::Unplaced) {
            at = storedEnd; // no room was left to note where: about here
        }
        m_Dropped += frames;
        m_Losses.Mark(at, m_Dropped);
        m_Drops.push_back({at, frames});
    });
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

    const bool alerted = !m_Events.empty();
    for (const HealthEvent& anEvent : m_Events) {
        FrameTime since;
        const bool known = timeOfStored(anEvent.since, since);
        const std::string stepped = SteppedAfterField(known && m_Clock.Steps() != 0, since.steppedAfterNs);
        const double seconds = static_cast<double>(anEvent.duration) / AudioHealth::Rate;
        switch (anEvent.kind) {
        case HealthEvent::Silent:
            alert(SilentLine(known, since.realNs) + stepped);
            m_Figures.silent = true;
            break;
        case HealthEvent::Back:
            alert(BackLine(seconds));
            m_Figures.silent = false;
            break;
        case HealthEvent::Clipping:
            alert(ClippingLine(known, since.realNs) + stepped);
            m_Figures.clipping = true;
            break;
        case HealthEvent::Unclipped:
            alert(UnclippedLine(seconds));
            m_Figures.clipping = false;
            break;
        }
    }
    m_Events.clear();

    // The other losses the callback counted since the last pass happened
    // at the end of what was stored by then: in the file being read.
    FileRecord& aRecord = m_Files.empty() ? current() : m_Files.back();
    aRecord.overflowBlocks += overflows - m_Overflows;
    aRecord.overwrittenFrames += overwritten - m_Overwritten;
    m_Overflows = overflows;
    m_Overwritten = overwritten;
    attributeDrops();
    // An alert's time looks up the drops before its own frame, so losses
    // counted after its condition began do not move it. An alert's frame
    // lies at most its threshold before the frames still to be read.
    const uint64_t storedFrames = m_Analysed / BytesPerFrame;
    m_Losses.Forget(storedFrames - std::min<uint64_t>(storedFrames, AlertReachFrames));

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
    // A change of the input's state goes out at once.
    if (m_Metrics && (nowNs(CLOCK_MONOTONIC) >= m_Metrics_due_ns || alerted)) {
        writeMetrics(true);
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
        LevelStats stats;
        m_Health.Analyse(bytes, piece / BytesPerFrame, stats, m_Events);
        aRecord.stats.Add(stats);
        m_Window.Add(stats);
        m_Analysed += piece;
        bytes += piece;
        length -= piece;
    }
}

// The record of the file that the next stored byte goes to, begun when
// needed. Every drop before that byte has been marked by then.
HealthReport::FileRecord& HealthReport::current()
{
    const uint32_t index = static_cast<uint32_t>(m_Analysed / m_File_bytes);
    if (m_Files.empty() || m_Files.back().index < index) {
        FileRecord aRecord{};
        aRecord.index = index;
        aRecord.firstCaptured = m_Losses.Captured(m_Analysed / BytesPerFrame);
        m_Files.push_back(aRecord);
    }
    return m_Files.back();
}

// Each run of drops counts in the file whose frame it follows: after that
// file's first frame and before the next one's (the first file takes those
// before its first frame). A run past the files read so far waits; one for a
// file whose line is out goes to the oldest still open.
void HealthReport::attributeDrops()
{
    const uint64_t framesPerFile = m_File_bytes / BytesPerFrame;
    while (!m_Drops.empty()) {
        const Drop& d = m_Drops.front();
        const uint64_t file = d.at == 0 ? 0 : (d.at - 1) / framesPerFile;
        if (file > m_Files.back().index) {
            return;
        }
        FileRecord* aRecord = &m_Files.front();
        for (FileRecord& each : m_Files) {
            if (each.index == file) {
                aRecord = &each;
            }
        }
        aRecord->droppedFrames += d.frames;
        m_Drops.pop_front();
    }
}

void HealthReport::writeFileLine(const FileRecord& aRecord)
{
    if (!m_Journal) {
        return;
    }
    FileFigures f;
    f.file = aRecord.index;
    f.frames = aRecord.stats.frames;
    FrameTime first;
    f.timeKnown = f.frames != 0 && m_Clock.TimeOfFrame(aRecord.firstCaptured, first);
    f.firstFrameUtcNs = first.realNs;
    f.synchronized = f.timeKnown ? first.synchronized : FrameClock::ClockSynchronized();
    f.clockStepped = f.timeKnown && m_Clock.Steps() != 0;
    f.steppedAfterNs = first.steppedAfterNs;
    f.rateKnown = m_Clock.RatePpm(aRecord.firstCaptured,
                                  aRecord.firstCaptured + aRecord.stats.frames + aRecord.droppedFrames, f.ratePpm);
    for (int c = 0; c < 2; ++c) {
        f.peakDbfs[c] = aRecord.stats.PeakDbfs(c);
        f.rmsDbfs[c] = aRecord.stats.RmsDbfs(c);
        f.clipped[c] = aRecord.stats.clipped[c];
    }
    f.zeroFrames = aRecord.stats.zeroFrames;
    f.lost[LossIndex(LossKind::RingFull)] = aRecord.droppedFrames;
    f.lost[LossIndex(LossKind::Overwritten)] = aRecord.overwrittenFrames;
    f.overflowBlocks = aRecord.overflowBlocks;
    f.freeKnown = FreeMinutes(m_Datadir, BytesPerMinute, f.freeMinutes);
    m_Log.Comment(FileLine(f));
}

void HealthReport::alert(const std::string& text)
{
    if (!m_Journal) {
        return;
    }
    m_Log.Comment(text);
    std::cerr << "record: " << text << std::endl;
}

bool HealthReport::timeOfStored(uint64_t storedFrame, FrameTime& aTime) const
{
    return m_Clock.TimeOfFrame(m_Losses.Captured(storedFrame), aTime);
}

// The figures as of this pass. Levels are those of the audio read since the
// last write; when none was, and for the rate before a data file has run
// long enough, the last values stay.
void HealthReport::writeMetrics(bool recording)
{
    MetricsFigures& f = m_Figures;
    f.recording = recording;
    f.framesCaptured = m_Analysed / BytesPerFrame + m_Dropped;
    f.framesWritten = m_Released / BytesPerFrame;
    f.framesLost[LossIndex(LossKind::RingFull)] = m_Dropped;
    f.framesLost[LossIndex(LossKind::Overwritten)] = m_Overwritten;
    f.overflowBlocks = m_Overflows;
    if (m_Window.frames != 0) {
        for (int c = 0; c < 2; ++c) {
            f.peakDbfs[c] = m_Window.PeakDbfs(c);
            f.rmsDbfs[c] = m_Window.RmsDbfs(c);
            f.clippedSamples[c] += m_Window.clipped[c];
        }
        m_Window = LevelStats();
    }
    if (!m_Files.empty()) {
        const FileRecord& aRecord = m_Files.back();
        f.dataFile = aRecord.index;
        // On the system clock as it reads now, past any step since.
        FrameTime first;
        f.dataFileFirstFrameUtcNs = aRecord.stats.frames != 0 && m_Clock.TimeOfFrame(aRecord.firstCaptured, first)
                                        ? first.realNs + first.steppedAfterNs
                                        : 0;
        double ppm = 0.0;
        if (m_Clock.RatePpm(aRecord.firstCaptured,
                            aRecord.firstCaptured + aRecord.stats.frames + aRecord.droppedFrames, ppm)) {
            f.rateErrorPpm = ppm;
        }
    }
    uint64_t seconds = 0;
    f.diskFreeSeconds = FreeMinutes(m_Datadir, BytesPerSecond, seconds) ? static_cast<double>(seconds) : Unknown;
    f.clockSynchronized = FrameClock::ClockSynchronized();
    m_Metrics->Write(MetricsText(f));
    m_Metrics_due_ns = nowNs(CLOCK_MONOTONIC) + MetricsSeconds * 1000000000;
}

// The health report (RECORD_REPORT=1): one comment line per data file with
// the time of its first frame, the capture rate, levels, losses and free
// space, and alert lines (also on stderr) for a silent or clipping input,
// for a file system about to fill and for a step of the system clock.
//
// It reads the audio in the ring buffer as the ring's consumer, on the main
// thread, without copying it and without releasing it: each pass looks at
// what arrived since the last one, so its figures never wait for a drain.
// Data file k holds the stored frames [k * frames per file, (k + 1) * frames
// per file) of the run; its line is written once those frames have been
// read here and handed to the data log.
//
// With a metrics file (RECORD_METRICS) the same passes also put the figures
// there: at the start, at least every MetricsSeconds after, on the pass that
// raises or ends an alert, and at the end of the run. Without RECORD_REPORT=1 the report measures for the
// metrics only and writes no journal lines and no alerts.
#ifndef HEALTHREPORT_H
#define HEALTHREPORT_H

#include "AudioHealth.h"
#include "FrameClock.h"
#include "LossMap.h"
#include "Metrics.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class Log;
class RingBuffer;
class RingFullLog;

// What the capture callback counts.
struct CaptureCounts {
    const std::atomic<uint64_t>* capturedFrames;
    // Where frames were dropped for want of room in the ring buffer.
    RingFullLog* ringFull;
    const std::atomic<uint64_t>* overflowBlocks;
    // Stored frames the device overwrote before they were read
    // (CaptureStall); none counted where absent.
    const std::atomic<uint64_t>* overwrittenFrames = nullptr;
};

// Where the report's figures go.
struct ReportOutputs {
    bool journal = true;     // file lines and alerts (RECORD_REPORT=1)
    std::string metricsPath; // "" or the metrics file (RECORD_METRICS)
};

class HealthReport {
public:
    static const int64_t MetricsSeconds = 5;

    // aLog must have begun its run; datadir is the data directory, whose file
    // system's free space the report watches.
    HealthReport(Log& aLog, std::string datadir, uint32_t fileBytes, ReportOutputs outputs = ReportOutputs());
    // A run that ends without Finish (a failed write) still leaves a metrics
    // file that says it ended, with the figures of the last pass.
    ~HealthReport();
    HealthReport(const HealthReport&) = delete;
    HealthReport& operator=(const HealthReport&) = delete;

    // One pass of the main loop, before its drain: sleeps the pass's second
    // (ending it just before a block is due), pairs the captured frame count
    // with the clocks as the block arrives, reads the new audio, and writes
    // the lines that are due.
    void Pass(RingBuffer& rb, const CaptureCounts& counts);
    // Bytes that the passes have read and the data log has not yet taken:
    // right after a pass, the most a drain may release without releasing
    // audio that no pass has read.
    uint64_t ReadAhead() const { return m_Analysed - m_Released; }
    // Once the stream has stopped, before the last drains: reads the rest.
    void ReadRest(RingBuffer& rb, const CaptureCounts& counts);
    // After the last drain: the remaining lines, the last data file's too.
    void Finish(RingBuffer& rb, const CaptureCounts& counts);

private:
    struct FileRecord {
        uint32_t index;
        uint64_t firstCaptured; // the first frame's number among captured frames
        LevelStats stats;
        uint64_t droppedFrames;
        uint64_t overflowBlocks;
        uint64_t overwrittenFrames;
    };

    void pass(RingBuffer& rb, const CaptureCounts& counts, int64_t sleepNs, int64_t waitNs);
    void analyse(const uint8_t* bytes, size_t length);
    FileRecord& current();
    void attributeDrops();
    void writeFileLine(const FileRecord& aRecord);
    void alert(const std::string& text);
    bool timeOfStored(uint64_t storedFrame, FrameTime& aTime) const;
    void writeMetrics(bool recording);

    Log& m_Log;
    std::string m_Datadir;
    uint64_t m_File_bytes;
    FrameClock m_Clock;
    LossMap m_Losses;
    // Runs of drops not yet counted in a file's record: (where, frames).
    struct Drop {
        uint64_t at;
        uint64_t frames;
    };
    std::deque<Drop> m_Drops;
    AudioHealth m_Health;
    std::vector<HealthEvent> m_Events;
    std::deque<FileRecord> m_Files;
    uint64_t m_Analysed;  // bytes of the stored stream read so far
    uint64_t m_Released;  // bytes of it handed to the data log
    uint64_t m_Log_total; // the log's byte count at the last pass
    uint64_t m_Dropped;   // frames dropped, as far as the passes have seen
                          // them, and the callback's counts at the last pass
    uint64_t m_Overflows;
    uint64_t m_Overwritten = 0;
    bool m_Disk_low;      // the free space alert is out
    bool m_Journal;
    // With a metrics file: the figures as last written (levels and rate
    // stay when nothing new was measured), the levels since then, and when
    // the next write is due (CLOCK_MONOTONIC).
    std::unique_ptr<MetricsFile> m_Metrics;
    MetricsFigures m_Figures;
    LevelStats m_Window;
    int64_t m_Metrics_due_ns;
    bool m_Finished;
};

#endif

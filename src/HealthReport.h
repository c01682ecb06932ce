// The health report (RECORD_REPORT=1): one comment line per data file with
// the time of its first frame, the capture rate, levels, losses and free
// space, and alert lines (also on stderr) for a silent or clipping input
// and for a file system about to fill.
//
// It reads the audio in the ring buffer as the ring's consumer, on the main
// thread, without copying it and without releasing it: each pass looks at
// what arrived since the last one, so its figures never wait for a drain.
// Data file k holds the stored frames [k * frames per file, (k + 1) * frames
// per file) of the run; its line is written once those frames have been
// read here and handed to the data log.
#ifndef HEALTHREPORT_H
#define HEALTHREPORT_H

#include "AudioHealth.h"
#include "FrameClock.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class Log;
class RingBuffer;

// What the capture callback counts.
struct CaptureCounts {
    const std::atomic<uint64_t>* capturedFrames;
    const std::atomic<uint64_t>* droppedFrames;
    const std::atomic<uint64_t>* overflowBlocks;
    // Stored frames the device overwrote before they were read
    // (CaptureStall); none counted where absent.
    const std::atomic<uint64_t>* overwrittenFrames = nullptr;
};

class HealthReport {
public:
    // aLog must have begun its run; datadir is the data directory, whose file
    // system's free space the report watches.
    HealthReport(Log& aLog, std::string datadir, uint32_t fileBytes);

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
    void writeFileLine(const FileRecord& aRecord);
    void alert(const std::string& text);
    bool timeOfStored(uint64_t storedFrame, int64_t& realNs) const;

    Log& m_Log;
    std::string m_Datadir;
    uint64_t m_File_bytes;
    FrameClock m_Clock;
    AudioHealth m_Health;
    std::vector<HealthEvent> m_Events;
    std::deque<FileRecord> m_Files;
    uint64_t m_Analysed;  // bytes of the stored stream read so far
    uint64_t m_Released;  // bytes of it handed to the data log
    uint32_t m_Log_total; // the log's byte count at the last pass
    uint64_t m_Dropped;   // the callback's counts at the last pass
    uint64_t m_Overflows;
    uint64_t m_Overwritten = 0;
    bool m_Disk_low;      // the free space alert is out
};

#endif

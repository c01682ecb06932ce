// The health report's figures as Prometheus metrics (RECORD_METRICS): the
// text exposition format for the node exporter's textfile collector, and
// the file that carries it, replaced whole so that a reader never sees half
// of it.
//
// Names follow Prometheus' conventions: one record_ prefix, _total for
// counters, _timestamp_seconds for points in time (seconds since the epoch,
// to the millisecond), no sample timestamps. Every metric is always there:
// a count not yet begun reads 0, a point in time not yet known 0 (the
// conventional "never"), and a measurement that cannot be had NaN, so that
// no alert rule fires on a value nobody measured.
//
// Levels stay in dBFS, the scale of the journal's file lines and of every
// audio meter, rather than a linear ratio: speech and music sit between
// -60 and -10 dBFS, which a linear ratio would crowd into 0.001 .. 0.3.
// Digital silence is -Inf, which the format carries. Likewise the sample
// rate's error stays in parts per million, the unit crystal tolerances are
// quoted in.
#ifndef METRICS_H
#define METRICS_H

#include "LossKinds.h"

#include <cstdint>
#include <string>

struct MetricsFigures {
    std::string version;             // record_build_info{version=...}
    bool recording = false;          // false in the file written at the end
    uint32_t run = 0;                // run directory number (R00003: 3)
    uint32_t dataFile = 0;           // data file the newest audio goes to
    int64_t runStartUtcNs = 0;       // 0: unknown
    int64_t dataFileFirstFrameUtcNs = 0; // 0: unknown
    uint64_t framesCaptured = 0;     // stored in the ring or lost on the way
    uint64_t framesWritten = 0;      // handed to the data files
    uint64_t framesLost[LossKindCount] = {0, 0}; // by kind (LossKinds.h)
    uint64_t overflowBlocks = 0;
    double peakDbfs[2] = {0.0, 0.0}; // left, right; NaN before any audio
    double rmsDbfs[2] = {0.0, 0.0};
    uint64_t clippedSamples[2] = {0, 0};
    bool silent = false;
    bool clipping = false;
    double diskFreeSeconds = 0.0;    // NaN: statvfs failed
    double rateErrorPpm = 0.0;       // NaN: not measured yet
    bool clockSynchronized = false;
};

// The whole exposition: HELP and TYPE lines and the samples of every metric.
std::string MetricsText(const MetricsFigures& figures);

// A sample value: the shortest text that reads back as the same double,
// "NaN", "+Inf" or "-Inf"; never "-0".
std::string MetricValueText(double value);
// A label value between its double quotes: backslash, double quote and
// line feed escaped.
std::string LabelValueText(const std::string& value);

// The metrics file at one path. Each Write replaces it whole: the text goes
// to <path>.tmp beside it (a name the collector does not read, since it
// reads *.prom only), which then takes its name. Not forced to the
// medium: after a power cut the next run writes it anew.
class MetricsFile {
public:
    explicit MetricsFile(std::string path);

    // "" or why the file could not be replaced. A failure is also told on
    // standard error, once until a write succeeds again: the recording goes
    // on either way.
    std::string Write(const std::string& text);

    const std::string& Path() const { return m_Path; }

private:
    bool exchanged(const std::string& temporary);

    std::string m_Path;
    bool m_Failing;
    bool m_Replaced = false; // the last write put the file at m_Path
};

#endif

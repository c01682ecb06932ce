// The upload's metrics, record-upload.prom in the node exporter's textfile
// directory beside the recorder's record.prom, replaced whole each run.
#ifndef UPLOAD_UPLOADMETRICS_H
#define UPLOAD_UPLOADMETRICS_H

#include "UploadState.h"

#include <cstdint>
#include <string>

const std::string UploadMetricsFile = "record-upload.prom";

struct Backlog {
    uint64_t files = 0;
    uint64_t bytes = 0;
    int64_t oldestUtcMs = 0; // of the oldest waiting file; 0 when none waits
};

std::string UploadMetricsText(const Backlog& waiting, const Counters& counters, int64_t nowUnix);

#endif

/*
 * Renders one run's backlog and the lasting counters as Prometheus text. The gauges describe the
 * files waiting now, while the counters come from UploadState, which carries them from run to run
 * so that they don't restart at zero with each process. Nothing is written to disk here: the
 * caller gets the whole text and replaces the metrics file with it.
 */
#include "UploadMetrics.h"

#include <sstream>

namespace {

// Goes before the samples of its metric; name must be spelled as in the sample lines, or the type
// and help attach to another metric.
void family(std::ostringstream& out, const char* name, const char* type, const char* help)
{
    out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

} // namespace

std::string UploadMetricsText(const Backlog& waiting, const Counters& counters, int64_t nowUnix)
{
    std::ostringstream out;
    family(out, "record_upload_waiting_files", "gauge", "Exported files not yet proven in the store.");
    out << "record_upload_waiting_files " << waiting.files << '\n';
    family(out, "record_upload_waiting_bytes", "gauge", "Bytes of the exported files not yet proven in the store.");
    out << "record_upload_waiting_bytes " << waiting.bytes << '\n';
    family(out, "record_upload_oldest_waiting_age_seconds", "gauge",
           "Age of the oldest waiting file's recording; 0 when nothing waits.");
    int64_t age = 0;
    // With nothing waiting oldestUtcMs is 0, which would otherwise read as a recording from 1970.
    if (waiting.files != 0) {
        // Milliseconds to whole seconds first: 1800000000500 becomes 1800000000, so at 1800000060
        // the age is 60.
        age = nowUnix - waiting.oldestUtcMs / 1000;
        // A clock set back behind the recording's time gives 0, not a negative age.
        age = age < 0 ? 0 : age;
    }
    out << "record_upload_oldest_waiting_age_seconds " << age << '\n';
    family(out, "record_upload_last_proven_timestamp_seconds", "gauge",
           "Unix time of the last upload proven by checksum; 0 = never.");
    out << "record_upload_last_proven_timestamp_seconds " << counters.lastProvenUnix << '\n';
    family(out, "record_upload_sent_bytes_total", "counter", "Bytes sent to the store.");
    out << "record_upload_sent_bytes_total " << counters.sentBytes << '\n';
    family(out, "record_upload_failures_total", "counter", "Failed uploads, by reason.");
    // Reasons that never occurred are written too, with 0, so their series exist before the first
    // failure. The index is the enum's value, as where the failures are counted.
    for (int i = 0; i < FailureReasonCount; ++i) {
        out << "record_upload_failures_total{reason=\"" << FailureReasonName(static_cast<FailureReason>(i))
            << "\"} " << counters.failures[i] << '\n';
    }
    family(out, "record_upload_deleted_by_policy_total", "counter",
           "Archived local copies deleted to keep free space.");
    out << "record_upload_deleted_by_policy_total " << counters.deletedByPolicy << '\n';
    family(out, "record_upload_given_up_total", "counter",
           "Recordings never archived, deleted to keep recording by the space policy.");
    out << "record_upload_given_up_total " << counters.givenUp << '\n';
    return out.str();
}

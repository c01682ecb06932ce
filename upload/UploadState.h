// What the upload keeps between runs, in its state directory, each file
// replaced whole (written beside, synced, renamed, the directory synced):
// the ledger of proven files, the files refused as changed, the current
// outage and the counters its metrics carry.
#ifndef UPLOAD_UPLOADSTATE_H
#define UPLOAD_UPLOADSTATE_H

#include <cstdint>
#include <map>
#include <string>

// The local file as it was when its copy in the store was proven.
struct ProvenFile {
    uint64_t bytes = 0;
    int64_t mtimeNs = 0;
    std::string md5;    // hex, as read back from the store
};

// A local file's identity for the ledgers: the same bytes, mtime.
struct FileStamp {
    uint64_t bytes = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp& o) const { return bytes == o.bytes && mtimeNs == o.mtimeNs; }
};

enum class FailureReason { Auth, Bucket, Space, Server, Network, Changed, Other };
constexpr int FailureReasonCount = 7;
const char* FailureReasonName(FailureReason reason); // "auth", "bucket", ...

struct Counters {
    uint64_t sentBytes = 0;
    uint64_t failures[FailureReasonCount] = {};
    uint64_t deletedByPolicy = 0;
    uint64_t givenUp = 0;
    int64_t lastProvenUnix = 0;
    int64_t lastPartsCleanupUnix = 0; // when the store's pending parts were last cleared
    // A transfer begun then did not end cleanly (cut, failed), so parts of
    // it may be left in the store; 0 when none since they were cleared.
    int64_t partsCutUnix = 0;
};

struct Outage {
    bool on = false;
    FailureReason reason = FailureReason::Other;
    int64_t sinceUnix = 0;
};

// Replaces path with text: "" or what failed.
std::string ReplaceFile(const std::string& path, const std::string& text, mode_t mode = 0600);

class UploadState {
public:
    // Reads what is there (missing files are empty); "" or what is wrong.
    std::string Load(const std::string& dir);
    std::string Save() const;

    std::map<std::string, ProvenFile> proven;    // by local file name
    std::map<std::string, FileStamp> refused;    // said once, until the file changes
    Outage outage;
    Counters counters;

private:
    std::string m_Dir;
};

#endif

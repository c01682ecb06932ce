// The export directory as the upload sees it: the export's outputs and the
// files it writes beside them (every name the export gives, temporary ones
// left out), oldest recording first, each with the remote path it goes to.
#ifndef UPLOAD_BACKLOG_H
#define UPLOAD_BACKLOG_H

#include "UploadState.h"

#include <cstdint>
#include <string>
#include <vector>

struct LocalFile {
    std::string name;     // "board7_20261215_081645.flac"
    std::string path;     // <export dir>/<name>
    std::string station;  // the export's prefix
    int64_t utcMs = 0;    // its first frame, from the name
    FileStamp stamp;
    std::string remotePath; // "<station>/2026/12/15/<name>"
};

// "" or what is wrong with the directory; files in time order (then name).
std::string ScanExportDir(const std::string& dir, std::vector<LocalFile>& files);

// "<station>/<YYYY>/<MM>/<DD>/<name>" by the file's UTC date.
std::string RemotePathOf(const std::string& station, int64_t utcMs, const std::string& name);

// remote ("archive:bucket", "archive:bucket/x/", "archive:") joined with path.
std::string JoinRemote(const std::string& remote, const std::string& path);

// A regular file's stamp now; false when it is gone or no regular file.
bool StampOf(const std::string& path, FileStamp& stamp);

#endif

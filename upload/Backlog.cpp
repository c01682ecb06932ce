/*
 * Turns one directory listing into the sorted list of files an upload run works through.
 * ScanExportDir drops names that don't parse before it asks the file system about any file, then
 * stamps each one left and derives its remote path. Uploader takes the stamp again later and
 * compares it with this one to notice a file that changed meanwhile.
 */
#include "Backlog.h"

#include "FrameTime.h"
#include "OutputNames.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

bool StampOf(const std::string& path, FileStamp& stamp)
{
    struct stat st;
    // lstat judges a symbolic link as itself, so a link is no regular file here, whatever it
    // points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    stamp.bytes = static_cast<uint64_t>(st.st_size);
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string RemotePathOf(const std::string& station, int64_t utcMs, const std::string& name)
{
    int y, mo, d, h, mi, s, ms;
    CivilFromUtcMs(utcMs, y, mo, d, h, mi, s, ms);
    char date[32];
    std::snprintf(date, sizeof date, "/%04d/%02d/%02d/", y, mo, d);
    return station + date + name;
}

std::string JoinRemote(const std::string& remote, const std::string& path)
{
    // "archive:" and "a/b" give "archive:a/b"; "archive:bucket" gets a slash between.
    if (!remote.empty() && (remote.back() == ':' || remote.back() == '/')) {
        return remote + path;
    }
    return remote + "/" + path;
}

std::string ScanExportDir(const std::string& dir, std::vector<LocalFile>& files)
{
    files.clear();
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return dir + ": " + std::strerror(errno);
    }
    for (struct dirent* e = readdir(d); e != nullptr; e = readdir(d)) {
        LocalFile f;
        f.name = e->d_name;
        if (f.name.empty() || f.name[0] == '.' || IsTemporaryName(f.name) ||
            !ParseOutputName(f.name, f.station, f.utcMs)) {
            continue;
        }
        f.path = dir + "/" + f.name;
        // A file that vanished since readdir gave its name is left out, not reported.
        if (!StampOf(f.path, f.stamp)) {
            continue;
        }
        f.remotePath = RemotePathOf(f.station, f.utcMs, f.name);
        files.push_back(f);
    }
    closedir(d);
    std::sort(files.begin(), files.end(), [](const LocalFile& a, const LocalFile& b) {
        return a.utcMs != b.utcMs ? a.utcMs < b.utcMs : a.name < b.name;
    });
    return "";
}

/*
 * Keeps one locked descriptor of the output directory and works relative to it. Open() comes
 * first; an output then goes through CreateTemporary(), SyncAndClose() and Commit(), or ends in
 * Discard(). The order puts the data on disk before the final name points to it.
 */
#include "SafeOutput.h"

#include "OutputNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

OutputDir::~OutputDir()
{
    if (m_Fd >= 0) {
        close(m_Fd); // gives the lock back
    }
}

std::string OutputDir::Open(const std::string& path)
{
    m_Path = path;
    // Stripping trailing slashes keeps PathOf() from doubling them; "/" itself stays.
    while (m_Path.size() > 1 && m_Path.back() == '/') {
        m_Path.pop_back();
    }
    struct stat st;
    if (stat(m_Path.c_str(), &st) != 0) {
        return std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return "not a directory";
    }
    struct statvfs fs;
    if (access(m_Path.c_str(), W_OK | X_OK) != 0 || (statvfs(m_Path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY))) {
        return "not writable (read-only)";
    }
    m_Fd = open(m_Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_Fd < 0) {
        return std::strerror(errno);
    }
    // The lock must come before the sweep below, which would otherwise delete the temporary files
    // of an exporter still at work. It does not wait.
    if (flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
        return "another record-export is writing into it";
    }
    DIR* d = opendir(m_Path.c_str());
    if (d == nullptr) {
        return std::strerror(errno);
    }
    bool removed = false;
    while (const dirent* e = readdir(d)) {
        if (IsTemporaryName(e->d_name)) {
            // unlinkat stands left of the || so that it runs for every leftover, even after one
            // has been removed.
            removed = unlinkat(m_Fd, e->d_name, 0) == 0 || removed;
        }
    }
    closedir(d);
    if (removed) {
        fsync(m_Fd);
    }
    return "";
}

// A symbolic link counts as present even when its target is missing, since the name is taken.
bool OutputDir::Exists(const std::string& name) const
{
    struct stat st;
    return fstatat(m_Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int OutputDir::CreateTemporary(const std::string& finalName, int& err) const
{
    const std::string temp = TemporaryName(finalName);
    // Clears a leftover so that O_EXCL can insist on a new file.
    unlinkat(m_Fd, temp.c_str(), 0);
    const int fd = openat(m_Fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    err = fd < 0 ? errno : 0;
    return fd;
}

int OutputDir::SyncAndClose(int fd)
{
    // The descriptor is closed even when the sync fails, and the first error is the one returned.
    int err = fsync(fd) != 0 ? errno : 0;
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

int OutputDir::Commit(const std::string& finalName) const
{
    // The lock keeps other exporters away, and the plan saw no file under
    // the final name, or an earlier, shorter export of the same data file
    // there, which the rename replaces whole.
    if (renameat(m_Fd, TemporaryName(finalName).c_str(), m_Fd, finalName.c_str()) != 0) {
        return errno;
    }
    // An error here comes after the rename: the final name already shows the new file, but may not
    // survive a power loss.
    return fsync(m_Fd) != 0 ? errno : 0;
}

void OutputDir::Discard(const std::string& finalName) const
{
    unlinkat(m_Fd, TemporaryName(finalName).c_str(), 0);
}

int OutputDir::SyncExisting(const std::string& finalName) const
{
    const int fd = openat(m_Fd, finalName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = fsync(fd) != 0 ? errno : 0;
    close(fd);
    if (err == 0 && fsync(m_Fd) != 0) {
        err = errno;
    }
    return err;
}

int SyncDirectory(const std::string& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int err = fsync(fd) != 0 ? errno : 0;
    close(fd);
    return err;
}

// Shared plumbing for the tests: scratch directories, whole-file reads,
// child processes that drop root, and small tmpfs mounts.
#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Whether this build runs under ThreadSanitizer, where the heaviest tests
// would take minutes and gigabytes.
#if defined(__SANITIZE_THREAD__)
constexpr bool UnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool UnderThreadSanitizer = true;
#else
constexpr bool UnderThreadSanitizer = false;
#endif
#else
constexpr bool UnderThreadSanitizer = false;
#endif

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// need far more address space than the program itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool UnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UnderSanitizer = true;
#else
constexpr bool UnderSanitizer = UnderThreadSanitizer;
#endif
#else
constexpr bool UnderSanitizer = UnderThreadSanitizer;
#endif

// The text a call throws as a std::string, or "<nothing thrown>".
template <typename F>
std::string thrownBy(F&& f)
{
    try {
        f();
    } catch (const std::string& message) {
        return message;
    }
    return "<nothing thrown>";
}

// The system's text for an error number, as the data log's messages show it.
std::string err(int e);

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

// Removes a directory tree; quiet about what is already gone.
void removeTree(const std::string& path);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool exists(const std::string& path);
off_t fileSize(const std::string& path);

// The lines of a text, each ended by '\n' or by the end of the text (a
// final newline makes no empty line after it).
std::vector<std::string> lines(const std::string& text);

// Unix seconds of a UTC date and time.
int64_t utc(int year, int month, int day, int hour = 0, int minute = 0);

// Runs fn in a forked child that has given up root (uid and gid of
// "nobody"), so that permission bits bite even when the tests run as root.
// The child's exit status is fn's result. Returns -1 when the fork failed.
// The child must not use gtest assertions; it reports through its result.
int runUnprivileged(const std::function<int()>& fn);

// Runs fn in a forked child as the current user; returns its exit status.
int runInChild(const std::function<int()>& fn);

// Runs fn in a forked child (as "nobody" when unprivileged is true, as
// runUnprivileged does) and hands back in report the text fn returned; keep
// it short (it travels through a pipe that is read after the child ends).
// Returns the child's exit status: 0 when fn returned normally.
int runReporting(const std::function<std::string()>& fn, std::string& report, bool unprivileged);

// True when a child can drop to "nobody" (we are root and setuid works).
bool canDropPrivileges();

// Mounts a tmpfs of the given size at dir (which must exist). Returns an
// empty string on success, or the reason it could not be mounted.
std::string mountTmpfs(const std::string& dir, size_t bytes);
void unmount(const std::string& dir);

// A tmpfs of the given size mounted at dir (which must exist) for as long as
// the object lives; refused() is "" when it was mounted, else why not.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& dir, size_t bytes) : m_Dir(dir), m_Refused(mountTmpfs(dir, bytes)) {}
    ~ScopedTmpfs()
    {
        if (m_Refused.empty()) {
            unmount(m_Dir);
        }
    }
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

    const std::string& refused() const { return m_Refused; }

private:
    std::string m_Dir;
    std::string m_Refused;
};

// A block device that takes writes but cannot bring them to the medium: a
// loop device over a sparse file on a full tmpfs mounted at dir (which must
// exist). Written bytes wait in the page cache, and flushing them
// (fdatasync) fails as a dying card would. Needs root and a free loop
// device; why() says what was missing.
class FailingDisk {
public:
    explicit FailingDisk(const std::string& dir);
    ~FailingDisk();
    FailingDisk(const FailingDisk&) = delete;
    FailingDisk& operator=(const FailingDisk&) = delete;

    // Empty when the device is ready.
    const std::string& why() const { return m_Why; }
    // The device's path, e.g. /dev/loop3.
    const std::string& device() const { return m_Device; }

private:
    std::string m_Dir;
    std::string m_Device;
    std::string m_Why;
    bool m_Mounted = false;
    int m_Loop = -1;
};

// A file system that works until Fail() is called, and then cannot bring
// newly written data to its medium, as a card that dies during a run: ext4
// on a loop device over a sparse file on a small tmpfs mounted at dir
// (which must exist); Fail() fills that tmpfs, so the holes of the sparse
// file can no longer be written. Needs root, a free loop device and
// mkfs.ext4; why() says what was missing.
class DiskThatFails {
public:
    explicit DiskThatFails(const std::string& dir);
    ~DiskThatFails();
    DiskThatFails(const DiskThatFails&) = delete;
    DiskThatFails& operator=(const DiskThatFails&) = delete;

    const std::string& why() const { return m_Why; }
    // Where the file system is mounted.
    const std::string& path() const { return m_Path; }
    void Fail();

private:
    std::string m_Dir;
    std::string m_Path;
    std::string m_Why;
    bool m_Mounted = false;
    bool m_FsMounted = false;
    int m_Loop = -1;
};

} // namespace testsupport

#endif

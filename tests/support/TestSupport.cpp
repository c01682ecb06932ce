/*
 * Builds the scratch directories, child processes and deliberately failing disks that the tests
 * run on. Child runs share one path: runReporting goes through runInChild or runUnprivileged, and
 * the latter through runInChild, whose status comes from waitFor. The two disk classes stack
 * layers, a tmpfs, a sparse backing file on it and a loop device over that, and their destructors
 * undo just the layers that were reached, from the top down. Their constructors don't throw on a
 * failed step; they leave the reason in m_Why, so callers check why() first.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/loop.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
const uid_t NobodyId = 65534;

// Reaps the child and folds its end into one number: the exit status, or 128 plus the signal, so a
// child killed by SIGKILL (9) gives 137. A signal that interrupts the wait only restarts it; other
// errors give -1.
int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}
} // namespace

std::string err(int e)
{
    return std::strerror(e);
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/record-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and pattern
    // holds the real name afterwards.
    if (mkdtemp(&pattern[0]) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    // Unprivileged children must be able to reach what the tests make here.
    chmod(pattern.c_str(), 0777);
    m_Path = pattern;
}

TempDir::~TempDir()
{
    removeTree(m_Path);
}

void removeTree(const std::string& path)
{
    // lstat, not stat: a symbolic link is itself unlinked, and the tree it points to stays
    // untouched.
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        // A test may have taken away the directory's permission bits; its owner needs them back to
        // list and empty it.
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    removeTree(path + "/" + name);
                }
            }
            closedir(dir);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// A file that can't be opened reads as an empty string, the same as an empty file; exists() tells
// them apart.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // For "a\n\nb" start goes 0, 2, 3 and the result is "a", "", "b". For "a\n" start reaches 2,
    // the size, and the loop stops after "a".
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// struct tm counts years from 1900 and months from 0, so March 2024 goes in as 124 and 2. timegm,
// unlike mktime, ignores the local time zone.
int64_t utc(int year, int month, int day, int hour, int minute)
{
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return static_cast<int64_t>(timegm(&tm));
}

// A dangling symbolic link counts as existing, as lstat doesn't follow it; fileSize does follow
// links and gives -1 when there is no target.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

off_t fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

int runInChild(const std::function<int()>& fn)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // _exit skips the exit handlers and static destructors copied from the parent, and doesn't
        // flush its buffered output a second time. Only the low 8 bits of the result survive: 256
        // arrives as 0.
        _exit(fn());
    }
    return waitFor(pid);
}

int runUnprivileged(const std::function<int()>& fn)
{
    return runInChild([&fn]() {
        if (geteuid() == 0) {
            // The groups go first: once setuid has given up root, the process may no longer change
            // them. If a step fails, 125 is returned and fn doesn't run.
            if (setgroups(0, nullptr) != 0 || setgid(NobodyId) != 0 || setuid(NobodyId) != 0) {
                return 125;
            }
        }
        return fn();
    });
}

int runReporting(const std::function<std::string()>& fn, std::string& report, bool unprivileged)
{
    report.clear();
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    // Status 124 means the report didn't go into the pipe whole in a single write.
    auto child = [&fn, &fds]() {
        close(fds[0]);
        const std::string text = fn();
        const bool whole = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fds[1]);
        return whole ? 0 : 124;
    };
    const int status = unprivileged ? runUnprivileged(child) : runInChild(child);
    // The parent's own write end must be closed before reading, or read would wait forever instead
    // of seeing the end of the pipe.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        report.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return status;
}

// Tries the drop in a real child, since being root alone doesn't prove that setuid is permitted; a
// failed fork or drop also counts as no.
bool canDropPrivileges()
{
    if (geteuid() != 0) {
        return false;
    }
    return runUnprivileged([]() { return geteuid() == NobodyId ? 0 : 1; }) == 0;
}

std::string mountTmpfs(const std::string& dir, size_t bytes)
{
    // Mode 0777 lets the unprivileged children write in the mount too.
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("mount tmpfs on '") + dir + "': " + std::strerror(errno);
    }
    return "";
}

void unmount(const std::string& dir)
{
    // MNT_DETACH takes the mount out of the tree at once even while files on it are open; the
    // kernel frees it after the last use.
    umount2(dir.c_str(), MNT_DETACH);
}

FailingDisk::FailingDisk(const std::string& dir) : m_Dir(dir)
{
    m_Why = mountTmpfs(dir, 64 * 1024);
    if (!m_Why.empty()) {
        return;
    }
    // Set before the later steps, so that the destructor unmounts the tmpfs even if one of them
    // fails.
    m_Mounted = true;
    // A megabyte of holes: reading it needs no space, writing it does.
    const std::string backing = dir + "/backing";
    const int file = open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, 1024 * 1024) != 0) {
        m_Why = "backing file: " + err(errno);
        if (file >= 0) {
            close(file);
        }
        return;
    }
    const int filler = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    // Writes until the tmpfs has no room left, which ends the loop with an error. The backing file
    // already exists by then, but its holes can no longer get pages.
    while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
    }
    if (filler >= 0) {
        close(filler);
    }
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        m_Why = "/dev/loop-control: " + err(errno);
        close(file);
        return;
    }
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 10 && m_Loop < 0; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            m_Why = "no free loop device: " + err(errno);
            break;
        }
        m_Device = "/dev/loop" + std::to_string(n);
        const int loop = open(m_Device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            m_Why = m_Device + ": " + err(errno);
            break;
        }
        if (ioctl(loop, LOOP_SET_FD, file) == 0) {
            m_Loop = loop;
            // Forgets the reason left by an earlier attempt that lost its device, since a
            // non-empty m_Why means failure.
            m_Why.clear();
        } else {
            m_Why = "attach " + m_Device + ": " + err(errno);
            close(loop);
        }
    }
    close(control);
    // The attached loop device keeps its own reference to the backing file, so this descriptor
    // isn't needed any more.
    close(file);
}

FailingDisk::~FailingDisk()
{
    if (m_Loop >= 0) {
        ioctl(m_Loop, LOOP_CLR_FD, 0);
        close(m_Loop);
    }
    if (m_Mounted) {
        unmount(m_Dir);
    }
}

namespace {

// Attaches the file open at fd to a free loop device; returns the device's
// descriptor (or -1, with why set) and its path in device.
int attachLoop(int fd, std::string& device, std::string& why)
{
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = "/dev/loop-control: " + err(errno);
        return -1;
    }
    int attached = -1;
    // Another process may take the free device first: ask again.
    for (int attempt = 0; attempt < 10 && attached < 0; ++attempt) {
        const int n = ioctl(control, LOOP_CTL_GET_FREE);
        if (n < 0) {
            why = "no free loop device: " + err(errno);
            break;
        }
        device = "/dev/loop" + std::to_string(n);
        const int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            why = device + ": " + err(errno);
            break;
        }
        if (ioctl(loop, LOOP_SET_FD, fd) == 0) {
            attached = loop;
            why.clear();
        } else {
            why = "attach " + device + ": " + err(errno);
            close(loop);
        }
    }
    close(control);
    return attached;
}

} // namespace

DiskThatFails::DiskThatFails(const std::string& dir) : m_Dir(dir), m_Path(dir + "/fs")
{
    // 24 MiB holds the 16 MiB backing file even when fully written, so the file system works
    // normally until Fail() uses up the rest.
    m_Why = mountTmpfs(dir, 24 * 1024 * 1024);
    if (!m_Why.empty()) {
        return;
    }
    m_Mounted = true;
    const std::string backing = dir + "/backing";
    const int file = open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0 || ftruncate(file, 16 * 1024 * 1024) != 0) {
        m_Why = "backing file: " + err(errno);
        if (file >= 0) {
            close(file);
        }
        return;
    }
    std::string device;
    m_Loop = attachLoop(file, device, m_Why);
    close(file);
    if (m_Loop < 0) {
        return;
    }
    // Journal and inode tables written out now, and nothing given back to
    // the tmpfs later: only blocks that were never written (the new data)
    // need room there.
    const std::string mkfs = "mkfs.ext4 -q -F -E nodiscard,lazy_itable_init=0,lazy_journal_init=0 " + device +
                             " >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) {
        m_Why = "mkfs.ext4 failed on " + device;
        return;
    }
    if (mkdir(m_Path.c_str(), 0755) != 0 || mount(device.c_str(), m_Path.c_str(), "ext4", 0, "nodiscard") != 0) {
        m_Why = "mount ext4 on '" + m_Path + "': " + err(errno);
        return;
    }
    m_FsMounted = true;
}

// Blocks of the backing file that already have pages can still be overwritten; only its holes are
// cut off from space.
void DiskThatFails::Fail()
{
    const int filler = open((m_Dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, 'x');
    while (filler >= 0 && write(filler, block.data(), block.size()) > 0) {
    }
    if (filler >= 0) {
        close(filler);
    }
}

// Runs from the top layer down: ext4 uses the loop device, whose backing file lies on the tmpfs.
DiskThatFails::~DiskThatFails()
{
    if (m_FsMounted) {
        umount2(m_Path.c_str(), MNT_DETACH);
    }
    if (m_Loop >= 0) {
        // A device still in use is let go once its last user is.
        ioctl(m_Loop, LOOP_CLR_FD, 0);
        close(m_Loop);
    }
    if (m_Mounted) {
        unmount(m_Dir);
    }
}

} // namespace testsupport

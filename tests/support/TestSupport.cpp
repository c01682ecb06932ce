#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {
const uid_t NobodyId = 65534;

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
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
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
        _exit(fn());
    }
    return waitFor(pid);
}

int runUnprivileged(const std::function<int()>& fn)
{
    return runInChild([&fn]() {
        if (geteuid() == 0) {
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
    auto child = [&fn, &fds]() {
        close(fds[0]);
        const std::string text = fn();
        const bool whole = write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fds[1]);
        return whole ? 0 : 124;
    };
    const int status = unprivileged ? runUnprivileged(child) : runInChild(child);
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        report.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return status;
}

bool canDropPrivileges()
{
    if (geteuid() != 0) {
        return false;
    }
    return runUnprivileged([]() { return geteuid() == NobodyId ? 0 : 1; }) == 0;
}

std::string mountTmpfs(const std::string& dir, size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return std::string("mount tmpfs on '") + dir + "': " + std::strerror(errno);
    }
    return "";
}

void unmount(const std::string& dir)
{
    umount2(dir.c_str(), MNT_DETACH);
}

} // namespace testsupport

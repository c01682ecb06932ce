#include "LiveGuard.h"

#include "LogLayout.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The first word of the guard file: the recorder's process id.
bool ownerPid(int fd, long& pid)
{
    char text[64];
    const ssize_t n = read(fd, text, sizeof text - 1);
    if (n <= 0) {
        return false;
    }
    text[n] = '\0';
    char* end = nullptr;
    errno = 0;
    pid = std::strtol(text, &end, 10);
    return errno == 0 && end != text && (*end == '\n' || *end == '\0' || *end == ' ') && pid > 0;
}

} // namespace

GuardState JudgeLiveGuard(const std::string& dataDir)
{
    GuardState state;
    const std::string path = dataDir + "/" + ACTIVE_FILE;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return state;
        }
        state.live = true;
        state.why = "guard file unreadable";
        return state;
    }
    // A recorder holds an exclusive lock on its guard for its whole life; a
    // shared one is had only when it is not held, and given back at once.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        state.live = true;
        state.why = "guard file locked";
        close(fd);
        return state;
    }
    flock(fd, LOCK_UN);
    long pid = 0;
    const bool named = ownerPid(fd, pid);
    close(fd);
    if (!named) {
        state.live = true;
        state.why = "guard file names no process";
    } else if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        state.live = true;
        state.why = "process " + std::to_string(pid) + " runs";
    }
    return state;
}

// Part of the recorder built against the simulated device: with SIM_SYNC_LOG
// naming a file, every fdatasync and fsync the recorder makes is noted there
// once it succeeded, as "<path> <size>\n", in the order they were made; the
// tests read from it what had reached the medium when. These definitions
// take the place of the C library's for this program only.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void note(int fd)
{
    static const char* const log = std::getenv("SIM_SYNC_LOG");
    if (log == nullptr) {
        return;
    }
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path - 1);
    struct stat st;
    if (n <= 0 || fstat(fd, &st) != 0) {
        return;
    }
    const std::string line = std::string(path, static_cast<size_t>(n)) + " " + std::to_string(st.st_size) + "\n";
    const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out >= 0) {
        ssize_t ignored = write(out, line.data(), line.size());
        (void)ignored;
        close(out);
    }
}

} // namespace

extern "C" int fdatasync(int fd)
{
    const long r = syscall(SYS_fdatasync, fd);
    if (r == 0) {
        note(fd);
    }
    return static_cast<int>(r);
}

extern "C" int fsync(int fd)
{
    const long r = syscall(SYS_fsync, fd);
    if (r == 0) {
        note(fd);
    }
    return static_cast<int>(r);
}

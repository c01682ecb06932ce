/* A broken recorder for proving the system stage's checks (never shipped):
 * LD_PRELOADed into the packaged recorder in the guest when the stage runs as
 * `RECORD_SYSTEM_BREAK=<how> scripts/test-system`, which must then fail.
 * It acts on the run's data files (D000000 ...) only; <how> from
 * RECORD_BREAK in the environment:
 *   nosync   fdatasync and fsync of a data file do nothing
 *   sync30   they do something only every 30 s
 *   zeros    1 s of zero frames is written into each data file once 20 s
 *            of audio are in it
 *   truncate a data file whose write fails for want of space is truncated
 *            to nothing
 *   noguard  a guard file that names another process is never removed, so
 *            a stale guard is never taken over (its own still is, at the end)
 *   switchsync  a data file closed at the switch to the next one is not
 *            synced (fdatasync of a data file once its writing descriptor is
 *            closed does nothing; the sync before a run's last close stays)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { FrameBytes = 4, Rate = 48000 };

static int is_data(int fd)
{
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 8) return 0;
    path[n] = 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (strlen(base) != 7 || base[0] != 'D') return 0;
    for (int i = 1; i < 7; ++i)
        if (base[i] < '0' || base[i] > '9') return 0;
    return 1;
}

static int mode(const char* how)
{
    const char* m = getenv("RECORD_BREAK");
    return m && strcmp(m, how) == 0;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* The data file whose writing descriptor was closed last (switchsync). */
static char closed_data[PATH_MAX];

static int same_file(int fd, const char* path)
{
    char link[64], here[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, here, sizeof here - 1);
    if (n <= 0) return 0;
    here[n] = 0;
    return strcmp(here, path) == 0;
}

int close(int fd)
{
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (mode("switchsync") && is_data(fd)) {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, closed_data, sizeof closed_data - 1);
        closed_data[n > 0 ? n : 0] = 0;
    }
    return real(fd);
}

/* (a std::ofstream closes its file through fclose) */
int fclose(FILE* f)
{
    static int (*real)(FILE*);
    if (!real) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    if (f && mode("switchsync")) {
        int fd = fileno(f);
        if (fd >= 0 && is_data(fd)) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            ssize_t n = readlink(link, closed_data, sizeof closed_data - 1);
            closed_data[n > 0 ? n : 0] = 0;
        }
    }
    return real(f);
}

static int skip_sync(int fd)
{
    static double last = -1;
    if (!is_data(fd)) return 0;
    if (mode("nosync")) return 1;
    if (mode("switchsync")) return closed_data[0] != 0 && same_file(fd, closed_data);
    if (mode("sync30")) {
        if (last < 0) last = now();
        if (now() - last < 30) return 1;
        last = now();
    }
    return 0;
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    return skip_sync(fd) ? 0 : real(fd);
}

int fsync(int fd)
{
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    return skip_sync(fd) ? 0 : real(fd);
}

static ssize_t (*real_write)(int, const void*, size_t);

/* Before the first write past 20 s of audio in a data file: 1 s of zeros. */
static void zeros_before(int fd)
{
    static int zeroed_fd = -1;
    if (!real_write) real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    if (!mode("zeros") || fd == zeroed_fd || !is_data(fd) ||
        lseek(fd, 0, SEEK_CUR) < (off_t)20 * Rate * FrameBytes)
        return;
    static char zeros[Rate * FrameBytes];
    zeroed_fd = fd;
    size_t done = 0;
    while (done < sizeof zeros) {
        ssize_t n = real_write(fd, zeros + done, sizeof zeros - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
}

/* After a write that failed for want of space: the data file emptied. */
static ssize_t truncate_after(int fd, ssize_t result)
{
    if (result < 0 && errno == ENOSPC && mode("truncate") && is_data(fd)) {
        if (ftruncate(fd, 0) != 0) {}
        errno = ENOSPC;
    }
    return result;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    zeros_before(fd);
    return truncate_after(fd, real_write(fd, buf, count));
}

/* (an unbuffered std::ofstream writes through writev) */
ssize_t writev(int fd, const struct iovec* iov, int iovcnt)
{
    static ssize_t (*real)(int, const struct iovec*, int);
    if (!real) real = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    zeros_before(fd);
    return truncate_after(fd, real(fd, iov, iovcnt));
}

int unlink(const char* path)
{
    static int (*real)(const char*);
    if (!real) real = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    if (mode("noguard") && strcmp(base, ".Log_active") == 0) {
        char text[32] = "";
        int fd = open(path, O_RDONLY);
        if (fd >= 0) {
            ssize_t n = read(fd, text, sizeof text - 1);
            text[n > 0 ? n : 0] = 0;
            close(fd);
        }
        if (atol(text) != (long)getpid()) {
            errno = EACCES;
            return -1;
        }
    }
    return real(path);
}

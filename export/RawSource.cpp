/*
 * Serves samples from one window of the file, loaded on demand. Sample() calls load() when a frame
 * lies outside the window, so reading in frame order costs one load per window, while jumping
 * about reloads often. The first failure sticks: later windows are all zeros.
 */
#include "RawSource.h"

#include "AudioFormat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const uint64_t WindowFrames = 65536; // 256 KiB

} // namespace

RawSource::~RawSource()
{
    if (m_Fd >= 0) {
        close(m_Fd);
    }
}

// The descriptor is kept only once the file proves regular and long enough; a symbolic link as the
// last path component is refused.
std::string RawSource::Open(const std::string& path, uint64_t frames)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::string("can't read (") + std::strerror(errno) + ")";
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < frames * FrameBytes) {
        close(fd);
        return "shorter than when it was listed";
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    m_Fd = fd;
    m_Frames = frames;
    m_WindowFirst = 0;
    m_WindowFrames = 0;
    return "";
}

void RawSource::load(uint64_t n) const
{
    // Windows start at multiples of WindowFrames: frame 70000 of 100000 loads 65536 to 99999,
    // 34464 frames. n must be below m_Frames, or the subtraction wraps.
    m_WindowFirst = n - n % WindowFrames;
    m_WindowFrames = std::min(WindowFrames, m_Frames - m_WindowFirst);
    const size_t want = static_cast<size_t>(m_WindowFrames * FrameBytes);
    m_Window.assign(want, 0);
    size_t got = 0;
    while (m_Failure.empty() && got < want) {
        const ssize_t r = pread(m_Fd, m_Window.data() + got, want - got,
                                static_cast<off_t>(m_WindowFirst * FrameBytes + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            m_Failure = std::string("can't read (") + std::strerror(errno) + ")";
        } else if (r == 0) {
            struct stat st;
            m_Failure = "shrank" + (fstat(m_Fd, &st) == 0 ? " to " + std::to_string(st.st_size) + " bytes" : "") +
                        " while being read";
        } else {
            got += static_cast<size_t>(r);
        }
    }
    if (!m_Failure.empty()) {
        std::fill(m_Window.begin(), m_Window.end(), 0);
    }
}

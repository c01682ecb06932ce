/*
 * Maps the start of a raw file for reading in Open and unmaps it in the destructor, so pointers
 * from Bytes() are good only while the object lives.
 */
#include "RawSource.h"

#include "AudioFormat.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

RawSource::~RawSource()
{
    if (m_Bytes != nullptr) {
        munmap(m_Bytes, m_Length);
    }
}

std::string RawSource::Open(const std::string& path, uint64_t frames)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string("can't read (") + std::strerror(errno) + ")";
    }
    struct stat st;
    // Touching mapped pages past the end of the file would raise SIGBUS.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < frames * FrameBytes) {
        close(fd);
        return "shorter than when it was listed";
    }
    m_Length = static_cast<size_t>(frames * FrameBytes);
    void* mapped = mmap(nullptr, m_Length, PROT_READ, MAP_SHARED, fd, 0);
    // Saved first, since close may change errno; the mapping outlives the descriptor.
    const int err = errno;
    close(fd);
    if (mapped == MAP_FAILED) {
        return std::string("can't map (") + std::strerror(err) + ")";
    }
    madvise(mapped, m_Length, MADV_SEQUENTIAL);
    m_Bytes = static_cast<unsigned char*>(mapped);
    m_Frames = frames;
    return "";
}

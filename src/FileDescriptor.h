// An owned POSIX file descriptor, closed when its owner goes away, so that
// a descriptor cannot leak out of an operation that throws.
#ifndef FILEDESCRIPTOR_H
#define FILEDESCRIPTOR_H

#include <unistd.h>

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : m_Fd(fd) {}
    ~FileDescriptor() { Reset(); }

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return m_Fd; }
    bool IsOpen() const { return m_Fd >= 0; }

    // Closes the descriptor held, if any, and holds fd instead. Returns what
    // close reported (0 when nothing was held), with errno set by close.
    int Reset(int fd = -1) noexcept
    {
        int result = 0;
        if (m_Fd >= 0) {
            result = ::close(m_Fd);
        }
        m_Fd = fd;
        return result;
    }

private:
    int m_Fd = -1;
};

#endif

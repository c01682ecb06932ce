// A raw data file read in windows of a few hundred kilobytes: its whole
// frames as the recorder stored them (AudioFormat.h), for the encoder and
// again for the verification. Read with read calls, not mapped: a file that
// shrinks under it, or a card that fails a read, is a failure to report
// (Failure()), not a SIGBUS that ends the export.
#ifndef EXPORT_RAWSOURCE_H
#define EXPORT_RAWSOURCE_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class RawSource {
public:
    RawSource() = default;
    ~RawSource();
    RawSource(const RawSource&) = delete;
    RawSource& operator=(const RawSource&) = delete;

    // Opens path to read its first frames; "" or why not.
    std::string Open(const std::string& path, uint64_t frames);

    uint64_t Frames() const { return m_Frames; }

    // Sample c (0 left, 1 right) of frame n < Frames(); 0 past a failed read.
    int16_t Sample(uint64_t n, unsigned c) const
    {
        if (n - m_WindowFirst >= m_WindowFrames) {
            load(n);
        }
        const unsigned char* p = m_Window.data() + (n - m_WindowFirst) * 4 + c * 2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        int16_t v;
        std::memcpy(&v, p, sizeof v); // one load, where the host's order is the file's
        return v;
#else
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
#endif
    }

    // The stored bytes of frames [first, first + frames) where the window
    // read last holds them all (as a pass has just taken them), else null.
    const unsigned char* Held(uint64_t first, uint64_t frames) const
    {
        return first >= m_WindowFirst && first + frames <= m_WindowFirst + m_WindowFrames
                   ? m_Window.data() + (first - m_WindowFirst) * 4
                   : nullptr;
    }

    // The next sample is read from the file again, not from what an
    // earlier pass left: a verification compares with the file as it is.
    void Reread() const { m_WindowFrames = 0; }

    // "" while every read gave what was asked; else the first failure
    // ("can't read (Input/output error)", "shrank to 1000 bytes while being read").
    const std::string& Failure() const { return m_Failure; }

private:
    void load(uint64_t n) const;

    int m_Fd = -1;
    uint64_t m_Frames = 0;
    mutable std::vector<unsigned char> m_Window;
    mutable uint64_t m_WindowFirst = 0;
    mutable uint64_t m_WindowFrames = 0;
    mutable std::string m_Failure;
};

#endif

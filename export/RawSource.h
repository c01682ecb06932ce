// A raw data file mapped read-only: its whole frames as the recorder stored
// them (AudioFormat.h), read straight from the page cache by the encoder and
// again by the verification, without a copy of 115 MB per worker.
#ifndef EXPORT_RAWSOURCE_H
#define EXPORT_RAWSOURCE_H

#include <cstdint>
#include <cstring>
#include <string>

class RawSource {
public:
    RawSource() = default;
    ~RawSource();
    RawSource(const RawSource&) = delete;
    RawSource& operator=(const RawSource&) = delete;

    // Maps the first frames * 4 bytes of path; "" or why not.
    std::string Open(const std::string& path, uint64_t frames);

    const unsigned char* Bytes() const { return m_Bytes; }
    uint64_t Frames() const { return m_Frames; }

    // Sample c (0 left, 1 right) of frame n.
    int16_t Sample(uint64_t n, unsigned c) const
    {
        const unsigned char* p = m_Bytes + n * 4 + c * 2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        int16_t v;
        std::memcpy(&v, p, sizeof v); // one load, where the host's order is the file's
        return v;
#else
        return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
#endif
    }

private:
    unsigned char* m_Bytes = nullptr;
    uint64_t m_Frames = 0;
    size_t m_Length = 0;
};

#endif

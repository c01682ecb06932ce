// Checks that data files written from the simulated device hold one
// unbroken stream: frame n of the recording, as the device makes it, reads
// as the little-endian uint32 n. With the files given in order it prints
// "frames <n>" and exits 0, or names the first frame out of place and
// exits 1. A lost, doubled or split frame shows up as the first mismatch.
//
//   check_stream <file>...
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char* argv[])
{
    std::vector<unsigned char> chunk(1 << 22);
    uint64_t frame = 0;
    unsigned char carry[4];
    size_t carried = 0;
    for (int i = 1; i < argc; ++i) {
        std::FILE* f = std::fopen(argv[i], "rb");
        if (f == nullptr) {
            std::perror(argv[i]);
            return 2;
        }
        size_t got;
        while ((got = std::fread(chunk.data(), 1, chunk.size(), f)) != 0) {
            size_t at = 0;
            // A frame may be split between two files.
            while (carried != 0 && carried < 4 && at < got) {
                carry[carried++] = chunk[at++];
            }
            if (carried == 4) {
                const uint32_t n = uint32_t(carry[0]) | uint32_t(carry[1]) << 8 | uint32_t(carry[2]) << 16 |
                                   uint32_t(carry[3]) << 24;
                if (n != static_cast<uint32_t>(frame)) {
                    std::printf("mismatch at frame %llu (%s): found %u\n", static_cast<unsigned long long>(frame),
                                argv[i], n);
                    return 1;
                }
                ++frame;
                carried = 0;
            }
            for (; at + 4 <= got; at += 4, ++frame) {
                const unsigned char* p = &chunk[at];
                const uint32_t n = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                if (n != static_cast<uint32_t>(frame)) {
                    std::printf("mismatch at frame %llu (%s): found %u\n", static_cast<unsigned long long>(frame),
                                argv[i], n);
                    return 1;
                }
            }
            while (at < got) {
                carry[carried++] = chunk[at++];
            }
        }
        std::fclose(f);
    }
    if (carried != 0) {
        std::printf("trailing partial frame of %zu bytes after frame %llu\n", carried,
                    static_cast<unsigned long long>(frame));
        return 1;
    }
    std::printf("frames %llu\n", static_cast<unsigned long long>(frame));
    return 0;
}

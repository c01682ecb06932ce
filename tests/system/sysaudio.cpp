// The guest-side tool of the system test stage (scripts/test-system), built
// static for each guest architecture.
//
//   sysaudio play <first> [<progress file>]
//     writes the frame pattern to standard output for ever: frame k holds the
//     32-bit counter first+k (left sample its low half, right its high half,
//     little-endian), for aplay to play into the loopback card. Every tenth
//     of a second it writes the counter of the next frame it will hand over
//     into <progress file> (on the host's share, so it outlives a power cut):
//     the host reads how far the pattern had come when it cut the power.
//     The pipe to aplay is made as small as the kernel allows, so that what
//     is written is played within a fraction of a second. SIGUSR1 mutes it
//     and the next SIGUSR1 unmutes it: muted, it writes all-zero frames and
//     holds the counter, so the recorder meets silence and then the counter
//     going on where it stopped (aplay keeps playing: no underrun).
//
//   sysaudio check <run directory>
//     reads the run's data files in order and prints one line of key=value
//     fields: how many frames, the first and last counter, and every way the
//     stream departs from consecutive counters:
//       lead_zero  all-zero frames before the first counter (the capture
//                  began before the pattern reached it)
//       silence    all-zero frames after which the counters go on without a
//                  break: the player paused (silence was played), nothing lost
//       gaps, gap_frames   forward jumps: frames that are in no data file
//       back       jumps backwards: frames stored twice or out of order
//       replays    jumps backwards by exactly the player's buffer (24000
//                  frames, aplay -B 500000): the loopback card handed the
//                  player's stale ring round once more when the player was
//                  late (a playback underrun); counted apart from back
//       zero_tail  all-zero frames at the end of the run; tail_at: the byte
//                  offset in the last data file where they begin (a multiple of
//                  4096 is the mark of file system blocks never written)
//       bad_files  data files that are not whole frames, or not full before
//                  the last one
//     and, before it, a line "at <file> frame=<n> expected=<c> found=<c>" for
//     each departure (the first 2000), which the guest compares with the
//     losses the recorder reported.
#include "AudioFormat.h"
#include "LogLayout.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t muted = 0;

void ToggleMute(int) { muted = !muted; }

int Play(uint32_t counter, const char* progress_path) {
    signal(SIGUSR1, ToggleMute);
#ifdef F_SETPIPE_SZ
    fcntl(1, F_SETPIPE_SZ, 4096);  // not a pipe, or refused: no matter
#endif
    int progress = progress_path ? open(progress_path, O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    const uint32_t block = 480;  // 10 ms
    std::vector<unsigned char> buf(block * FrameBytes);
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    for (;;) {
        const bool quiet = muted;
        for (uint32_t i = 0; i < block; ++i) {
            uint32_t v = quiet ? 0 : counter + i;
            for (int b = 0; b < 4; ++b) buf[i * 4 + b] = (v >> (8 * b)) & 0xff;
        }
        size_t done = 0;
        while (done < buf.size()) {
            ssize_t n = write(1, buf.data() + done, buf.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the player went away
            done += n;
        }
        if (!quiet) counter += block;
        auto now = std::chrono::steady_clock::now();
        if (progress >= 0 && now - last >= std::chrono::milliseconds(100)) {
            char line[32];
            int len = snprintf(line, sizeof line, "%020u\n", counter);
            if (pwrite(progress, line, len, 0) != len) { close(progress); progress = -1; }
            last = now;
        }
    }
}

// guest-play.sh runs aplay with -B 500000: 0.5 s at 48 kHz.
const uint32_t PlayerBufferFrames = 24000;

struct Departure { std::string file; uint64_t frame; uint32_t expected, found; };

int Check(const std::string& run) {
    DIR* d = opendir(run.c_str());
    if (!d) { perror(run.c_str()); return 2; }
    std::vector<std::pair<uint32_t, std::string>> files;
    while (dirent* e = readdir(d)) {
        uint32_t n;
        if (ParseNumberedName(e->d_name, 'D', 6, n)) files.emplace_back(n, e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());

    uint64_t frames = 0, lead_zero = 0, silence = 0, pending_zero = 0, gaps = 0, gap_frames = 0,
             back = 0, replays = 0, bad_files = 0;
    bool started = false;
    uint32_t first = 0, last = 0, expected = 0;
    uint64_t tail_at = 0;  // byte offset in its file of the first frame of the zero run
    std::vector<Departure> departures;
    std::vector<unsigned char> buf(1 << 20);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& name = files[i].second;
        int fd = open((run + "/" + name).c_str(), O_RDONLY);
        if (fd < 0) { perror(name.c_str()); return 2; }
        uint64_t size = 0, frame_in_file = 0;
        size_t carry = 0;  // bytes of a frame split between two reads
        for (;;) {
            ssize_t n = read(fd, buf.data() + carry, buf.size() - carry);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { perror(name.c_str()); return 2; }
            if (n == 0) break;
            size += n;
            size_t have = carry + n, whole = have / FrameBytes * FrameBytes;
            for (size_t off = 0; off < whole; off += FrameBytes, ++frame_in_file) {
                const unsigned char* p = &buf[off];
                uint32_t v = p[0] | p[1] << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
                ++frames;
                if (v == 0) {
                    if (started && pending_zero++ == 0) tail_at = frame_in_file * FrameBytes;
                    if (!started) ++lead_zero;
                    continue;
                }
                if (!started) { started = true; first = v; expected = v; }
                if (v != expected) {
                    if (v > expected) { ++gaps; gap_frames += v - expected; }
                    else if (expected - v == PlayerBufferFrames) ++replays;
                    else ++back;
                    if (departures.size() < 2000) departures.push_back({name, frame_in_file, expected, v});
                }
                silence += pending_zero;
                pending_zero = 0;
                last = v;
                expected = v + 1;
            }
            carry = have - whole;
            memmove(buf.data(), buf.data() + whole, carry);
        }
        close(fd);
        if (size % FrameBytes != 0 || (i + 1 < files.size() && size != FileSize)) {
            ++bad_files;
            fprintf(stdout, "bad_file %s size=%llu\n", name.c_str(), (unsigned long long)size);
        }
    }
    for (const Departure& x : departures)
        printf("at %s frame=%llu expected=%u found=%u\n", x.file.c_str(), (unsigned long long)x.frame,
               x.expected, x.found);
    std::string base = run.substr(run.find_last_of('/') + 1);
    printf("run=%s files=%zu frames=%llu first=%u last=%u lead_zero=%llu silence=%llu gaps=%llu "
           "gap_frames=%llu back=%llu replays=%llu zero_tail=%llu tail_at=%llu bad_files=%llu\n",
           base.c_str(), files.size(), (unsigned long long)frames, first, last,
           (unsigned long long)lead_zero, (unsigned long long)silence, (unsigned long long)gaps,
           (unsigned long long)gap_frames, (unsigned long long)back, (unsigned long long)replays,
           (unsigned long long)pending_zero,
           (unsigned long long)(pending_zero ? tail_at : 0),
           (unsigned long long)bad_files);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "play") == 0)
        return Play(uint32_t(strtoul(argv[2], nullptr, 10)), argc > 3 ? argv[3] : nullptr);
    if (argc == 3 && strcmp(argv[1], "check") == 0) return Check(argv[2]);
    fprintf(stderr, "usage: sysaudio play <first> [<progress file>] | check <run directory>\n");
    return 2;
}

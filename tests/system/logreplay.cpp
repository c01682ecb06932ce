// The host side of the system stage's flush-point proof: reads the write log
// that qemu's blklogwrites driver keeps of a guest disk (the dm-log-writes
// format) and rebuilds the disk as it stood at each flush.
//
//   logreplay trim <log>
//     cuts the log after its last flush point, as a power cut with a
//     volatile write cache leaves the disk: the super sector is rewritten at
//     each flush, but the entries it counts may run on into writes that
//     were under way (even half-logged at the emulator's kill). Rewrites the
//     super sector's count and the file's length to match (qemu's log-append
//     then goes on from there), and prints "entries=<n> flushes=<f>
//     end=<byte offset> sectorsize=<s>".
//   logreplay build <log> <pristine image> <image>
//     <image> = <pristine image> with every counted entry applied (after
//     trim: the disk as it stood at the last flush).
//   logreplay points <log> <pristine image> <image> <from> <to> <command...>
//     applies the entries in order and, at flush points <from> to <to> - 1
//     (numbered from 0, in log order), runs <command...> with FLUSH_POINT=<i>
//     and FLUSH_END=<byte offset in the log where that point's entry ends>
//     in its environment, <image> holding the disk as it stood there. Its
//     status is 1 when any command failed.
//
// The log: a super sector {magic, version, nr_entries, sectorsize}, then
// from sector 1 one entry per request: a header sector {sector, nr_sectors,
// flags, data_len} (64-bit little-endian; sector and nr_sectors in units of
// the log's sector size) followed by nr_sectors sectors of data, none for a
// discard. A flush is an entry of no data with the FLUSH flag; a write with
// FUA is durable once done, so it is a flush point too.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const uint64_t Magic = 0x6a736677736872ULL;
const uint64_t Version = 1;
enum : uint64_t { Flush = 1, Fua = 2, Discard = 4, Mark = 8, KnownFlags = Flush | Fua | Discard | Mark };

uint64_t le64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

[[noreturn]] void die(const std::string& what)
{
    fprintf(stderr, "logreplay: %s\n", what.c_str());
    exit(2);
}

void broken(bool tolerant, const std::string& what)
{
    if (!tolerant) die(what);
    fprintf(stderr, "logreplay: %s: the log ends before it\n", what.c_str());
}

bool read_at(int fd, void* buf, size_t len, uint64_t off)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n; len -= n; off += n;
    }
    return true;
}

void write_at(int fd, const void* buf, size_t len, uint64_t off, const char* what)
{
    auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die(std::string(what) + ": " + strerror(errno));
        p += n; len -= n; off += n;
    }
}

struct Log {
    int fd = -1;
    uint64_t entries = 0;
    uint32_t sector = 0;
    uint64_t size = 0;

    explicit Log(const char* path, int how = O_RDONLY)
    {
        fd = open(path, how);
        if (fd < 0) die(std::string(path) + ": " + strerror(errno));
        struct stat st;
        fstat(fd, &st);
        size = st.st_size;
        unsigned char super[28];
        if (!read_at(fd, super, sizeof super, 0)) die(std::string(path) + ": no super sector");
        if (le64(super) != Magic) die(std::string(path) + ": not a write log (magic)");
        if (le64(super + 8) != Version) die(std::string(path) + ": log version " + std::to_string(le64(super + 8)));
        entries = le64(super + 16);
        sector = super[24] | super[25] << 8 | super[26] << 16 | uint32_t(super[27]) << 24;
        if (sector < 512 || (sector & (sector - 1)) != 0 || sector > (1u << 20))
            die(std::string(path) + ": sector size " + std::to_string(sector));
    }
};

struct Entry {
    uint64_t index, offset, end;  // byte offsets in the log
    uint64_t sector, count, flags;
};

// Walks the counted entries; visit(entry, data) for each (data empty for a
// discard and a flush), until it says false. A header or data past the
// file's end, unknown flags, or a write past the disk's end end the program
// (the log is not what the proof is about), or with <tolerant> the walk.
template <class Visit>
void walk(const Log& log, uint64_t disk_size, Visit visit, bool tolerant = false)
{
    std::vector<unsigned char> header(log.sector), data;
    uint64_t off = log.sector;
    for (uint64_t i = 0; i < log.entries; ++i) {
        if (!read_at(log.fd, header.data(), log.sector, off))
            return broken(tolerant, "entry " + std::to_string(i) + ": header past the log's end");
        Entry e{i, off, 0, le64(&header[0]), le64(&header[8]), le64(&header[16])};
        if (e.flags & ~uint64_t(KnownFlags)) return broken(tolerant, "entry " + std::to_string(i) + ": unknown flags " + std::to_string(e.flags));
        uint64_t bytes = e.count * log.sector;
        if (e.count > 0 && (e.sector * log.sector + bytes > disk_size || bytes / log.sector != e.count))
            return broken(tolerant, "entry " + std::to_string(i) + ": past the disk's end (sector " + std::to_string(e.sector) + ")");
        off += log.sector;
        data.clear();
        if (!(e.flags & Discard) && e.count > 0) {
            data.resize(bytes);
            if (!read_at(log.fd, data.data(), bytes, off))
                return broken(tolerant, "entry " + std::to_string(i) + ": data past the log's end");
            off += bytes;
        }
        e.end = off;
        if (!visit(e, data)) return;
    }
}

uint64_t file_size(int fd)
{
    struct stat st;
    fstat(fd, &st);
    return st.st_size;
}

// <image> = <pristine>, copying only its data (the pristine file system is
// mostly holes).
int copy_pristine(const char* pristine, const char* image)
{
    int in = open(pristine, O_RDONLY);
    if (in < 0) die(std::string(pristine) + ": " + strerror(errno));
    int out = open(image, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (out < 0) die(std::string(image) + ": " + strerror(errno));
    const uint64_t size = file_size(in);
    if (ftruncate(out, size) != 0) die(std::string(image) + ": " + strerror(errno));
    std::vector<unsigned char> buf(1 << 20);
    off_t pos = 0;
    for (;;) {
        off_t data = lseek(in, pos, SEEK_DATA);
        if (data < 0) break;  // no more data
        off_t hole = lseek(in, data, SEEK_HOLE);
        for (off_t at = data; at < hole;) {
            size_t len = std::min<off_t>(buf.size(), hole - at);
            if (!read_at(in, buf.data(), len, at)) die(std::string(pristine) + ": short read");
            write_at(out, buf.data(), len, at, image);
            at += len;
        }
        pos = hole;
    }
    close(in);
    return out;
}

void apply(int image, const Log& log, const Entry& e, const std::vector<unsigned char>& data)
{
    if (e.count == 0) return;
    if (e.flags & Discard) {
        // What a discarded range reads back as is not defined: zeros here.
        std::vector<unsigned char> zeros(e.count * log.sector);
        write_at(image, zeros.data(), zeros.size(), e.sector * log.sector, "image");
    } else {
        write_at(image, data.data(), data.size(), e.sector * log.sector, "image");
    }
}

bool is_point(const Entry& e) { return e.flags & (Flush | Fua); }

int run_command(char** argv, uint64_t point, uint64_t end)
{
    pid_t pid = fork();
    if (pid < 0) die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        setenv("FLUSH_POINT", std::to_string(point).c_str(), 1);
        setenv("FLUSH_END", std::to_string(end).c_str(), 1);
        execvp(argv[0], argv);
        fprintf(stderr, "logreplay: %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "trim" && argc == 3) {
        Log log(argv[2], O_RDWR);
        uint64_t flushes = 0, entries = 0, end = log.sector;
        walk(log, UINT64_MAX, [&](const Entry& e, const std::vector<unsigned char>&) {
            if (is_point(e)) {
                ++flushes;
                entries = e.index + 1;
                end = e.end;
            }
            return true;
        }, true);
        unsigned char count[8];
        for (int i = 0; i < 8; ++i) count[i] = entries >> (8 * i);
        write_at(log.fd, count, sizeof count, 16, argv[2]);
        if (ftruncate(log.fd, end) != 0 || fsync(log.fd) != 0) die(std::string(argv[2]) + ": " + strerror(errno));
        printf("entries=%llu flushes=%llu end=%llu sectorsize=%u\n", (unsigned long long)entries,
               (unsigned long long)flushes, (unsigned long long)end, log.sector);
        return 0;
    }
    if (cmd == "build" && argc == 5) {
        Log log(argv[2]);
        int image = copy_pristine(argv[3], argv[4]);
        const uint64_t size = file_size(image);
        walk(log, size, [&](const Entry& e, const std::vector<unsigned char>& data) { apply(image, log, e, data); return true; });
        if (fsync(image) != 0 || close(image) != 0) die(std::string(argv[4]) + ": " + strerror(errno));
        return 0;
    }
    if (cmd == "points" && argc >= 7) {
        Log log(argv[2]);
        const uint64_t from = strtoull(argv[5], nullptr, 10), to = strtoull(argv[6], nullptr, 10);
        int image = copy_pristine(argv[3], argv[4]);
        const uint64_t size = file_size(image);
        uint64_t point = 0;
        int status = 0;
        walk(log, size, [&](const Entry& e, const std::vector<unsigned char>& data) {
            apply(image, log, e, data);
            if (!is_point(e)) return true;
            if (point >= from && run_command(argv + 7, point, e.end) != 0) status = 1;
            return ++point < to;
        });
        close(image);
        return status;
    }
    fprintf(stderr,
            "usage: logreplay trim <log>\n"
            "       logreplay build <log> <pristine image> <image>\n"
            "       logreplay points <log> <pristine image> <image> <from> <to> <command...>\n");
    return 2;
}

// What a 32-bit board does differently: size_t is 32 bits wide, so a ring
// can be at most 2^31 bytes and its index sums (up to twice its size) come
// near the top of the word; the data log's byte total wraps at 2^32 within
// one long recording; and the frame count of a long recording passes 2^32
// and must be counted in 64 bits; and time_t must be 64 bits wide for times
// past January 2038. The tests run natively too.
#include "E2eSupport.h"
#include "FrameClock.h"
#include "Log.h"
#include "LogLayout.h"
#include "ReportLines.h"
#include "RingBuffer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef RECORD_SIM_BIN
#error "RECORD_SIM_BIN must name the recorder built against the simulated device"
#endif

namespace {

using testsupport::TempDir;
using testsupport::UnderThreadSanitizer;

// ------------------------------------------------------------ ring buffer

// The largest ring a 32-bit size_t allows, and the largest whose storage a
// 32-bit process can get: its C library refuses any one allocation above
// PTRDIFF_MAX (2^31 - 1 bytes).
const size_t Ring2G = size_t{1} << 31;
const size_t Ring1G = size_t{1} << 30;

struct Piece {
    size_t offset;
    size_t length;
};

// A ring of size bytes, or none when the process cannot get the storage.
std::unique_ptr<RingBuffer> ringOf(size_t size)
{
    try {
        return std::unique_ptr<RingBuffer>(new RingBuffer(size));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Moves the indices of an empty ring at offset 0 to (read, write) without
// copying a byte: the in-place producer and consumer calls.
void park(RingBuffer& ring, size_t size, size_t read, size_t write)
{
    ring.WriteAdvance(read);
    ring.ReadAdvance(read);
    ring.WriteAdvance((write - read) & (size - 1));
}

uint8_t* baseOf(RingBuffer& ring)
{
    buffers_t b{};
    ring.ReadVector(b);
    return b.first_segment_address;
}

void expectPieces(const buffers_t& b, const uint8_t* base, Piece first, Piece second, const char* what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(static_cast<size_t>(b.first_segment_address - base), first.offset);
    EXPECT_EQ(b.first_segment_length, first.length);
    EXPECT_EQ(b.second_segment_length, second.length);
    if (second.length != 0) {
        EXPECT_EQ(b.second_segment_address, base);
    }
}

// One position of the indices on a ring of S bytes, and what the space and
// describing operations must say there. The sums that the operations form
// (index + count) reach 2S - 2, and the differences wrap below 0.
struct Position {
    const char* name;
    size_t read, write;
    size_t readSpace;
    Piece readFirst, readSecond;   // ReadVector (and ReadVectorN of readSpace)
    Piece writeFirst, writeSecond; // WriteVector
};

std::vector<Position> positionsOn(size_t S)
{
    const size_t M = S - 1; // capacity; also the highest offset
    return {
        {"empty at 0", 0, 0, 0, {0, 0}, {0, 0}, {0, M}, {0, 0}},
        {"full from 0", 0, M, M, {0, M}, {0, 0}, {M, 0}, {0, 0}},
        {"empty at the last byte", M, M, 0, {M, 0}, {0, 0}, {M, 1}, {0, M - 1}},
        {"full from the last byte", M, M - 1, M, {M, 1}, {0, M - 1}, {M - 1, 0}, {0, 0}},
        {"full from 1, write index behind", 1, 0, M, {1, M}, {0, 0}, {0, 0}, {0, 0}},
        {"half, ending at the storage end", S / 2, 0, S / 2, {S / 2, S / 2}, {0, 0}, {0, S / 2 - 1}, {0, 0}},
        {"three bytes across the end", M - 1, 1, 3, {M - 1, 2}, {0, 1}, {1, S - 4}, {0, 0}},
        {"half the ring from past the middle", S / 2 + 1, 1, S / 2, {S / 2 + 1, S / 2 - 1}, {0, 1}, {1, S / 2 - 1},
         {0, 0}},
    };
}

void checkPositions(RingBuffer& ring, size_t S)
{
    for (const Position& p : positionsOn(S)) {
        SCOPED_TRACE(p.name);
        ring.Reset();
        uint8_t* base = baseOf(ring);
        park(ring, S, p.read, p.write);
        EXPECT_EQ(ring.ReadSpace(), p.readSpace);
        EXPECT_EQ(ring.WriteSpace(), S - 1 - p.readSpace);
        buffers_t b{};
        ring.ReadVector(b);
        expectPieces(b, base, p.readFirst, p.readSecond, "ReadVector");
        b = buffers_t{};
        ring.ReadVectorN(b, p.readSpace);
        expectPieces(b, base, p.readFirst, p.readSecond, "ReadVectorN of everything");
        b = buffers_t{};
        ring.WriteVector(b);
        expectPieces(b, base, p.writeFirst, p.writeSecond, "WriteVector");
    }
    ring.Reset();
}

// Bytes that cross the storage's end come out in order, through the copying
// calls and the in-place ones.
void checkTransfersAcrossTheEnd(RingBuffer& ring, size_t S)
{
    uint8_t* base = baseOf(ring);
    const size_t M = S - 1;

    park(ring, S, M - 1, M - 1);
    const uint8_t in[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ring.Write(in, 5), 5u);
    EXPECT_EQ(base[M - 1], 1);
    EXPECT_EQ(base[M], 2);
    EXPECT_EQ(base[0], 3);
    EXPECT_EQ(base[2], 5);
    uint8_t out[8] = {};
    ASSERT_EQ(ring.Peek(out, 8), 5u);
    EXPECT_EQ(std::memcmp(in, out, 5), 0);
    std::memset(out, 0, sizeof out);
    ASSERT_EQ(ring.Read(out, 8), 5u);
    EXPECT_EQ(std::memcmp(in, out, 5), 0);
    EXPECT_EQ(ring.ReadSpace(), 0u);
    EXPECT_EQ(ring.WriteSpace(), M);

    // In place: the whole capacity, from index 3 around to index 2.
    buffers_t b{};
    ring.WriteVector(b);
    expectPieces(b, base, {3, S - 3}, {0, 2}, "free from 3");
    b.first_segment_address[0] = 0xA5;
    b.second_segment_address[1] = 0x5A;
    ring.WriteAdvance(M);
    EXPECT_EQ(ring.ReadSpace(), M);
    EXPECT_EQ(ring.WriteSpace(), 0u);
    EXPECT_EQ(ring.Write(in, 1), 0u) << "a full ring takes nothing";
    ring.ReadVectorN(b, M);
    expectPieces(b, base, {3, S - 3}, {0, 2}, "readable from 3");
    EXPECT_EQ(b.first_segment_address[0], 0xA5);
    EXPECT_EQ(b.second_segment_address[1], 0x5A);
    ring.ReadAdvance(M);
    EXPECT_EQ(ring.ReadSpace(), 0u);
    ring.ReadVector(b);
    expectPieces(b, base, {2, 0}, {0, 0}, "empty at 2");
}

TEST(Arch32RingBuffer, IndexArithmeticOnASmallRing)
{
    RingBuffer ring(8);
    checkPositions(ring, 8);
    checkTransfersAcrossTheEnd(ring, 8);
}

TEST(Arch32RingBuffer, IndexArithmeticOnTheLargestRingA32BitProcessCanHave)
{
    if (UnderThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer would shadow the 1 GiB of zero-filling: gigabytes of shadow memory";
    }
    const std::unique_ptr<RingBuffer> ring = ringOf(Ring1G);
    if (!ring) {
        GTEST_SKIP() << "this process cannot allocate a ring of 2^30 bytes";
    }
    checkPositions(*ring, Ring1G);
    checkTransfersAcrossTheEnd(*ring, Ring1G);
}

// 2^31 is the largest power of two a 32-bit size_t holds, so the constructor
// takes it. The storage is mapped on its own, so where the process has 2 GiB
// of address space in one piece (a 32-bit process under qemu-user has) it
// gets the ring, which must then work like any other, positions and
// transfers across the end and the top of the 32-bit word included;
// elsewhere the ring must fail the way the constructor reports missing
// storage.
TEST(Arch32RingBuffer, RingOf2To31WorksOrFailsCleanlyWhereSizeTIs32Bits)
{
    if (sizeof(size_t) > 4) {
        GTEST_SKIP() << "size_t has " << 8 * sizeof(size_t)
                     << " bits here: 2^31 bytes is an ordinary allocation, and the arithmetic near the top of a "
                        "32-bit word only exists on a 32-bit target";
    }
    std::unique_ptr<RingBuffer> ring;
    try {
        ring.reset(new RingBuffer(Ring2G));
    } catch (const std::bad_alloc&) {
        return; // failed cleanly: no room for it in this process
    }
    checkPositions(*ring, Ring2G);
    checkTransfersAcrossTheEnd(*ring, Ring2G);
}

TEST(Arch32RingBuffer, RefusesASizeAboveTheLargestPowerOfTwo)
{
    const size_t largest = (std::numeric_limits<size_t>::max() >> 1) + 1; // 2^31 with a 32-bit size_t
    EXPECT_THROW(RingBuffer ring(largest + 1), std::length_error);
}

// ---------------------------------------------------------------- data log

const uint32_t FileSize = 115200000; // the recorder's data file, and its drain

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 131 + seed * 7) ^ (i >> 9));
    }
    return s;
}

// More than 4 GiB in the recorder's drains of one data file each: the total
// goes on past 2^32 in the middle of a drain (a 32-bit count would wrap
// there), and so do the file sizes and numbers. The data files between the first and the last are
// symbolic links to /dev/null made ahead of the log (opening a data file
// follows them), so only the real first and last files land on disk.
TEST(Arch32Log, TotalBytesCountsPast4GiB)
{
    if (UnderThreadSanitizer) {
        GTEST_SKIP() << "ThreadSanitizer records every byte a write reads, 4 GiB here: gigabytes of shadow memory";
    }
    void* area = mmap(nullptr, FileSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED) << std::strerror(errno);
    struct Unmap {
        void* a;
        ~Unmap() { munmap(a, FileSize); }
    } unmapLater{area};
    const char* drain = static_cast<const char*>(area);

    TempDir dir;
    const std::string data = dir / "data";
    const std::string run = data + "/R00000";
    const uint32_t Drains = 38; // 38 * 115200000 = 4377600000 > 2^32
    const std::string first = pattern(1000, 1);
    const std::string last = pattern(2000, 2);
    {
        Log log(data, FileSize, false);
        ASSERT_EQ(log.SaveData(first.data(), first.size()), 0);
        char name[16];
        for (uint32_t f = 1; f <= Drains; ++f) {
            std::snprintf(name, sizeof name, "/D%06u", f);
            ASSERT_EQ(symlink("/dev/null", (run + name).c_str()), 0) << std::strerror(errno);
        }
        uint64_t total = first.size();
        for (uint32_t f = 1; f <= Drains; ++f) {
            SCOPED_TRACE(f);
            ASSERT_EQ(log.SaveData(drain, FileSize), 1) << "each drain begins a file";
            total += FileSize;
            ASSERT_EQ(log.CurrentFile(), f);
            ASSERT_EQ(log.BytesInCurrentFile(), FileSize);
            ASSERT_EQ(log.TotalBytes(), total);
        }
        ASSERT_GT(total, uint64_t{1} << 32) << "the drains did not pass 4 GiB";
        EXPECT_EQ(log.TotalBytes(), uint64_t{4377601000}) << "no wrap at 2^32";

        EXPECT_EQ(log.SaveData(last.data(), last.size()), 1);
        EXPECT_EQ(log.CurrentFile(), Drains + 1);
        EXPECT_EQ(log.BytesInCurrentFile(), last.size());
        EXPECT_EQ(log.TotalBytes(), total + last.size());
    }
    EXPECT_EQ(testsupport::readFile(run + "/D000000"), first);
    EXPECT_EQ(testsupport::readFile(run + "/D000039"), last);
    EXPECT_EQ(testsupport::readFile(run + "/.Log_cur_file"), "D000039");
    EXPECT_FALSE(testsupport::exists(run + "/D000040"));
}

// ------------------------------------------------------------------ time

// With a 32-bit time_t the second after 2038-01-19T03:14:07Z is 1901. The
// program renders times in two places, the comments files' ctime and the
// health report's UTC fields; both must go on past it, from a time_t and
// from the report's own nanosecond counts.
TEST(Arch32Time, TimesPast2038ComeOutRight)
{
    EXPECT_EQ(sizeof(time_t), 8u) << "time_t must be 64 bits wide (_TIME_BITS=64 on 32-bit glibc)";

    const int64_t Second = 1000000000;
    const int64_t Past2038 = int64_t{1} << 31;   // 2038-01-19T03:14:08Z
    const int64_t LeapDay2040 = 2214131696;      // 2040-02-29T12:34:56Z
    EXPECT_EQ(UtcText(Past2038 * Second), "2038-01-19T03:14:08.000Z");
    EXPECT_EQ(UtcText(LeapDay2040 * Second + 789000000), "2040-02-29T12:34:56.789Z");

    // Comments are stamped in local time: in UTC here.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone != nullptr ? zone : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(CommentTime(static_cast<time_t>(Past2038)), "Tue Jan 19 03:14:08 2038");
    EXPECT_EQ(CommentTime(static_cast<time_t>(LeapDay2040)), "Wed Feb 29 12:34:56 2040");
    if (zone != nullptr) {
        setenv("TZ", savedZone.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();

    // A frame timed from pairs whose system clock reads 2040, through to
    // the file line and a step line.
    FrameClock clock(48000);
    const int64_t offset = LeapDay2040 * Second - 10 * Second; // the system clock at monotonic 0
    for (int s = 1; s <= 30; ++s) {
        const int64_t mono = (10 + s) * Second;
        clock.Add({uint64_t{48000} * s, mono, mono + offset});
    }
    FrameTime first;
    ASSERT_TRUE(clock.TimeOfFrame(0, first));
    FileFigures f;
    f.timeKnown = true;
    f.firstFrameUtcNs = first.realNs;
    EXPECT_NE(FileLine(f).find(" first_frame_utc=2040-02-29T12:34:56.000Z "), std::string::npos) << FileLine(f);
    EXPECT_EQ(ClockStepLine(3600 * Second, (LeapDay2040 + 3600) * Second, true),
              "clock step by=+3600.000 at=2040-02-29T13:34:56.000Z clock=synchronized");
}

// ----------------------------------------------------------- frame count

// A duration of 1500 asks for 1500 * 60 * 48000 = 4,320,000,000 frames, past
// 2^32. With 32-bit counting the run would end after 25,032,704 frames (the
// request cut to 32 bits) or never (a counter that wraps before reaching
// it). The simulated device runs as fast as it can in the largest blocks it
// grants, so the recorder drops most frames (its ring is full) but counts
// every one; the stream must stop in exactly the block that completes the
// request.
TEST(Arch32Recorder, DurationOf1500CountsFramesPast2To32)
{
    if (UnderThreadSanitizer) {
        GTEST_SKIP() << "under ThreadSanitizer the full-speed device takes a minute and writes gigabytes; the "
                        "counting has no thread of its own to check, and the simulated-device tests cover the threads";
    }
    const uint64_t Requested = 1500ull * 60 * 48000;
    const uint64_t Block = 1u << 24; // the largest block the device grants
    const uint64_t Blocks = (Requested + Block - 1) / Block;
    ASSERT_GT(Requested, uint64_t{1} << 32);

    TempDir scratch;
    TempDir disk;
    const std::string data = disk / "data";
    const std::string report = scratch / "sim-report";
    const e2e::Outcome o = e2e::run({RECORD_SIM_BIN, "1500", data},
                                    {{"SIM_DEVICE_SPEED", "max"},
                                     {"SIM_DEVICE_BLOCK", std::to_string(Block)},
                                     {"SIM_DEVICE_REPORT", report}},
                                    scratch.path(), std::chrono::minutes(8));
    ASSERT_EQ(o.describe(), "exit status 0") << o.err;
    EXPECT_EQ(o.out, "\nRecording for 90000 seconds\n ... writing log into " + data + "\nThat's All Folks\n");

    std::ifstream in(report);
    std::string word;
    uint64_t frames = 0, blocks = 0;
    in >> word >> frames >> word >> blocks;
    EXPECT_EQ(blocks, Blocks) << "the stream did not stop in the block that completed the request";
    EXPECT_EQ(frames, Blocks * Block);

    // What was kept: frames in rising order, from frame 0 on, each carrying
    // its number mod 2^32, so the numbers may fall back once, past 2^32.
    const std::string run = data + "/R00000";
    uint64_t stored = 0;
    uint32_t previous = 0;
    int fallsBack = 0;
    int repeats = 0;
    char name[16];
    for (unsigned f = 0;; ++f) {
        std::snprintf(name, sizeof name, "/D%06u", f);
        if (!testsupport::exists(run + name)) {
            break;
        }
        const std::string content = testsupport::readFile(run + name);
        ASSERT_EQ(content.size() % 4, 0u) << name << " holds a partial frame";
        if (f == 0) {
            ASSERT_EQ(content.size(), FileSize) << "the first drain is a whole file";
            EXPECT_EQ(e2e::patternMismatch(content, 0), -1) << "the first data file is not frames 0 on";
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
        for (size_t i = 0; i < content.size(); i += 4) {
            const uint32_t n = static_cast<uint32_t>(bytes[i]) | static_cast<uint32_t>(bytes[i + 1]) << 8 |
                               static_cast<uint32_t>(bytes[i + 2]) << 16 | static_cast<uint32_t>(bytes[i + 3]) << 24;
            if (stored != 0) {
                fallsBack += n < previous;
                repeats += n == previous;
            }
            previous = n;
            ++stored;
        }
    }
    EXPECT_LE(fallsBack, 1);
    EXPECT_EQ(repeats, 0);
    if (fallsBack == 1) {
        EXPECT_LT(previous, static_cast<uint32_t>(Requested)) << "stored a frame beyond the request";
    }

    // Every frame is either stored or reported dropped, in 64-bit counts.
    const std::string lost = "record: lost audio: ";
    ASSERT_EQ(o.err.rfind(lost, 0), 0u) << o.err;
    const uint64_t dropped = std::stoull(o.err.substr(lost.size()));
    EXPECT_EQ(o.err, lost + std::to_string(dropped) +
                         " frames dropped (ring buffer full), 0 blocks with input overflow\n");
    EXPECT_EQ(stored + dropped, Requested);
}

} // namespace

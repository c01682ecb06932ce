/*
 * Exercises a byte ring buffer through its calls and the storage they point into: rounding of the
 * asked size, data split at the storage's end, full and empty rings, reset, memory locking, and
 * one thread writing while another reads. The layout tests take the storage's base address from a
 * fresh ring, move both indices to a chosen offset, and compare the one or two segments the ring
 * describes with expected offsets and lengths. The base must be taken before anything moves the
 * read index, or every offset measured from it would be wrong. A ring of n bytes holds at most n -
 * 1, and the expected numbers follow from that.
 */
#include "RingBuffer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Offsets into the storage are read off the describing operations: on a
// fresh ring the read index is 0, so ReadVector's first address is the base.
uint8_t* storageBase(RingBuffer& ring)
{
    buffers_t b{};
    // Needs ReadVector to set the first address even when nothing is readable, as on a fresh ring.
    ring.ReadVector(b);
    return b.first_segment_address;
}

// A segment as an offset from the storage base, so that expected layouts can stand in tables
// although the address differs from ring to ring. As a second piece, length 0 means no wrap, and
// its offset is then not compared.
struct Piece {
    size_t offset;
    size_t length;
};

void expectPieces(const buffers_t& b, uint8_t* base, Piece first, Piece second, const char* what)
{
    SCOPED_TRACE(what);
    // Compared even when the length is 0: {3, 0} demands that an empty ring still points at offset
    // 3.
    EXPECT_EQ(b.first_segment_address - base, static_cast<ptrdiff_t>(first.offset));
    EXPECT_EQ(b.first_segment_length, first.length);
    EXPECT_EQ(b.second_segment_length, second.length);
    // Without a second segment the ring leaves that address as it was, perhaps null, so it has no
    // meaning to compare.
    if (second.length != 0) {
        EXPECT_EQ(b.second_segment_address - base, static_cast<ptrdiff_t>(second.offset));
    }
}

std::vector<uint8_t> bytes(uint8_t from, uint8_t to)
{
    std::vector<uint8_t> v;
    // Both ends are included: bytes(1, 5) gives five values. The counter is wider than uint8_t so
    // that the loop would also end for to = 255.
    for (unsigned b = from; b <= to; ++b) {
        v.push_back(static_cast<uint8_t>(b));
    }
    return v;
}

// Moves both indices of an empty ring to offset at.
void parkAt(RingBuffer& ring, size_t at)
{
    std::vector<uint8_t> scratch(at);
    // Starts from index 0 and needs at to be no more than the capacity, 7 on an 8-byte ring, since
    // it must fit in one Write. It also overwrites the first bytes of the storage with zeros. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_EQ(ring.Write(scratch.data(), at), at);
    ASSERT_EQ(ring.Read(scratch.data(), at), at);
}

TEST(RingBufferConstruction, RoundsUpToAPowerOfTwoOfAtLeastTwo)
{
    const struct {
        size_t asked;
        // The storage expected, of which one byte stays unused: asking for 3 gives 4 with room for
        // 3, asking for 0 gives 2 with room for 1.
        size_t size;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {1000, 1024}, {1024, 1024}, {134217728, 134217728}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        RingBuffer ring(c.asked);
        EXPECT_EQ(ring.ReadSpace(), 0u);
        EXPECT_EQ(ring.WriteSpace(), c.size - 1);
        buffers_t free{};
        ring.WriteVector(free);
        expectPieces(free, storageBase(ring), {0, c.size - 1}, {0, 0}, "whole storage free");
        std::vector<uint8_t> zeros(c.size - 1, 0);
        // Covers the free segment, which is all of the storage but its last byte.
        EXPECT_EQ(std::memcmp(free.first_segment_address, zeros.data(), zeros.size()), 0) << "storage not zeroed";
    }
}

// The capture callback must never take a first-touch page fault: every page
// of the storage is in memory once the ring is built, the recorder's large
// ring (mapped on its own) and a small one (from the heap) alike.
TEST(RingBufferConstruction, EveryPageOfTheStorageIsInMemory)
{
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    for (const size_t size : {size_t{1} << 16, size_t{1} << 23}) {
        SCOPED_TRACE(size);
        RingBuffer ring(size);
        const uintptr_t base = reinterpret_cast<uintptr_t>(storageBase(ring));
        // mincore takes only a page-aligned start, and storage from the heap need not have one, so
        // the range begins at the page holding the first byte and grows by the same amount. With
        // 4096-byte pages and a base 16 bytes into a page, a 65536-byte ring spans 65552 bytes,
        // hence 17 pages.
        const uintptr_t first = base & ~static_cast<uintptr_t>(page - 1);
        const size_t length = base + size - first;
        std::vector<unsigned char> resident((length + page - 1) / page);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(first), length, resident.data()), 0) << std::strerror(errno);
        size_t missing = 0;
        for (unsigned char r : resident) {
            // Only the lowest bit of each mincore entry tells whether the page is resident.
            missing += (r & 1) == 0;
        }
        EXPECT_EQ(missing, 0u) << "of " << resident.size() << " pages";
    }
}

TEST(RingBufferConstruction, RefusesASizeNoPowerOfTwoCanHold)
{
    // Rounding this up would need a power of two beyond the range of size_t, so the constructor
    // must throw rather than let the size overflow.
    EXPECT_THROW(RingBuffer ring(std::numeric_limits<size_t>::max()), std::length_error);
}

// The worked example on an 8-byte ring, step by step.
TEST(RingBufferWorkedExample, EightByteRing)
{
    RingBuffer ring(8);
    uint8_t* base = storageBase(ring);
    std::vector<uint8_t> out(8, 0);
    buffers_t b{};

    // One call and the state expected after it. Steps that only describe segments return 0 and
    // make their own checks inside op; their unchanged spaces show that describing consumes
    // nothing.
    struct Step {
        const char* what;
        std::function<size_t()> op;
        size_t result;
        size_t readSpace;
        size_t writeSpace;
    };
    const std::vector<uint8_t> oneToFive = bytes(1, 5);
    const std::vector<uint8_t> sixToEleven = bytes(6, 11);
    // The steps share one ring, so their order matters; each op runs in the loop below, not while
    // the table is built. After the first two, both indices are at 5. Writing six bytes puts 6, 7,
    // 8 at offsets 5 to 7 and 9, 10, 11 at 0 to 2, leaving the write index at 3 with one byte
    // free. Asking for 3 then ends exactly at the storage's end and gives one piece, while 4 gives
    // 3 + 1.
    const Step steps[] = {
        {"write 1..5", [&] { return ring.Write(oneToFive.data(), 5); }, 5, 5, 2},
        {"read 5", [&] { return ring.Read(out.data(), 5); }, 5, 0, 7},
        {"write 6..11 wraps", [&] { return ring.Write(sixToEleven.data(), 6); }, 6, 6, 1},
        {"read vector",
         [&] {
             ring.ReadVector(b);
             expectPieces(b, base, {5, 3}, {0, 3}, "ReadVector");
             return size_t(0);
         },
         0, 6, 1},
        {"read vector 3",
         [&] {
             ring.ReadVectorN(b, 3);
             expectPieces(b, base, {5, 3}, {0, 0}, "ReadVectorN 3");
             return size_t(0);
         },
         0, 6, 1},
        {"read vector 4",
         [&] {
             ring.ReadVectorN(b, 4);
             expectPieces(b, base, {5, 3}, {0, 1}, "ReadVectorN 4");
             return size_t(0);
         },
         0, 6, 1},
        {"write vector",
         [&] {
             ring.WriteVector(b);
             expectPieces(b, base, {3, 1}, {0, 0}, "WriteVector");
             return size_t(0);
         },
         0, 6, 1},
        {"peek 8", [&] { return ring.Peek(out.data(), 8); }, 6, 6, 1},
        {"read 8", [&] { return ring.Read(out.data(), 8); }, 6, 0, 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.op(), step.result);
        EXPECT_EQ(ring.ReadSpace(), step.readSpace);
        EXPECT_EQ(ring.WriteSpace(), step.writeSpace);
        if (std::string(step.what) == "read 5") {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5), oneToFive);
        }
        if (std::string(step.what) == "write 6..11 wraps") {
            // Looks at the storage itself, to prove where the wrapped bytes lie and not just that
            // they can be read back.
            EXPECT_EQ(std::vector<uint8_t>(base + 5, base + 8), bytes(6, 8));
            EXPECT_EQ(std::vector<uint8_t>(base, base + 3), bytes(9, 11));
        }
        if (std::string(step.what).rfind("peek", 0) == 0 || std::string(step.what) == "read 8") {
            EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6), sixToEleven);
            // Cleared after the peek so that "read 8" cannot pass on the bytes the peek left in
            // out.
            std::fill(out.begin(), out.end(), 0);
        }
    }
    // Both indices now at 3.
    ring.ReadVector(b);
    expectPieces(b, base, {3, 0}, {0, 0}, "empty at 3");
    ring.WriteVector(b);
    // Seven free bytes from offset 3: five up to the storage's end, then two at its start.
    expectPieces(b, base, {3, 5}, {0, 2}, "free from 3");
}

TEST(RingBufferWrap, TransferEndingAtTheStorageEndIsOnePiece)
{
    RingBuffer ring(8);
    uint8_t* base = storageBase(ring);
    parkAt(ring, 5);
    const std::vector<uint8_t> three = bytes(1, 3);
    // Fills offsets 5 to 7, so the write index must come round to 0 rather than stay at 8. The
    // free space is then 0 to 3; offset 4, just before the read index, stays unused.
    EXPECT_EQ(ring.Write(three.data(), 3), 3u);
    buffers_t b{};
    ring.ReadVector(b);
    expectPieces(b, base, {5, 3}, {0, 0}, "readable");
    ring.WriteVector(b);
    expectPieces(b, base, {0, 4}, {0, 0}, "write index back at 0");
}

TEST(RingBufferWrap, WriteVectorOnAnEmptyRing)
{
    // Parked at 1, the 7 free bytes end exactly at the storage's end and need no second piece;
    // parked at 5, they split into 3 and 4.
    const struct {
        size_t at;
        Piece first;
        Piece second;
    } cases[] = {{0, {0, 7}, {0, 0}}, {1, {1, 7}, {0, 0}}, {5, {5, 3}, {0, 4}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        RingBuffer ring(8);
        uint8_t* base = storageBase(ring);
        parkAt(ring, c.at);
        buffers_t b{};
        ring.WriteVector(b);
        expectPieces(b, base, c.first, c.second, "WriteVector");
    }
}

TEST(RingBufferWrap, InPlaceProducerAndConsumerRoundTrip)
{
    RingBuffer ring(8);
    parkAt(ring, 6);
    buffers_t b{};
    ring.WriteVector(b);
    ASSERT_EQ(b.first_segment_length, 2u);
    ASSERT_EQ(b.second_segment_length, 5u);
    std::memcpy(b.first_segment_address, "ab", 2);
    std::memcpy(b.second_segment_address, "cde", 3);
    // Makes both parts readable at once, 2 bytes at the end and 3 at the start; the count may be
    // less than the 7 that were offered.
    ring.WriteAdvance(5);
    EXPECT_EQ(ring.ReadSpace(), 5u);
    // One byte longer than the data and zeroed, so the text is terminated for EXPECT_STREQ.
    char out[6] = {};
    EXPECT_EQ(ring.Read(reinterpret_cast<uint8_t*>(out), 5), 5u);
    EXPECT_STREQ(out, "abcde");
}

TEST(RingBufferLimits, FillToCapacityThenRefuse)
{
    RingBuffer ring(4096);
    std::vector<uint8_t> block(4096, 0x5a);
    EXPECT_EQ(ring.Write(block.data(), 4095), 4095u);
    EXPECT_EQ(ring.WriteSpace(), 0u);
    EXPECT_EQ(ring.ReadSpace(), 4095u);
    // A full ring refuses with a count of 0; it neither waits nor overwrites unread data.
    EXPECT_EQ(ring.Write(block.data(), 1), 0u);
    EXPECT_EQ(ring.ReadSpace(), 4095u);
}

TEST(RingBufferLimits, PartialWriteStoresExactlyTheFreeCountEvenWhenOdd)
{
    RingBuffer ring(4096);
    std::vector<uint8_t> block(2048);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(ring.Write(block.data(), 2048), 2048u);
    ASSERT_EQ(ring.WriteSpace(), 2047u);
    // 4095 - 2048 leaves 2047 bytes, one short of the block, so its last byte is the one dropped.
    EXPECT_EQ(ring.Write(block.data(), 2048), 2047u);
    std::vector<uint8_t> out(4096);
    ASSERT_EQ(ring.Read(out.data(), 4096), 4095u);
    EXPECT_EQ(std::memcmp(out.data() + 2048, block.data(), 2047), 0) << "the first bytes of the block are the ones kept";
}

TEST(RingBufferLimits, ZeroLengthCallsChangeNothing)
{
    RingBuffer ring(8);
    uint8_t* base = storageBase(ring);
    uint8_t in[4] = {1, 2, 3, 4};
    // The nines would show any write to dest by a call that returns 0.
    uint8_t out[4] = {9, 9, 9, 9};

    EXPECT_EQ(ring.Read(out, 4), 0u) << "empty ring";
    EXPECT_EQ(out[0], 9) << "Read on an empty ring touched dest";
    EXPECT_EQ(ring.Peek(out, 4), 0u);
    EXPECT_EQ(out[0], 9) << "Peek on an empty ring touched dest";

    ASSERT_EQ(ring.Write(in, 3), 3u);
    EXPECT_EQ(ring.Write(in, 0), 0u);
    EXPECT_EQ(ring.Read(out, 0), 0u);
    ring.ReadAdvance(0);
    EXPECT_EQ(ring.ReadSpace(), 3u);
    buffers_t b{};
    ring.ReadVector(b);
    expectPieces(b, base, {0, 3}, {0, 0}, "indices unchanged");
}

TEST(RingBufferLimits, EmptyDescriptionsLeaveTheSecondAddressAlone)
{
    RingBuffer ring(8);
    uint8_t* base = storageBase(ring);
    uint8_t sentinel = 0;
    const struct {
        const char* what;
        std::function<void(buffers_t&)> describe;
        Piece first;
    } cases[] = {
        {"ReadVector on empty", [&](buffers_t& b) { ring.ReadVector(b); }, {0, 0}},
        {"ReadVectorN 0", [&](buffers_t& b) { ring.ReadVectorN(b, 0); }, {0, 0}},
        {"WriteVector, no wrap", [&](buffers_t& b) { ring.WriteVector(b); }, {0, 7}},
    };
    for (const auto& c : cases) {
        // Starts with wrong lengths and a known second address: the 99s must be replaced, the
        // sentinel must survive. Users of a description therefore have to test
        // second_segment_length before using the second address.
        buffers_t b{nullptr, 99, &sentinel, 99};
        c.describe(b);
        expectPieces(b, base, c.first, {0, 0}, c.what);
        EXPECT_EQ(b.second_segment_address, &sentinel) << c.what;
    }
}

TEST(RingBufferReset, EmptiesTheRingButKeepsTheBytes)
{
    RingBuffer ring(8);
    uint8_t* base = storageBase(ring);
    const std::vector<uint8_t> five = bytes(1, 5);
    ring.Write(five.data(), 5);
    ring.Reset();
    EXPECT_EQ(ring.ReadSpace(), 0u);
    EXPECT_EQ(ring.WriteSpace(), 7u);
    // Read through base, since the ring no longer counts these bytes as readable.
    EXPECT_EQ(std::vector<uint8_t>(base, base + 5), five);
}

TEST(RingBufferLock, LocksWhenTheSystemAllows)
{
    RingBuffer ring(4096);
    // Whether 4 KiB may be locked depends on the machine's limits, so a refusal skips the test
    // instead of failing it.
    if (!ring.Lock()) {
        GTEST_SKIP() << "mlock of 4 KiB refused here; the refusal case is tested separately";
    }
    const std::vector<uint8_t> five = bytes(1, 5);
    EXPECT_EQ(ring.Write(five.data(), 5), 5u);
}

// Root may always lock memory, so the refusal is provoked in a child that
// has dropped root and has a memory-lock limit of 0.
TEST(RingBufferLock, RefusedLockLeavesAWorkingRing)
{
    if (!testsupport::canDropPrivileges()) {
        GTEST_SKIP() << "cannot drop to an unprivileged user here, so mlock cannot be made to fail";
    }
    // The child reports through its return value, one code for each way to fail, which the parent
    // checks below; 20 means the refusal could not be provoked.
    const int status = testsupport::runUnprivileged([] {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_MEMLOCK, &none) != 0) {
            return 10;
        }
        // AddressSanitizer turns mlock into a no-op that always succeeds.
        static char probe[4096];
        if (mlock(probe, sizeof probe) == 0) {
            return 20;
        }
        RingBuffer ring(1 << 16);
        if (ring.Lock()) {
            return 11;
        }
        uint8_t in[3] = {7, 8, 9};
        uint8_t out[3] = {};
        if (ring.Write(in, 3) != 3 || ring.Read(out, 3) != 3 || std::memcmp(in, out, 3) != 0) {
            return 12;
        }
        return 0; // the destructor runs here, without munlock
    });
    if (status == 20) {
        GTEST_SKIP() << "mlock is not refused here even without the privilege (a sanitizer makes it a no-op)";
    }
    EXPECT_EQ(status, 0) << "10: setrlimit failed, 11: Lock succeeded, 12: ring broken after refusal";
}

// One producer, one consumer, a small ring wrapped millions of times. Every
// byte must come out in order, whichever way the consumer reads.
uint8_t patternByte(uint64_t i)
{
    // Mixes in higher bits of the offset so that the pattern does not simply repeat every 256
    // bytes: offsets 0, 256 and 4096 give 0, 1 and 16. Data displaced by a lap of the ring can
    // then be noticed.
    return static_cast<uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ (i >> 29));
}

TEST(RingBufferStress, TwoThreadsStreamAGibibyteInOrder)
{
    const uint64_t total = uint64_t(1) << 30;
    RingBuffer ring(4096);

    std::thread producer([&] {
        std::vector<uint8_t> chunk(9000);
        uint64_t sent = 0;
        uint32_t seed = 12345;
        while (sent < total) {
            // A fixed seed gives the same chunk sizes on each run. They range from 1 to 6000, so
            // some exceed the 4095 bytes the ring can hold and must go in by several partial
            // writes.
            seed = seed * 1103515245u + 12345u;
            size_t want = 1 + (seed >> 8) % 6000;
            if (want > total - sent) {
                want = static_cast<size_t>(total - sent);
            }
            for (size_t i = 0; i < want; ++i) {
                chunk[i] = patternByte(sent + i);
            }
            size_t done = 0;
            while (done < want) {
                // Write may take only part of the chunk, or nothing when the ring is full; the
                // rest is offered again from where it stopped.
                done += ring.Write(chunk.data() + done, want - done);
                if (done < want) {
                    std::this_thread::yield();
                }
            }
            sent += want;
        }
    });

    uint64_t received = 0;
    // Stands for no wrong byte, since valid stream offsets end at total - 1.
    uint64_t firstBad = total;
    std::vector<uint8_t> out(7000);
    uint32_t turn = 0;
    buffers_t b{};
    // Advances received, so segments must be passed in stream order, the first before the second.
    // Only the first mismatch is kept, as later ones may just follow from it.
    auto check = [&](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (p[i] != patternByte(received + i) && firstBad == total) {
                firstBad = received + i;
            }
        }
        received += n;
    };
    while (received < total) {
        // The producer can only add to this count, so up to avail bytes remain readable however
        // the threads interleave.
        const size_t avail = ring.ReadSpace();
        if (avail == 0) {
            std::this_thread::yield();
            continue;
        }
        switch (turn++ % 3) {
        case 0: { // in place, as the recorder's drain does
            const size_t n = std::min<size_t>(avail, 1 + turn % 3000);
            ring.ReadVectorN(b, n);
            check(b.first_segment_address, b.first_segment_length);
            if (b.second_segment_length != 0) {
                check(b.second_segment_address, b.second_segment_length);
            }
            // Comes after the check because the producer may overwrite the bytes as soon as they
            // are released.
            ring.ReadAdvance(n);
            break;
        }
        case 1: { // peek, then read the same bytes
            const size_t n = 1 + turn % out.size();
            const size_t peeked = ring.Peek(out.data(), n);
            std::vector<uint8_t> again(peeked);
            // Asks for what was peeked, not for n: the producer may have added bytes in between,
            // and the two results must have equal length.
            ASSERT_EQ(ring.Read(again.data(), peeked), peeked);
            ASSERT_EQ(std::memcmp(out.data(), again.data(), peeked), 0) << "Peek and Read disagree";
            check(again.data(), peeked);
            break;
        }
        default: { // everything readable
            ring.ReadVector(b);
            // Taken from the description rather than from a new ReadSpace, which might already
            // count bytes that were never checked.
            const size_t n = b.first_segment_length + b.second_segment_length;
            check(b.first_segment_address, b.first_segment_length);
            if (b.second_segment_length != 0) {
                check(b.second_segment_address, b.second_segment_length);
            }
            ring.ReadAdvance(n);
            break;
        }
        }
    }
    producer.join();
    EXPECT_EQ(received, total);
    EXPECT_EQ(firstBad, total) << "first wrong byte at stream offset " << firstBad;
    EXPECT_EQ(ring.ReadSpace(), 0u);
}

} // namespace

// Streams bytes from a producer thread to a consumer thread through three
// single-producer, single-consumer byte rings, and copies the same bytes in
// one thread as the limit:
//
//   Ring/RingBuffer   RingBuffer::Write; ReadVectorN + ReadAdvance
//   Ring/jack         jack_ringbuffer_write; jack_ringbuffer_get_read_vector
//                     + jack_ringbuffer_read_advance
//   Ring/boost        boost::lockfree::spsc_queue<uint8_t> push / pop (bulk)
//   Limit/memcpy      memcpy of each block into a ring-sized region, one
//                     thread: the producer's copy alone, the upper limit
//   Limit/memcpy2     the same, then a copy of it out into the sink: both
//                     copies that the rings make, in one thread
//
// Arguments: block size (192, 2048, 8192 bytes) and ring size (the
// recorder's 128 MiB, and 256 KiB, which stays in cache and so shows the
// per-operation cost rather than the memory's bandwidth).
//
// Every consumer moves each byte out of the ring into a block-sized sink,
// as write(2) does with the pieces that the recorder's drain hands it; the
// two in-place APIs copy the described pieces, boost's pop copies itself.
// Both threads spin while the ring is full or empty, pausing the core, and
// yield after a while so that a shared two-core machine still progresses.
// The consumer is pinned to the first CPU and the producer to the second,
// so that the scheduler never puts both on one core, where a ring behaves
// like a batch copy with no cache line crossing between cores.
// Each ring keeps its own storage as its library makes it; the limits get
// storage like RingBuffer's (2 MiB aligned, offered for huge pages).
#include "RingBuffer.h"

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>
#include <jack/ringbuffer.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

const size_t RecorderRing = 134217728; // the recorder's BufferSize
const size_t CacheRing = 262144;
const size_t BytesPerIteration = 16u << 20;
// Fixed iteration counts: no search for a count, so that a run with
// repetitions takes a known, short time on a busy machine.
const int64_t RingIterations = 16;
const int64_t CopyIterations = 64;

void pinTo(unsigned cpu)
{
    if (std::thread::hardware_concurrency() < 2) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void backOff(unsigned& spins)
{
    if (++spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        spins = 0;
        std::this_thread::yield();
    }
}

class RecordRing {
public:
    explicit RecordRing(size_t size) : m_Ring(size) {}
    size_t write(const uint8_t* src, size_t n) { return m_Ring.Write(src, n); }
    size_t read(uint8_t* sink, size_t most)
    {
        size_t n = m_Ring.ReadSpace();
        if (n == 0) {
            return 0;
        }
        n = n < most ? n : most;
        buffers_t pieces;
        m_Ring.ReadVectorN(pieces, n);
        std::memcpy(sink, pieces.first_segment_address, pieces.first_segment_length);
        if (pieces.second_segment_length != 0) {
            std::memcpy(sink + pieces.first_segment_length, pieces.second_segment_address,
                        pieces.second_segment_length);
        }
        m_Ring.ReadAdvance(n);
        return n;
    }

private:
    RingBuffer m_Ring;
};

class JackRing {
public:
    explicit JackRing(size_t size) : m_Ring(jack_ringbuffer_create(size))
    {
        if (m_Ring == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~JackRing() { jack_ringbuffer_free(m_Ring); }
    JackRing(const JackRing&) = delete;
    JackRing& operator=(const JackRing&) = delete;

    size_t write(const uint8_t* src, size_t n)
    {
        return jack_ringbuffer_write(m_Ring, reinterpret_cast<const char*>(src), n);
    }
    size_t read(uint8_t* sink, size_t most)
    {
        jack_ringbuffer_data_t pieces[2];
        jack_ringbuffer_get_read_vector(m_Ring, pieces);
        size_t first = pieces[0].len < most ? pieces[0].len : most;
        std::memcpy(sink, pieces[0].buf, first);
        size_t second = 0;
        if (first < most && pieces[1].len != 0) {
            second = pieces[1].len < most - first ? pieces[1].len : most - first;
            std::memcpy(sink + first, pieces[1].buf, second);
        }
        if (first + second != 0) {
            jack_ringbuffer_read_advance(m_Ring, first + second);
        }
        return first + second;
    }

private:
    jack_ringbuffer_t* m_Ring;
};

class BoostRing {
public:
    // The same usable capacity as the power-of-two rings (size - 1).
    explicit BoostRing(size_t size) : m_Queue(size - 1) {}
    size_t write(const uint8_t* src, size_t n) { return m_Queue.push(src, n); }
    size_t read(uint8_t* sink, size_t most) { return m_Queue.pop(sink, most); }

private:
    boost::lockfree::spsc_queue<uint8_t> m_Queue;
};

// Streams total bytes (a whole number of blocks) from a new producer thread
// to this thread.
template <class Ring>
void stream(Ring& ring, size_t block, size_t total, const std::vector<uint8_t>& source, std::vector<uint8_t>& sink)
{
    std::thread producer([&ring, block, total, &source] {
        pinTo(1);
        unsigned spins = 0;
        for (size_t sent = 0; sent < total; sent += block) {
            for (size_t done = 0; done < block;) {
                const size_t n = ring.write(source.data() + done, block - done);
                if (n == 0) {
                    backOff(spins);
                }
                done += n;
            }
        }
    });
    unsigned spins = 0;
    for (size_t got = 0; got < total;) {
        const size_t n = ring.read(sink.data(), block);
        if (n == 0) {
            backOff(spins);
        }
        benchmark::DoNotOptimize(sink.data());
        got += n;
    }
    benchmark::ClobberMemory();
    producer.join();
}

template <class Ring>
void BM_Ring(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    const size_t ringSize = static_cast<size_t>(state.range(1));
    const size_t total = BytesPerIteration / block * block;
    std::vector<uint8_t> source(block, 0x5a);
    std::vector<uint8_t> sink(block);
    Ring ring(ringSize);
    pinTo(0);
    // One untimed pass over the whole storage, so that no ring pays its
    // first-touch page faults inside the timing.
    stream(ring, block, (ringSize + block - 1) / block * block, source, sink);
    for (auto _ : state) {
        stream(ring, block, total, source, sink);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

// The limit's storage gets the best the machine offers, as RingBuffer's
// does: 2 MiB aligned and offered for transparent huge pages.
class HugeRegion {
public:
    explicit HugeRegion(size_t size)
    {
        void* p = nullptr;
        if (posix_memalign(&p, size_t(1) << 21, size) != 0) {
            throw std::bad_alloc();
        }
        (void)madvise(p, size, MADV_HUGEPAGE);
        m_Data = static_cast<uint8_t*>(p);
        std::memset(m_Data, 0, size);
    }
    ~HugeRegion() { std::free(m_Data); }
    HugeRegion(const HugeRegion&) = delete;
    HugeRegion& operator=(const HugeRegion&) = delete;
    uint8_t* data() { return m_Data; }

private:
    uint8_t* m_Data;
};

template <bool CopyOut>
void BM_Memcpy(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    const size_t ringSize = static_cast<size_t>(state.range(1));
    const size_t total = BytesPerIteration / block * block;
    std::vector<uint8_t> source(block, 0x5a);
    std::vector<uint8_t> sink(block);
    HugeRegion storage(ringSize);
    size_t at = 0;
    for (auto _ : state) {
        for (size_t sent = 0; sent < total; sent += block) {
            if (at + block > ringSize) {
                at = 0;
            }
            std::memcpy(storage.data() + at, source.data(), block);
            if (CopyOut) {
                std::memcpy(sink.data(), storage.data() + at, block);
                benchmark::DoNotOptimize(sink.data());
            }
            at += block;
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(storage.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void shapes(benchmark::internal::Benchmark* b)
{
    for (int64_t ring : {int64_t(RecorderRing), int64_t(CacheRing)}) {
        for (int64_t block : {192, 2048, 8192}) {
            b->Args({block, ring});
        }
    }
    b->ArgNames({"block", "ring"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ringShapes(benchmark::internal::Benchmark* b)
{
    shapes(b);
    b->Iterations(RingIterations);
}

void copyShapes(benchmark::internal::Benchmark* b)
{
    shapes(b);
    b->Iterations(CopyIterations);
}

BENCHMARK_TEMPLATE(BM_Ring, RecordRing)->Name("Ring/RingBuffer")->Apply(ringShapes);
BENCHMARK_TEMPLATE(BM_Ring, JackRing)->Name("Ring/jack")->Apply(ringShapes);
BENCHMARK_TEMPLATE(BM_Ring, BoostRing)->Name("Ring/boost")->Apply(ringShapes);
BENCHMARK_TEMPLATE(BM_Memcpy, false)->Name("Limit/memcpy")->Apply(copyShapes);
BENCHMARK_TEMPLATE(BM_Memcpy, true)->Name("Limit/memcpy2")->Apply(copyShapes);

} // namespace

BENCHMARK_MAIN();

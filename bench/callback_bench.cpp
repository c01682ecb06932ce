// Times deliverAudio, the recorder's capture callback, exactly as the
// program compiles it (src/Capture.cpp, linked here), calling it block after
// block, the way the audio
// library's thread does, while a second thread keeps releasing what the
// callback stored in rb, as the drain does. Every call therefore copies a
// whole 2048-byte block; none takes the cheaper ring-full path.
//
//   callback_bench <calls> <pause_us> [fifo] [memcpy]
//
// pause_us 0 calls back to back (full speed); otherwise the calling thread
// sleeps that long before each call, as an audio thread does between
// blocks, so each call starts with whatever the caches kept meanwhile.
// fifo runs the calling thread under SCHED_FIFO, as JACK runs its process
// callback, so that other programs on a busy machine do not preempt it in
// the middle of a call (the hypervisor still may). memcpy times, in place
// of the callback, a bare 2048-byte memcpy into successive places of a
// 128 MiB region obtained and zero-filled the way rb's storage is: the one
// copy the callback cannot avoid, and so the floor under its figures on
// this machine.
//
// Before each call the calling thread waits, untimed, until rb has room for
// the block, so that a consumer descheduled on a busy machine cannot turn
// calls into the cheaper ring-full path; the count of dropped frames shows
// that none did.
//
// Besides the time per call, it counts the heap allocations and mutex locks
// made on the calling thread while inside the callback: malloc and friends
// and pthread_mutex_lock/trylock are interposed here and count only while
// the calling thread's flag is up. Output: one "key value" per line.
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>

#include "AudioFormat.h"
#include "Capture.h"
#include "RingBuffer.h"

namespace {
// The recorder's ring, made the same way.
RingBuffer rb(BufferSize);
const std::atomic<bool> libraryFine(false);
} // namespace

// ---- counting interposers ------------------------------------------------

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {
thread_local bool tl_Counting = false;
// Written only by the calling thread (the flag is thread-local), read after
// the calls.
uint64_t g_Allocations = 0;
uint64_t g_Locks = 0;

template <typename Fn>
Fn nextSymbol(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        std::fprintf(stderr, "callback_bench: no %s\n", name);
        std::_Exit(2);
    }
    Fn fn;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}
} // namespace

extern "C" void* malloc(size_t size) noexcept
{
    g_Allocations += tl_Counting;
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept
{
    g_Allocations += tl_Counting;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* ptr, size_t size) noexcept
{
    g_Allocations += tl_Counting;
    return __libc_realloc(ptr, size);
}

extern "C" void free(void* ptr) noexcept
{
    g_Allocations += tl_Counting && ptr != nullptr;
    __libc_free(ptr);
}

extern "C" int posix_memalign(void** out, size_t alignment, size_t size) noexcept
{
    g_Allocations += tl_Counting;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) noexcept
{
    g_Allocations += tl_Counting;
    return __libc_memalign(alignment, size);
}

extern "C" void* memalign(size_t alignment, size_t size) noexcept
{
    g_Allocations += tl_Counting;
    return __libc_memalign(alignment, size);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept
{
    static const auto next = nextSymbol<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    g_Locks += tl_Counting;
    return next(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) noexcept
{
    static const auto next = nextSymbol<int (*)(pthread_mutex_t*)>("pthread_mutex_trylock");
    g_Locks += tl_Counting;
    return next(mutex);
}

// ---- the bench -----------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

uint64_t nanosecondsBetween(Clock::time_point a, Clock::time_point b)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

uint64_t percentile(const std::vector<uint32_t>& sorted, double p)
{
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    rank = rank == 0 ? 1 : rank;
    return sorted[std::min(rank, sorted.size()) - 1];
}

// The cost of the two clock readings around each call, included in every
// figure.
uint64_t clockOverhead()
{
    std::vector<uint32_t> d(100000);
    for (auto& x : d) {
        const auto a = Clock::now();
        const auto b = Clock::now();
        x = static_cast<uint32_t>(nanosecondsBetween(a, b));
    }
    std::sort(d.begin(), d.end());
    return percentile(d, 0.5);
}

} // namespace

int main(int argc, char* argv[])
{
    const size_t calls = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1048576;
    const long pauseMicros = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 0;
    bool fifo = false;
    bool bareCopy = false;
    for (int i = 3; i < argc; ++i) {
        fifo = fifo || std::strcmp(argv[i], "fifo") == 0;
        bareCopy = bareCopy || std::strcmp(argv[i], "memcpy") == 0;
    }
    if (calls == 0 || pauseMicros < 0 || pauseMicros >= 1000000) {
        std::fprintf(stderr, "usage: callback_bench <calls> <pause_us> [fifo] [memcpy]\n");
        return 2;
    }
    // Made like rb's storage: 2 MiB aligned, offered for huge pages, zero-filled.
    uint8_t* region = nullptr;
    if (bareCopy) {
        void* storage = nullptr;
        if (posix_memalign(&storage, size_t(1) << 21, BufferSize) != 0) {
            std::fprintf(stderr, "callback_bench: no memory\n");
            return 1;
        }
        (void)madvise(storage, BufferSize, MADV_HUGEPAGE);
        region = static_cast<uint8_t*>(storage);
        std::memset(region, 0, BufferSize);
    }
    size_t regionAt = 0;

    // As record() fills it, with room for every call and one more; every
    // other field (the loss counters) starts at zero.
    AudioStream anAudioStream{};
    anAudioStream.bufferBytes = BufferFrames * Channels * BytesPerSample;
    anAudioStream.totalFrames = static_cast<uint64_t>(calls + 1) * BufferFrames;
    anAudioStream.frameCounter = 0;
    anAudioStream.channels = Channels;
    anAudioStream.ring = &rb;
    anAudioStream.libraryFailed = &libraryFine;

    std::vector<uint8_t> block(BufferFrames * Channels * BytesPerSample);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7);
    }

    // The drain's side of rb: release whatever is stored.
    std::atomic<bool> done(false);
    std::thread consumer([&done] {
        while (!done.load(std::memory_order_relaxed)) {
            const size_t n = rb.ReadSpace();
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            buffers_t pieces;
            rb.ReadVectorN(pieces, n);
            rb.ReadAdvance(n);
        }
    });

    // Only the calling thread, started after the consumer, which stays an
    // ordinary thread.
    bool realtime = false;
    if (fifo) {
        sched_param param{};
        param.sched_priority = 50;
        realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }

    const uint64_t overhead = clockOverhead();
    std::vector<uint32_t> took(calls);
    const timespec pause{0, pauseMicros * 1000};
    int verdict = 0;
    for (size_t i = 0; i < calls; ++i) {
        if (pauseMicros > 0) {
            nanosleep(&pause, nullptr);
        }
        while (rb.WriteSpace() < block.size()) {
            std::this_thread::yield();
        }
        const double streamTime = static_cast<double>(anAudioStream.frameCounter) / SamplesPerSecond;
        const auto t0 = Clock::now();
        tl_Counting = true;
        if (bareCopy) {
            std::memcpy(region + regionAt, block.data(), block.size());
            regionAt = (regionAt + block.size()) & (BufferSize - 1);
            // The stored bytes count as used.
            __asm__ __volatile__("" : : "r"(region) : "memory");
        } else {
            verdict |= deliverAudio(nullptr, block.data(), BufferFrames, streamTime, 0, &anAudioStream);
        }
        tl_Counting = false;
        const auto t1 = Clock::now();
        took[i] = static_cast<uint32_t>(std::min<uint64_t>(nanosecondsBetween(t0, t1), UINT32_MAX));
    }
    done.store(true);
    consumer.join();

    std::sort(took.begin(), took.end());
    double sum = 0;
    for (uint32_t t : took) {
        sum += t;
    }
    std::printf("calls %zu\n", calls);
    std::printf("pause_us %ld\n", pauseMicros);
    std::printf("sched %s\n", realtime ? "fifo" : "other");
    std::printf("timed %s\n", bareCopy ? "memcpy" : "deliverAudio");
    std::printf("median_ns %llu\n", static_cast<unsigned long long>(percentile(took, 0.5)));
    std::printf("p99_ns %llu\n", static_cast<unsigned long long>(percentile(took, 0.99)));
    std::printf("p999_ns %llu\n", static_cast<unsigned long long>(percentile(took, 0.999)));
    std::printf("max_ns %llu\n", static_cast<unsigned long long>(took.back()));
    std::printf("mean_ns %.0f\n", sum / static_cast<double>(calls));
    std::printf("clock_ns %llu\n", static_cast<unsigned long long>(overhead));
    std::printf("allocations %llu\n", static_cast<unsigned long long>(g_Allocations));
    std::printf("locks %llu\n", static_cast<unsigned long long>(g_Locks));
    std::printf("dropped_frames %llu\n",
                static_cast<unsigned long long>(anAudioStream.droppedFrames.load()));
    std::printf("stopped_early %d\n", verdict != 0 ? 1 : 0);
    std::free(region);
    return 0;
}

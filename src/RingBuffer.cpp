#include "RingBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// Storage of this size or more is mapped on its own, aligned to it, and
// offered to the kernel for transparent huge pages: the kernel's pages come
// zeroed, one page fault per 2 MiB instead of one per 4 KiB (64 instead of
// 32768 for the recorder's 128 MiB, which is most of the program's start-up
// cost), and the copies in and out of the ring walk that many fewer
// page-table entries. A kernel without huge pages refuses the advice and
// nothing else changes.
const size_t HugePage = size_t(1) << 21;

uint8_t* obtainStorage(size_t size, void*& mapping, size_t& mappingSize)
{
    if (size < HugePage) {
        void* storage = nullptr;
        if (posix_memalign(&storage, alignof(std::max_align_t), size) != 0) {
            throw std::bad_alloc();
        }
        // Heap memory may hold anything.
        std::memset(storage, 0, size);
        return static_cast<uint8_t*>(storage);
    }
    if (size > std::numeric_limits<size_t>::max() - HugePage) {
        throw std::bad_alloc();
    }
    mappingSize = size + HugePage;
    mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        mapping = nullptr;
        throw std::bad_alloc();
    }
    uint8_t* storage = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mapping) + HugePage - 1) &
                                                  ~static_cast<uintptr_t>(HugePage - 1));
#ifdef MADV_HUGEPAGE
    (void)madvise(storage, size, MADV_HUGEPAGE);
#endif
    // Every page in now, before the ring is shared, so that the audio
    // thread never takes a first-touch page fault in the middle of a block:
    // a write to each page, of the zero the kernel gave it, rather than
    // writing zeros over all of it again.
    const long page = sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    volatile uint8_t* bytes = storage;
    for (size_t i = 0; i < size; i += step) {
        bytes[i] = 0;
    }
    return storage;
}

} // namespace

RingBuffer::RingBuffer(size_t size)
{
    const size_t largest = (std::numeric_limits<size_t>::max() >> 1) + 1;
    if (size > largest) {
        throw std::length_error("RingBuffer: size larger than the largest power of two in a size_t");
    }
    unsigned power_of_two = 1;
    while ((size_t(1) << power_of_two) < size) {
        ++power_of_two;
    }
    m_Size = size_t(1) << power_of_two;
    m_SizeMask = m_Size - 1;
    m_Write.store(0, std::memory_order_relaxed);
    m_Read.store(0, std::memory_order_relaxed);
    m_Mapping = nullptr;
    m_Mapping_size = 0;
    m_Buffer = obtainStorage(m_Size, m_Mapping, m_Mapping_size);
    m_Locked = false;
}

RingBuffer::~RingBuffer()
{
    if (m_Locked) {
        munlock(m_Buffer, m_Size);
    }
    if (m_Mapping != nullptr) {
        munmap(m_Mapping, m_Mapping_size);
    } else {
        std::free(m_Buffer);
    }
}

size_t RingBuffer::readSpace(size_t w, size_t r) const
{
    if (w > r) {
        return w - r;
    }
    return (w - r + m_Size) & m_SizeMask;
}

size_t RingBuffer::writeSpace(size_t w, size_t r) const
{
    if (w > r) {
        return ((r - w + m_Size) & m_SizeMask) - 1;
    }
    if (w < r) {
        return r - w - 1;
    }
    return m_Size - 1;
}

// Fills buffers with the count bytes that begin at offset start, split where
// they pass the end of the storage. start < m_Size and count < m_Size, so the
// sum cannot wrap even with a 32-bit size_t and a 2^31-byte ring.
void RingBuffer::describe(buffers_t& buffers, size_t start, size_t count) const
{
    const size_t end = start + count;
    buffers.first_segment_address = m_Buffer + start;
    if (end > m_Size) {
        buffers.first_segment_length = m_Size - start;
        buffers.second_segment_address = m_Buffer;
        buffers.second_segment_length = end & m_SizeMask;
    } else {
        buffers.first_segment_length = count;
        buffers.second_segment_length = 0;
    }
}

size_t RingBuffer::ReadSpace() const
{
    const size_t w = m_Write.load(std::memory_order_acquire);
    const size_t r = m_Read.load(std::memory_order_acquire);
    return readSpace(w, r);
}

size_t RingBuffer::WriteSpace() const
{
    const size_t w = m_Write.load(std::memory_order_acquire);
    const size_t r = m_Read.load(std::memory_order_acquire);
    return writeSpace(w, r);
}

void RingBuffer::ReadVector(buffers_t& buffers)
{
    const size_t w = m_Write.load(std::memory_order_acquire);
    const size_t r = m_Read.load(std::memory_order_relaxed);
    describe(buffers, r, readSpace(w, r));
}

void RingBuffer::ReadVectorN(buffers_t& buffers, size_t nBytes)
{
    describe(buffers, m_Read.load(std::memory_order_relaxed), nBytes);
}

void RingBuffer::WriteVector(buffers_t& buffers)
{
    const size_t w = m_Write.load(std::memory_order_relaxed);
    const size_t r = m_Read.load(std::memory_order_acquire);
    describe(buffers, w, writeSpace(w, r));
}

size_t RingBuffer::Read(uint8_t* dest, size_t cnt)
{
    const size_t w = m_Write.load(std::memory_order_acquire);
    size_t r = m_Read.load(std::memory_order_relaxed);
    const size_t to_read = std::min(cnt, readSpace(w, r));
    if (to_read == 0) {
        return 0; // nothing readable, or nothing asked for: dest untouched
    }
    buffers_t pieces;
    describe(pieces, r, to_read);
    std::memcpy(dest, pieces.first_segment_address, pieces.first_segment_length);
    r = (r + pieces.first_segment_length) & m_SizeMask;
    m_Read.store(r, std::memory_order_release);
    if (pieces.second_segment_length != 0) {
        std::memcpy(dest + pieces.first_segment_length, m_Buffer + r, pieces.second_segment_length);
        r = (r + pieces.second_segment_length) & m_SizeMask;
        m_Read.store(r, std::memory_order_release);
    }
    return to_read;
}

size_t RingBuffer::Peek(uint8_t* dest, size_t cnt)
{
    const size_t w = m_Write.load(std::memory_order_acquire);
    const size_t tmp_read_ptr = m_Read.load(std::memory_order_relaxed);
    const size_t to_read = std::min(cnt, readSpace(w, tmp_read_ptr));
    if (to_read == 0) {
        return 0; // nothing readable, or nothing asked for: dest untouched
    }
    buffers_t pieces;
    describe(pieces, tmp_read_ptr, to_read);
    std::memcpy(dest, pieces.first_segment_address, pieces.first_segment_length);
    if (pieces.second_segment_length != 0) {
        std::memcpy(dest + pieces.first_segment_length, m_Buffer, pieces.second_segment_length);
    }
    return to_read;
}

void RingBuffer::ReadAdvance(size_t cnt)
{
    const size_t r = (m_Read.load(std::memory_order_relaxed) + cnt) & m_SizeMask;
    m_Read.store(r, std::memory_order_release);
}

bool RingBuffer::Lock()
{
    m_Locked = mlock(m_Buffer, m_Size) == 0;
    return m_Locked;
}

void RingBuffer::Reset()
{
    m_Read.store(0, std::memory_order_release);
    m_Write.store(0, std::memory_order_release);
}

size_t RingBuffer::Write(const uint8_t* src, size_t cnt)
{
    size_t w = m_Write.load(std::memory_order_relaxed);
    const size_t r = m_Read.load(std::memory_order_acquire);
    const size_t to_write = std::min(cnt, writeSpace(w, r));
    if (to_write == 0) {
        return 0; // no room, or nothing to copy (and src may be null)
    }
    buffers_t pieces;
    describe(pieces, w, to_write);
    // Bytes first, then the index that makes them visible to the consumer.
    std::memcpy(pieces.first_segment_address, src, pieces.first_segment_length);
    w = (w + pieces.first_segment_length) & m_SizeMask;
    m_Write.store(w, std::memory_order_release);
    if (pieces.second_segment_length != 0) {
        std::memcpy(m_Buffer + w, src + pieces.first_segment_length, pieces.second_segment_length);
        w = (w + pieces.second_segment_length) & m_SizeMask;
        m_Write.store(w, std::memory_order_release);
    }
    return to_write;
}

void RingBuffer::WriteAdvance(size_t cnt)
{
    const size_t w = (m_Write.load(std::memory_order_relaxed) + cnt) & m_SizeMask;
    m_Write.store(w, std::memory_order_release);
}

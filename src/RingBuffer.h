// Lock-free single-producer, single-consumer byte ring.
//
// One producer thread calls Write / WriteVector / WriteAdvance; one consumer
// thread calls Read / Peek / ReadVector / ReadVectorN / ReadAdvance. Either
// side may ask ReadSpace / WriteSpace. Each index has exactly one writer, so
// no lock and no read-modify-write is needed: a side publishes its index with
// a release store after it is done with the bytes, and reads the other side's
// index with an acquire load before touching the bytes that index covers.
//
// The storage size is a power of two so that indices wrap with a mask. One
// byte is always left free to tell full from empty: the capacity is size - 1.
// After construction no operation allocates, locks, blocks or calls the OS
// (Lock excepted, which is not a transfer).
#ifndef RINGBUFFER_H
#define RINGBUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>

// A region of the ring's storage that may wrap around its end: the first
// piece, then the second. A piece of length 0 is unused and its address is
// left as the caller had it.
struct buffers_t {
    uint8_t* first_segment_address;
    size_t first_segment_length;
    uint8_t* second_segment_address;
    size_t second_segment_length;
};

class RingBuffer {
public:
    // Rounds size up to a power of two, at least 2; zero-fills the storage.
    // Throws std::bad_alloc when the storage cannot be had, and
    // std::length_error when no power of two in a size_t is large enough.
    explicit RingBuffer(size_t size);
    ~RingBuffer();

    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Consumer: describes everything readable, in one or two pieces.
    void ReadVector(buffers_t& buffers);
    // Consumer: describes exactly the next nBytes from the read index
    // (nBytes must not exceed ReadSpace(); this is not checked).
    void ReadVectorN(buffers_t& buffers, size_t nBytes);
    // Producer: describes everything free, in one or two pieces.
    void WriteVector(buffers_t& buffers);

    // Consumer: copies out and releases up to cnt bytes; returns the count.
    size_t Read(uint8_t* dest, size_t cnt);
    // Consumer: copies out up to cnt bytes without releasing them.
    size_t Peek(uint8_t* dest, size_t cnt);
    // Consumer: releases cnt bytes (at most the last ReadSpace()).
    void ReadAdvance(size_t cnt);
    // Either side: bytes readable (a lower bound when asked by the consumer).
    size_t ReadSpace() const;

    // Any thread: locks the storage in memory; true on success.
    bool Lock();
    // Only while neither side is active: empties the ring (bytes kept).
    void Reset();

    // Producer: stores as many of cnt bytes as fit; returns that count.
    size_t Write(const uint8_t* src, size_t cnt);
    // Producer: publishes cnt bytes filled through WriteVector.
    void WriteAdvance(size_t cnt);
    // Either side: bytes free (a lower bound when asked by the producer).
    size_t WriteSpace() const;

private:
    size_t readSpace(size_t w, size_t r) const;
    size_t writeSpace(size_t w, size_t r) const;
    void describe(buffers_t& buffers, size_t start, size_t count) const;

    uint8_t* m_Buffer;
    // The mapping that holds large storage (nullptr: m_Buffer is the heap's).
    void* m_Mapping;
    size_t m_Mapping_size;
    // Each index sits on its own cache line so that the producer's stores do
    // not keep invalidating the line the consumer polls, and the reverse.
    alignas(64) std::atomic<size_t> m_Write;
    alignas(64) std::atomic<size_t> m_Read;
    alignas(64) size_t m_Size;
    size_t m_SizeMask;
    bool m_Locked;
};

#endif

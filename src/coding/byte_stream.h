// Buffered byte streams between the codec and its caller.
//
// The range coder moves one byte per call, so the per-byte path must be an
// inlined pointer bump; the slow path (refill, drain) runs once per buffer.
// A stream is either a caller's FILE* or a caller's memory region; the codec
// never opens or closes anything. Failures are latched in flags that the
// caller examines after the run: nothing here prints, throws or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vemo::coding {

inline constexpr std::size_t kStreamBufferSize = std::size_t{64} * 1024;

struct ByteReader {
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    const std::uint8_t* origin = nullptr;  // start of the current window
    std::FILE* file = nullptr;             // null: memory source
    std::uint64_t consumedBefore = 0;      // bytes handed out before `origin`
    bool pastEnd = false;                  // a byte was asked for beyond the end
    bool failed = false;                   // the file reported a read error
    std::uint8_t buffer[kStreamBufferSize];

    void openFile(std::FILE* source);
    void openMemory(const void* data, std::size_t size);

    // The next byte, or -1 at the end of the input (which sets `pastEnd`).
    int get() {
        if (next != end) [[likely]] {
            return *next++;
        }
        return refill();
    }

    // Reads up to `size` bytes; fewer only at the end of the input or on error.
    std::size_t readBlock(std::uint8_t* destination, std::size_t size);

    // True when no byte is left; never sets `pastEnd`.
    bool atEnd();

    // The next byte without taking it, or -1 at the end; never sets `pastEnd`.
    int peek() { return atEnd() ? -1 : *next; }

    std::uint64_t consumed() const;

private:
    int refill();
    bool fill();
};

struct ByteWriter {
    std::uint8_t* next = nullptr;
    std::uint8_t* limit = nullptr;
    std::uint8_t* base = nullptr;     // start of the current window
    std::FILE* file = nullptr;        // null: memory destination
    std::uint64_t flushedBefore = 0;  // bytes delivered before `base`
    std::uint8_t* memoryEnd = nullptr;
    bool failed = false;    // a write to the file failed
    bool overflow = false;  // the memory destination was too small
    std::uint8_t buffer[kStreamBufferSize];

    void openFile(std::FILE* destination);
    void openMemory(void* data, std::size_t capacity);

    void put(std::uint8_t byte) {
        if (next == limit) [[unlikely]] {
            drain();
        }
        *next++ = byte;
    }

    void writeBlock(const std::uint8_t* source, std::size_t size);

    // Hands every buffered byte to the file (fflush included).
    void flush();

    // Bytes accepted so far, delivered or still buffered.
    std::uint64_t written() const;

private:
    void drain();
};

}  // namespace vemo::coding

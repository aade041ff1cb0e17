// Buffered byte streams between the codec and its caller.
//
// The range decoder takes one byte per call, so that path is an inlined
// pointer bump; the range encoder stores its bytes straight into the
// writer's buffer. The slow paths (refill, drain) run once per buffer.
// A stream is either a caller's function (a source or a sink, called with the
// caller's opaque pointer) or a caller's memory region; the codec never opens
// or closes anything. Failures are latched in flags that the
// caller examines after the run: nothing here prints, throws or exits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemo::coding {

inline constexpr std::size_t kStreamBufferSize = std::size_t{64} * 1024;

// A source: fills up to `capacity` bytes of `buffer` and returns how many
// (fewer are fine), 0 at the end, or a negative number for an error.
using ReadFunction = std::ptrdiff_t (*)(void* opaque, void* buffer, std::size_t capacity);
// A sink: takes all `size` bytes and returns 0, or anything else for an error.
using WriteFunction = int (*)(void* opaque, const void* bytes, std::size_t size);
// Told the number of bytes a source has delivered so far.
using ProgressFunction = void (*)(void* opaque, std::uint64_t bytesIn);

// A source's progress is reported once this many bytes have come in since the
// last report, and once more at its end: often enough for a display, rarely
// enough to cost nothing.
inline constexpr std::uint64_t kProgressStep = std::uint64_t{1} << 20;

struct ByteReader {
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    const std::uint8_t* origin = nullptr;  // start of the current window
    ReadFunction source = nullptr;         // null: memory source
    void* sourceOpaque = nullptr;
    ProgressFunction progress = nullptr;  // null: no reports
    void* progressOpaque = nullptr;
    std::uint64_t consumedBefore = 0;  // bytes handed out before `origin`
    std::uint64_t fetched = 0;         // bytes the source delivered
    std::uint64_t reported = 0;        // `fetched` at the last report
    bool pastEnd = false;              // a byte was asked for beyond the end
    bool ended = false;                // the source said it has no more bytes
    bool failed = false;               // the source reported an error
    std::uint8_t buffer[kStreamBufferSize];

    // After the source returns 0 or an error it is not called again. A count
    // beyond the capacity asked for is taken as an error.
    void openSource(ReadFunction read, void* opaque, ProgressFunction report = nullptr,
                    void* reportOpaque = nullptr);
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
    std::size_t fetch(std::uint8_t* destination, std::size_t capacity);
};

// Bytes the range encoder may store beyond ByteWriter::limit before it makes
// room: it stores four at a time and checks after each symbol.
inline constexpr std::size_t kWriterSlack = 16;

// Output, buffered. Besides whole blocks it takes the range encoder's bytes,
// which that encoder stores straight into `buffer` and may later raise by a
// carry; range_coder.h explains the scheme at its top ("Carries"), the
// held byte and run below included.
struct ByteWriter {
    std::uint8_t* next = nullptr;   // the next free byte of `buffer`
    std::uint8_t* limit = nullptr;  // buffer + kStreamBufferSize
    WriteFunction sink = nullptr;   // null: memory destination
    void* sinkOpaque = nullptr;
    std::uint8_t* memory = nullptr;
    std::uint64_t capacity = 0;   // of `memory`
    std::uint64_t delivered = 0;  // bytes handed to the sink or the memory
    std::uint64_t heldRun = 0;    // 0xFF bytes held after heldByte
    std::uint8_t heldByte = 0;
    bool holding = false;   // heldByte and heldRun come before the buffer
    bool failed = false;    // the sink refused bytes; it is not called again
    bool overflow = false;  // a delivery did not fit the memory destination
    // The buffer, after one byte that always holds 0xFF, so that the range
    // encoder may read and rewrite the byte before its `next` wherever that
    // stands (range_coder.h, "Carries").
    std::uint8_t bytes[1 + kStreamBufferSize + kWriterSlack];

    std::uint8_t* buffer() { return bytes + 1; }
    const std::uint8_t* buffer() const { return bytes + 1; }

    // Queue mode (the push encoder's): deliveries go to the caller's window
    // [window, windowEnd) while it has room and wait in the queue below
    // when it has not; takeQueued() moves them on once the caller gives
    // room again. The caller delivers only when the queue is empty, so a
    // delivery is never ordered behind an older one.
    std::uint8_t* window = nullptr;
    std::uint8_t* windowEnd = nullptr;
    bool queueing = false;

    void openSink(WriteFunction write, void* opaque);
    void openQueue();
    // Moves what waits to the window, as far as it has room; true when
    // nothing waits any more.
    bool takeQueued();
    bool queueEmpty() const { return !queuedLead && queuedRun == 0 && queuedBegin == queuedEnd; }
    // A delivery that does not fit into what is left of `data` is counted
    // but not stored, and sets `overflow`.
    void openMemory(void* data, std::size_t size);

    // Delivers everything buffered, then `size` bytes from `source`.
    void writeBlock(const std::uint8_t* source, std::size_t size);

    // Delivers every byte held or buffered.
    void flush();

    // Bytes accepted so far, delivered, held or buffered.
    std::uint64_t written() const;

    // Bytes a memory destination can still take (0 once a delivery did not
    // fit); UINT64_MAX for a sink, which takes any number.
    std::uint64_t room() const;

    // For the range encoder, which keeps its own copy of `next` while it
    // codes: `at` is that copy.
    // Drains the buffer, holding back what a carry can still change;
    // returns the new `next`.
    std::uint8_t* makeRoom(std::uint8_t* at);
    // Adds one to the number formed by every byte written before `at`.
    void carry(std::uint8_t* at);

private:
    void deliver(const std::uint8_t* source, std::size_t size);
    void deliverRun(std::uint8_t value, std::uint64_t count);
    void deliverHeld();
    void toWindow(const std::uint8_t* source, std::size_t size);

    // The queue, in order: a lone byte, a run of equal bytes, then the
    // bytes queuedBegin to queuedEnd of `queued`. Every delivery is a byte
    // and a run, or bytes, or a byte and a run and then bytes (a drain of
    // the buffer behind the held byte and its run), so this holds any.
    bool queuedLead = false;
    std::uint8_t leadByte = 0;
    std::uint8_t runByte = 0;
    std::uint64_t queuedRun = 0;
    std::size_t queuedBegin = 0;
    std::size_t queuedEnd = 0;
    std::uint8_t queued[kStreamBufferSize + kWriterSlack];
};

}  // namespace vemo::coding

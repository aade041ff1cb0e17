// The C interface over the codec. Built without exceptions or RTTI and
// allocating through the C library alone, so that a C program links the
// library with nothing but the C library. Parameters here take the code's
// own names (inputSize); the header spells them as C does (input_size).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "frame/frame_codec.h"
#include "frame/frame_parallel.h"
#include "frame/frame_push.h"
#include "lzp/lzp_codec.h"
#include "lzp/lzp_push.h"
#include "lzp/pipelined_encoder.h"
#include "lzp/reported_size.h"
#include "lzp/worker_pool.h"
#include "system/system_memory.h"
#include "vemo/vemo.h"

namespace vemo {

// The callback calls' reads and writes: every read asks for kStreamRead
// bytes, and every write hands out at most kStreamWrite. Small writes let
// a caller's output run beside the decoding of the rest of a block; a read
// of a fixed size needs no more memory than this.
constexpr std::size_t kStreamRead = std::size_t{64} << 10;
constexpr std::size_t kStreamWrite = std::size_t{256} << 10;

}  // namespace vemo

// What a push call may do on the context: set by the begin calls, ended by
// a push's final result and by any other call, which reuses the codec.
enum class PushState : unsigned char { kNone, kCompressing, kDecompressing };

struct vemo_context {
    vemo::lzp::Codec codec;
    PushState push = PushState::kNone;
    bool formatKnown = false;  // a decompression push has seen the first byte
    vemo::lzp::PushEncoder encoder;
    vemo::lzp::PushDecoder decoder;
    vemo_progress_fn progress = nullptr;
    void* progressOpaque = nullptr;
    // Null until a caller asks for threads; then the workers, kept across
    // calls.
    vemo::lzp::WorkerPool* pool = nullptr;
    // With the workers: the records the plain stream's parse hands to the
    // coder.
    vemo::lzp::ParseRing* ring = nullptr;
    vemo_format format = VEMO_FORMAT_RAW;
    // Set with the frame format: where the stream calls code a block.
    std::uint8_t* staging = nullptr;
    vemo::frame::FrameIndex frameIndex;
    // The push calls on frames: compressing them, or a decompression that
    // found a frame's first byte.
    bool pushFrames = false;
    vemo::frame::PushFrameEncoder frameEncoder;
    vemo::frame::PushFrameDecoder frameDecoder;
    // The callback calls run the push calls between these: what a read
    // stored, and what the next write hands out.
    std::uint8_t streamInput[vemo::kStreamRead];
    std::uint8_t streamOutput[vemo::kStreamWrite];
};

namespace vemo {
namespace {

static_assert(alignof(vemo_context) <= VEMO_CONTEXT_ALIGNMENT);

// A worker's slot holds a whole block on either side, with room for what a
// block's own header and the range coder's last bytes add to it.
constexpr size_t kWorkerBlockCapacity = lzp::kBlockSize + (size_t{64} << 10);
// The buffer call's plain stream: with workers, one of them parses while
// this thread codes.
vemo_result compressPlain(vemo_context* context) {
    return context->pool != nullptr
               ? lzp::compressPipelined(context->codec, *context->pool, *context->ring)
               : lzp::compress(context->codec);
}

// The workers and the ring of the plain stream's pipelined encoder go
// together: both or neither.
void dropThreads(vemo_context* context) {
    lzp::destroyPool(context->pool);
    context->pool = nullptr;
    lzp::destroyRing(context->ring);
    context->ring = nullptr;
}

// Ends any push under way. A plain compression push may have left its
// block's parse on a worker, which must stop before the codec or the
// workers serve anything else; a frame push, blocks with the workers,
// which finish unread.
void endPush(vemo_context* context) {
    if (context->pool != nullptr) {
        lzp::abandonParse(*context->pool, *context->ring, context->encoder);
        lzp::drain(*context->pool);
    }
    context->push = PushState::kNone;
}

// Either format, by its first byte: a frame's blocks go to the context's
// workers when it has some.
vemo_result decompressAny(vemo_context* context) {
    return context->pool != nullptr
               ? frame::decompress(context->codec, context->frameIndex, *context->pool)
               : frame::decompress(context->codec, context->frameIndex);
}

// The writer's count: after decoding, the bytes stored; after an encoding
// that ran out of room, the size it would have needed (a delivery that does
// not fit is counted but not stored), SIZE_MAX past a size_t.
vemo_result finishBuffer(lzp::Codec& codec, vemo_result result, size_t* outputSize) {
    if (outputSize != nullptr) {
        *outputSize = lzp::reportedSize(codec.writer.written());
    }
    return result;
}

ptrdiff_t readFile(void* opaque, void* buffer, size_t capacity) {
    FILE* file = static_cast<FILE*>(opaque);
    const size_t got = std::fread(buffer, 1, capacity, file);
    return got == 0 && std::ferror(file) != 0 ? -1 : static_cast<ptrdiff_t>(got);
}

int writeFile(void* opaque, const void* bytes, size_t size) {
    return std::fwrite(bytes, 1, size, static_cast<FILE*>(opaque)) == size ? 0 : -1;
}

// The flush comes after the last write; its failure is a write error, which
// only a read error outranks.
vemo_result flushFile(FILE* output, vemo_result result) {
    const bool flushed = std::fflush(output) == 0;
    return flushed || result == VEMO_READ_ERROR ? result : VEMO_WRITE_ERROR;
}

// A window's position lies within it, and its memory is given wherever it
// has bytes to read or room to write.
bool windowsValid(const vemo_in_buffer* in, const vemo_out_buffer* out) {
    return in != nullptr && out != nullptr && in->pos <= in->size && out->pos <= out->size &&
           (in->src != nullptr || in->pos == in->size) &&
           (out->dst != nullptr || out->pos == out->size);
}

// Stands in for a window without memory, which windowsValid lets through
// only with its pos at its size: an empty window at a real address, so
// that the coders never add an offset to a null pointer (nor hand one to
// memcpy). The caller's window, of which nothing could be taken, stays as
// it was.
struct EmptyWindows {
    unsigned char none = 0;
    vemo_in_buffer in{&none, 0, 0};
    vemo_out_buffer out{&none, 0, 0};

    EmptyWindows() = default;
    EmptyWindows(const EmptyWindows&) = delete;
    EmptyWindows& operator=(const EmptyWindows&) = delete;

    vemo_in_buffer* orEmpty(vemo_in_buffer* window) {
        return window->src != nullptr ? window : &in;
    }
    vemo_out_buffer* orEmpty(vemo_out_buffer* window) {
        return window->dst != nullptr ? window : &out;
    }
};

// Frames are staged in the memory that vemo_set_format gives a context set
// to frames; the push calls allocate nothing.
vemo_result beginFrameCompression(vemo_context* context) {
    if (context->staging == nullptr) {
        return VEMO_INVALID;
    }
    frame::beginPushFrames(context->frameIndex, context->staging, context->frameEncoder);
    if (context->pool != nullptr) {
        frame::useForEncoding(*context->pool);
    }
    context->pushFrames = true;
    context->push = PushState::kCompressing;
    return VEMO_OK;
}

// A decompression push whose stream does not begin with the plain stream's
// 0x00: a frame, or damage.
vemo_result decompressFrame(vemo_context* context, vemo_in_buffer* in, vemo_out_buffer* out) {
    if (!context->pushFrames) {
        if (static_cast<const unsigned char*>(in->src)[in->pos] != frame::kMagic[0]) {
            return VEMO_DAMAGED;
        }
        frame::beginPushFrameDecoding(context->frameIndex, context->frameDecoder);
        context->pushFrames = true;
    }
    return frame::pushFrameDecoding(context->codec, context->frameIndex, context->frameDecoder, *in,
                                    *out, context->pool);
}

// Where the next read may go straight: the block the plain stream
// gathers, or the slot that frames on workers gather; null while the
// encoder takes no input, and for frames on one thread.
std::uint8_t* readRoom(vemo_context* context, size_t* room) {
    *room = 0;
    if (!context->pushFrames) {
        return lzp::gatherRoom(context->codec, context->encoder, room);
    }
    if (context->pool == nullptr) {
        return nullptr;
    }
    return frame::gatherRoom(context->frameIndex, context->staging, context->frameEncoder,
                             *context->pool, room);
}

// The callback calls over the push calls, with or without workers: each
// read fills the context's streamInput, or goes straight into the block or
// slot being gathered, the pushes take it, and what they write into
// streamOutput goes to the write function whenever it is full and at the
// end.
struct StreamLayer {
    vemo_context* context;
    vemo_read_fn read;
    void* readOpaque;
    vemo_write_fn write;
    void* writeOpaque;
    vemo_in_buffer in{nullptr, 0, 0};
    vemo_out_buffer out{nullptr, 0, 0};
    std::uint64_t fetched = 0;   // bytes the read function stored
    std::uint64_t reported = 0;  // `fetched` at the last progress call
    std::uint64_t handedOut = 0;
    bool ended = false;  // the read function returned 0
    bool readFailed = false;
    bool writeFailed = false;

    StreamLayer(vemo_context* owner, vemo_read_fn readFunction, void* readData,
                vemo_write_fn writeFunction, void* writeData)
        : context(owner),
          read(readFunction),
          readOpaque(readData),
          write(writeFunction),
          writeOpaque(writeData) {
        endPush(context);
        in.src = context->streamInput;
        out = {context->streamOutput, kStreamWrite, 0};
    }

    bool inputUsed() const { return in.pos == in.size; }

    // Reads kStreamRead bytes at most into `destination`: how many came, or
    // 0 at the input's end and at a read error (readFailed). Neither calls
    // the read function again.
    size_t fetch(void* destination) {
        if (ended || readFailed) {
            return 0;
        }
        const ptrdiff_t got = read(readOpaque, destination, kStreamRead);
        if (got < 0 || static_cast<size_t>(got) > kStreamRead) {
            readFailed = true;
            return 0;
        }
        fetched += static_cast<std::uint64_t>(got);
        ended = got == 0;
        if (context->progress != nullptr && fetched != reported &&
            (ended || fetched - reported >= coding::kProgressStep)) {
            reported = fetched;
            context->progress(context->progressOpaque, fetched);
        }
        return static_cast<size_t>(got);
    }

    // The next piece of input, once the window is used up: false at the
    // input's end and at a read error.
    bool refill() {
        in.size = fetch(context->streamInput);
        in.pos = 0;
        return in.size != 0;
    }

    // Hands `size` bytes to the write function in one call; false once a
    // write was refused, after which nothing more is written.
    bool give(const std::uint8_t* bytes, size_t size) {
        if (!writeFailed && size != 0) {
            handedOut += size;
            writeFailed = write(writeOpaque, bytes, size) != 0;
        }
        return !writeFailed;
    }

    bool drain() {
        const size_t size = out.pos;
        out.pos = 0;
        return give(context->streamOutput, size);
    }

    // The next input for a compression push, once the window is used up.
    // Reads go straight into the block being gathered while a whole read
    // fits there, sparing the push a copy; the rest through the window.
    // While the encoder takes no input nothing is read: the push is called
    // with the window empty until it gathers again.
    void fetchInput() {
        const bool oneThreadFrames = context->pushFrames && context->pool == nullptr;
        if (oneThreadFrames || ended || readFailed) {
            refill();
            return;
        }
        size_t room = 0;
        std::uint8_t* const into = readRoom(context, &room);
        if (room >= kStreamRead) {
            const size_t got = fetch(into);
            if (context->pushFrames) {
                frame::gathered(context->frameEncoder, got);
            } else {
                lzp::gathered(context->encoder, got);
            }
        } else if (into != nullptr) {
            refill();
        }
    }

    // The next input for a decoding push, once the window is used up. A
    // frame's payload on the workers is read straight into the slot that
    // gathers it while more than a whole read is left of it; the rest, and
    // everything else, through the window.
    bool refillDecoding() {
        if (context->pushFrames && context->pool != nullptr) {
            frame::PushFrameDecoder& frames = context->frameDecoder;
            size_t room = 0;
            std::uint8_t* into = frame::gatherRoom(frames, *context->pool, &room);
            while (room > kStreamRead) {
                const size_t got = fetch(into);
                if (got == 0) {
                    break;
                }
                frame::gathered(frames, got);
                into = frame::gatherRoom(frames, *context->pool, &room);
            }
        }
        return refill();
    }

    // Adds `size` bytes to streamOutput, draining it whenever it fills, so
    // that every write but the last is of kStreamWrite bytes whoever
    // produced them.
    bool put(const std::uint8_t* bytes, size_t size) {
        while (size != 0) {
            if (out.pos == out.size && !drain()) {
                return false;
            }
            const size_t room = out.size - out.pos;
            const size_t now = size < room ? size : room;
            std::memcpy(context->streamOutput + out.pos, bytes, now);
            out.pos += now;
            bytes += now;
            size -= now;
        }
        return !writeFailed;
    }

    // What is still in streamOutput goes out; a failure to write it is the
    // result unless the input failed first.
    vemo_result finish(vemo_result result, vemo_totals* totals) {
        if (!writeFailed && !drain() && result != VEMO_READ_ERROR) {
            result = VEMO_WRITE_ERROR;
        }
        context->push = PushState::kNone;
        if (totals != nullptr) {
            totals->bytes_in = fetched - (in.size - in.pos);
            totals->bytes_out = handedOut;
        }
        return result;
    }
};

// A read error ends the input: what came before it is coded and written,
// as a stream of its own, and the result is the read error.
vemo_result compressThrough(StreamLayer& layer) {
    vemo_context* context = layer.context;
    const vemo_result begun = vemo_compress_begin(context, context->format);
    if (begun != VEMO_OK) {
        return begun;
    }
    for (;;) {
        if (layer.inputUsed()) {
            layer.fetchInput();
        }
        // Nothing is handed in after the finish: the window is used up.
        const bool over = layer.ended || layer.readFailed;
        const vemo_result result =
            vemo_compress_push(context, &layer.in, &layer.out, over ? VEMO_FINISH : VEMO_CONTINUE);
        if ((result != VEMO_PENDING || layer.out.pos == layer.out.size) && !layer.drain()) {
            return layer.readFailed ? VEMO_READ_ERROR : VEMO_WRITE_ERROR;
        }
        if (result != VEMO_PENDING) {
            return result == VEMO_OK && layer.readFailed ? VEMO_READ_ERROR : result;
        }
    }
}

// The plain stream's decoder at a stop: how the stream calls end it.
// Damage leaves undelivered the part of the block decoded before it,
// which the other calls write out: so does this. A stream whose input
// ended after its end mark but before the last bytes of the coder's flush,
// which no symbol depends on, is whole, as the buffer call takes it.
vemo_result endPlain(StreamLayer& layer, vemo_result result) {
    const lzp::PushDecoder& decoder = layer.context->decoder;
    if (result == VEMO_DAMAGED) {
        const bool written = layer.put(layer.context->codec.block + decoder.delivered,
                                       decoder.p - decoder.delivered);
        return written ? VEMO_DAMAGED : VEMO_WRITE_ERROR;
    }
    return decoder.step == lzp::DecodeStep::kEnded && decoder.delivered == decoder.p ? VEMO_OK
                                                                                     : VEMO_DAMAGED;
}

// Decodes the stream that begins at the window to its end: VEMO_OK with
// the window right after its last byte, and streamOutput drained. A plain
// stream's data goes out through streamOutput; a frame's blocks, held in
// the context until their check matched, go out whole and straight from
// there (the push is given no room for them).
vemo_result decodeThrough(StreamLayer& layer) {
    vemo_context* context = layer.context;
    const bool plain = static_cast<const std::uint8_t*>(layer.in.src)[layer.in.pos] == 0;
    vemo_out_buffer noRoom{context->streamOutput, 0, 0};
    vemo_out_buffer* out = plain ? &layer.out : &noRoom;
    frame::PushFrameDecoder& frames = context->frameDecoder;
    vemo_decompress_begin(context);
    for (;;) {
        const vemo_result result = vemo_decompress_push(context, &layer.in, out);
        if (result == VEMO_OK) {
            return layer.drain() ? VEMO_OK : VEMO_WRITE_ERROR;
        }
        if (result != VEMO_PENDING) {
            return result == VEMO_DAMAGED && plain ? endPlain(layer, result) : result;
        }
        // A push stops for room or for input.
        if (plain && layer.out.pos == layer.out.size) {
            if (!layer.drain()) {
                return VEMO_WRITE_ERROR;
            }
        } else if (!plain && frames.step == frame::FrameStep::kDeliver) {
            if (!layer.give(context->codec.block + frames.delivered,
                            frames.length - frames.delivered)) {
                return VEMO_WRITE_ERROR;
            }
            frames.delivered = frames.length;
        } else if (!plain && frames.giving != nullptr) {
            // With workers, a checked block goes out from its slot.
            const lzp::PoolSlot& slot = *frames.giving;
            if (!layer.give(slot.bytes + frames.delivered, slot.outputSize - frames.delivered)) {
                return VEMO_WRITE_ERROR;
            }
            frames.delivered = static_cast<std::uint32_t>(slot.outputSize);
        } else if (!layer.refillDecoding()) {
            // The blocks still with the workers were read before the input
            // stopped: pushes without input hand them out first, as one
            // thread would have.
            if (!plain && context->pool != nullptr && lzp::inFlight(*context->pool)) {
                continue;
            }
            if (layer.readFailed) {
                return VEMO_READ_ERROR;
            }
            // Cut short: a frame cannot be missing anything.
            return plain ? endPlain(layer, VEMO_PENDING) : VEMO_DAMAGED;
        }
    }
}

// One stream to the input's end (`concatenated`: any number back to back,
// of either format). Without it, frames back to back count as one stream,
// and after a plain stream the input must end.
vemo_result decompressThrough(StreamLayer& layer, bool concatenated) {
    bool framesOnly = false;
    for (bool first = true;; first = false) {
        if (layer.inputUsed() && !layer.refill()) {
            if (layer.readFailed) {
                return VEMO_READ_ERROR;
            }
            return first ? VEMO_DAMAGED : VEMO_OK;  // an empty input holds no stream
        }
        if (!first && !concatenated &&
            (!framesOnly ||
             static_cast<const std::uint8_t*>(layer.in.src)[layer.in.pos] != frame::kMagic[0])) {
            return VEMO_DAMAGED;
        }
        const vemo_result result = decodeThrough(layer);
        if (result != VEMO_OK) {
            return result;
        }
        framesOnly = layer.context->pushFrames;
    }
}

}  // namespace
}  // namespace vemo

using vemo::lzp::Codec;

unsigned vemo_version_number(void) noexcept { return VEMO_VERSION_NUMBER; }

const char* vemo_version_string(void) noexcept { return VEMO_VERSION_STRING; }

const char* vemo_result_message(vemo_result result) noexcept {
    switch (result) {
        case VEMO_OK: return "ok";
        case VEMO_DAMAGED: return "compressed data is corrupt or truncated";
        case VEMO_READ_ERROR: return "read error";
        case VEMO_WRITE_ERROR: return "write error";
        case VEMO_OUTPUT_FULL: return "output buffer too small";
        case VEMO_PENDING: return "more input or output room needed";
        case VEMO_INVALID: return "call not allowed in the context's state";
    }
    return "unknown result";
}

size_t vemo_context_size(void) noexcept { return sizeof(vemo_context); }

vemo_context* vemo_init_context(void* memory, size_t size) noexcept {
    if (memory == nullptr || size < sizeof(vemo_context) ||
        reinterpret_cast<uintptr_t>(memory) % VEMO_CONTEXT_ALIGNMENT != 0) {
        return nullptr;
    }
    return new (memory) vemo_context;
}

vemo_context* vemo_create_context(void) noexcept {
    void* memory = vemo::system::allocateLarge(sizeof(vemo_context));
    if (memory == nullptr) {
        return nullptr;
    }
    return vemo_init_context(memory, sizeof(vemo_context));
}

void vemo_destroy_context(vemo_context* context) noexcept {
    if (context != nullptr) {
        vemo_set_format(context, VEMO_FORMAT_RAW);
        vemo::endPush(context);
        vemo::dropThreads(context);
        context->~vemo_context();
        vemo::system::freeLarge(context);
    }
}

uint64_t vemo_compress_bound(uint64_t inputSize) noexcept {
    // A round limit a little below the size where 4.13 * n + 8 would
    // leave 64 bits.
    if (inputSize > UINT64_MAX / 5) {
        return UINT64_MAX;
    }
    const uint64_t n = inputSize;
    return 4 * n + n / 256 * 33 + (n % 256 * 33 + 255) / 256 + 8;
}

vemo_result vemo_compress_buffer(vemo_context* context, const void* input, size_t inputSize,
                                 void* output, size_t capacity, size_t* outputSize) noexcept {
    vemo::endPush(context);
    Codec& codec = context->codec;
    if (context->format == VEMO_FORMAT_FRAME) {
        std::uint64_t written = 0;
        const auto* from = static_cast<const std::uint8_t*>(input);
        auto* to = static_cast<std::uint8_t*>(output);
        const vemo_result result =
            context->pool != nullptr
                ? vemo::frame::compressBuffer(context->frameIndex, from, inputSize, to, capacity,
                                              &written, *context->pool)
                : vemo::frame::compressBuffer(codec, context->frameIndex, from, inputSize, to,
                                              capacity, &written);
        if (outputSize != nullptr) {
            *outputSize = vemo::lzp::reportedSize(written);
        }
        return result;
    }
    codec.reader.openMemory(input, inputSize);
    codec.writer.openMemory(output, capacity);
    return vemo::finishBuffer(codec, vemo::compressPlain(context), outputSize);
}

vemo_result vemo_decompress_buffer(vemo_context* context, const void* input, size_t inputSize,
                                   void* output, size_t capacity, size_t* outputSize) noexcept {
    vemo::endPush(context);
    Codec& codec = context->codec;
    codec.reader.openMemory(input, inputSize);
    codec.writer.openMemory(output, capacity);
    return vemo::finishBuffer(codec, vemo::decompressAny(context), outputSize);
}

vemo_result vemo_compress_stream(vemo_context* context, vemo_read_fn read, void* readOpaque,
                                 vemo_write_fn write, void* writeOpaque,
                                 vemo_totals* totals) noexcept {
    vemo::StreamLayer layer(context, read, readOpaque, write, writeOpaque);
    return layer.finish(vemo::compressThrough(layer), totals);
}

vemo_result vemo_decompress_stream(vemo_context* context, vemo_read_fn read, void* readOpaque,
                                   vemo_write_fn write, void* writeOpaque,
                                   vemo_totals* totals) noexcept {
    vemo::StreamLayer layer(context, read, readOpaque, write, writeOpaque);
    return layer.finish(vemo::decompressThrough(layer, false), totals);
}

vemo_result vemo_decompress_concatenated(vemo_context* context, vemo_read_fn read, void* readOpaque,
                                         vemo_write_fn write, void* writeOpaque,
                                         vemo_totals* totals) noexcept {
    vemo::StreamLayer layer(context, read, readOpaque, write, writeOpaque);
    return layer.finish(vemo::decompressThrough(layer, true), totals);
}

vemo_result vemo_compress_file(vemo_context* context, FILE* input, FILE* output,
                               vemo_totals* totals) noexcept {
    return vemo::flushFile(output, vemo_compress_stream(context, vemo::readFile, input,
                                                        vemo::writeFile, output, totals));
}

vemo_result vemo_decompress_file(vemo_context* context, FILE* input, FILE* output,
                                 vemo_totals* totals) noexcept {
    return vemo::flushFile(output, vemo_decompress_stream(context, vemo::readFile, input,
                                                          vemo::writeFile, output, totals));
}

vemo_result vemo_decompress_concatenated_file(vemo_context* context, FILE* input, FILE* output,
                                              vemo_totals* totals) noexcept {
    return vemo::flushFile(output, vemo_decompress_concatenated(context, vemo::readFile, input,
                                                                vemo::writeFile, output, totals));
}

void vemo_set_progress(vemo_context* context, vemo_progress_fn progress, void* opaque) noexcept {
    context->progress = progress;
    context->progressOpaque = opaque;
}

vemo_result vemo_compress_begin(vemo_context* context, vemo_format format) noexcept {
    vemo::endPush(context);
    if (format == VEMO_FORMAT_FRAME) {
        return vemo::beginFrameCompression(context);
    }
    if (format != VEMO_FORMAT_RAW) {
        return VEMO_INVALID;
    }
    context->pushFrames = false;
    vemo::lzp::beginCompression(context->codec, context->encoder);
    context->push = PushState::kCompressing;
    return VEMO_OK;
}

vemo_result vemo_compress_push(vemo_context* context, vemo_in_buffer* in, vemo_out_buffer* out,
                               vemo_end end) noexcept {
    if (context->push != PushState::kCompressing || !vemo::windowsValid(in, out)) {
        return VEMO_INVALID;
    }
    vemo::EmptyWindows empty;
    in = empty.orEmpty(in);
    out = empty.orEmpty(out);
    if (context->pushFrames) {
        const vemo_result result =
            context->pool != nullptr
                ? vemo::frame::pushFrames(context->frameIndex, context->staging,
                                          context->frameEncoder, *context->pool, *in, *out, end)
                : vemo::frame::pushFrames(context->codec, context->frameIndex, context->staging,
                                          context->frameEncoder, *in, *out, end);
        if (result != VEMO_PENDING && result != VEMO_INVALID) {
            context->push = PushState::kNone;
        }
        return result;
    }
    vemo::lzp::PushEncoder& encoder = context->encoder;
    // The plain stream cannot end a block early: a flush would change its
    // bytes. Once the input is finished, the caller only hands in what it
    // had not yet been able to give, and only while full blocks are coded.
    const bool moreInput = in->pos != in->size;
    if ((end != VEMO_CONTINUE && end != VEMO_FINISH) || (encoder.finishing && end != VEMO_FINISH) ||
        (encoder.finishing && moreInput && encoder.step != vemo::lzp::EncodeStep::kGather &&
         encoder.filled != vemo::lzp::kBlockSize)) {
        return VEMO_INVALID;
    }
    const vemo_result result = vemo::lzp::pushCompression(
        context->codec, encoder, *in, *out, end == VEMO_FINISH, context->pool, context->ring);
    if (result != VEMO_PENDING) {
        context->push = PushState::kNone;
    }
    return result;
}

vemo_result vemo_decompress_begin(vemo_context* context) noexcept {
    vemo::endPush(context);
    if (context->pool != nullptr) {
        vemo::frame::useForDecoding(*context->pool);
    }
    vemo::lzp::beginDecompression(context->codec, context->decoder);
    context->push = PushState::kDecompressing;
    context->formatKnown = false;
    context->pushFrames = false;
    return VEMO_OK;
}

vemo_result vemo_decompress_push(vemo_context* context, vemo_in_buffer* in,
                                 vemo_out_buffer* out) noexcept {
    if (context->push != PushState::kDecompressing || !vemo::windowsValid(in, out)) {
        return VEMO_INVALID;
    }
    vemo::EmptyWindows empty;
    in = empty.orEmpty(in);
    out = empty.orEmpty(out);
    vemo_result result = VEMO_PENDING;
    if (context->pushFrames) {
        result = vemo::decompressFrame(context, in, out);
    } else if (!context->formatKnown && in->pos != in->size) {
        // The plain stream begins with 0x00; any other first byte is the
        // framed format's or no stream at all.
        context->formatKnown = static_cast<const unsigned char*>(in->src)[in->pos] == 0;
        if (!context->formatKnown) {
            result = vemo::decompressFrame(context, in, out);
        }
    }
    if (context->formatKnown) {
        result = vemo::lzp::pushDecompression(context->codec, context->decoder, *in, *out);
    }
    if (result != VEMO_PENDING) {
        context->push = PushState::kNone;
    }
    return result;
}

int vemo_set_threads(vemo_context* context, unsigned threads) noexcept {
    const unsigned workers = threads <= 1                 ? 0
                             : threads < VEMO_MAX_THREADS ? threads
                                                          : VEMO_MAX_THREADS;
    if (workers == vemo_threads(context)) {
        return 0;
    }
    vemo::endPush(context);
    vemo::dropThreads(context);
    if (workers == 0) {
        return 0;
    }
    context->ring = vemo::lzp::createRing();
    if (context->ring == nullptr) {
        return -1;
    }
    context->pool =
        vemo::lzp::createPool(workers, vemo::kWorkerBlockCapacity, vemo::kWorkerBlockCapacity);
    if (context->pool == nullptr) {
        vemo::dropThreads(context);
        return -1;
    }
    return 0;
}

unsigned vemo_threads(const vemo_context* context) noexcept {
    return context->pool != nullptr ? vemo::lzp::poolThreads(*context->pool) : 0;
}

size_t vemo_thread_size(void) noexcept {
    return vemo::lzp::poolMemoryPerThread(vemo::kWorkerBlockCapacity, vemo::kWorkerBlockCapacity);
}

int vemo_set_format(vemo_context* context, vemo_format format) noexcept {
    if (format == VEMO_FORMAT_FRAME && context->staging == nullptr) {
        void* staging = vemo::system::allocateLarge(vemo::frame::stagingSize());
        if (staging == nullptr) {
            return -1;
        }
        context->staging = static_cast<std::uint8_t*>(staging);
    } else if (format == VEMO_FORMAT_RAW && context->staging != nullptr) {
        // A frame push under way codes into the staging memory: it ends.
        if (context->pushFrames && context->push == PushState::kCompressing) {
            context->push = PushState::kNone;
        }
        vemo::system::freeLarge(context->staging);
        context->staging = nullptr;
    } else if (format != VEMO_FORMAT_RAW && format != VEMO_FORMAT_FRAME) {
        return -1;
    }
    context->format = format;
    return 0;
}

vemo_format vemo_get_format(const vemo_context* context) noexcept { return context->format; }

size_t vemo_frame_staging_size(void) noexcept { return vemo::frame::stagingSize(); }

uint64_t vemo_frame_bound(uint64_t inputSize) noexcept {
    return vemo::frame::frameBound(inputSize);
}

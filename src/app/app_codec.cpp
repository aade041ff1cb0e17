#include "app/app_codec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/platform.h"
#include "app/progress.h"

namespace vemo::app {
namespace {

// Holes are made of whole blocks of this size, at offsets that are its
// multiples: the block of most file systems, so that every block skipped is
// one not allocated.
constexpr std::uint64_t kHoleBlock = 4096;

// A stream handed to the library, with the errno of its first failure.
struct Side {
    std::FILE* file = nullptr;  // null on the output side drops the data
    int error = 0;
    bool sparse = false;        // zero blocks are skipped over (CodecExtras::sparseOutput)
    std::uint64_t offset = 0;   // of a sparse output: bytes given so far
    std::uint64_t skipped = 0;  // and of those the zeros at the end, not yet sought over
};

// Through memcmp, which the C library runs in vector steps: a loop that may
// leave early is not vectorised, and this runs over every restored byte.
bool allZero(const unsigned char* bytes, std::size_t size) {
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// Writes `size` bytes to a sparse output: every whole aligned block of zeros
// is left unwritten, and the seek over a run of them waits until data
// follows (or the end, in finishSparse).
bool writeSparse(Side& side, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const std::uint64_t intoBlock = side.offset % kHoleBlock;
        const std::size_t span =
            static_cast<std::size_t>(std::min<std::uint64_t>(kHoleBlock - intoBlock, size));
        if (intoBlock == 0 && span == kHoleBlock && allZero(bytes, span)) {
            side.skipped += span;
        } else {
            if (side.skipped > 0) {
                if (!skipOutput(side.file, side.skipped)) {
                    return false;
                }
                side.skipped = 0;
            }
            if (std::fwrite(bytes, 1, span, side.file) != span) {
                return false;
            }
        }
        side.offset += span;
        bytes += span;
        size -= span;
    }
    return true;
}

// Ends a sparse output: zeros left at its end are a hole up to its size.
bool finishSparse(Side& side) {
    if (side.skipped == 0) {
        return true;
    }
    errno = 0;
    return std::fflush(side.file) == 0 && setOutputSize(side.file, side.offset);
}

extern "C" ptrdiff_t readSide(void* opaque, void* buffer, size_t capacity) {
    auto& side = *static_cast<Side*>(opaque);
    // fread may have met the end while giving a short count; reading again
    // would make a terminal wait for a second ^D.
    if (std::feof(side.file) != 0) {
        return 0;
    }
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, capacity, side.file);
    if (got == 0 && std::ferror(side.file) != 0) {
        side.error = errno != 0 ? errno : EIO;
        return -1;
    }
    return static_cast<ptrdiff_t>(got);
}

extern "C" int writeSide(void* opaque, const void* bytes, size_t size) {
    auto& side = *static_cast<Side*>(opaque);
    errno = 0;
    if (side.sparse) {
        if (!writeSparse(side, static_cast<const unsigned char*>(bytes), size)) {
            side.error = errno != 0 ? errno : EIO;
            return -1;
        }
        return 0;
    }
    if (side.file != nullptr && std::fwrite(bytes, 1, size, side.file) != size) {
        side.error = errno != 0 ? errno : EIO;
        return -1;
    }
    return 0;
}

// The library's write function, counted: restoring, it hands out a frame's
// block whole in one call.
struct CountedWrite {
    vemo_write_fn write;
    void* opaque;
    std::uint64_t calls = 0;
};

extern "C" int writeCounted(void* opaque, const void* bytes, size_t size) {
    auto& counted = *static_cast<CountedWrite*>(opaque);
    ++counted.calls;
    return counted.write(counted.opaque, bytes, size);
}

// Bytes between the codec, on the main thread, and a helper thread that
// reads the input ahead of it or writes the output behind it, so that the
// system's work on the file (most of it the page cache's) overlaps the
// coding. The library calls the read and write functions on its own
// thread, with buffers that are its own only during the call, so the bytes
// pass through pieces of these: the decoder writes a frame's blocks whole,
// up to 16 MiB, and a plain stream's data 256 KiB at a time, of which the
// last kPieces pieces are still being written while decoding goes on; the
// encoder reads 64 KiB at a time, from pieces read during the coding of
// the block before.
constexpr std::size_t kPieceSize = std::size_t{1} << 20;
constexpr std::size_t kPieces = 4;

// For every run of the process, made on first use; a run touches its pages
// only as far as it fills them. Null when the memory cannot be had: runs
// then keep to the main thread. In the context's kind of memory: on huge
// pages its 4 MiB are two faults instead of a thousand, which a decode of
// 10 MB paid as some 3 ms of the helper's time on two processors, and the
// encoder's gathering of a 16 MB block some 2 ms of its 5.
unsigned char* pieceStorage() {
    static unsigned char* const storage =
        static_cast<unsigned char*>(allocateCodecMemory(kPieces * kPieceSize));
    return storage;
}

// The shared context, in memory of the programs' own so that its pages can
// be faulted in on a helper (faultInMemory).
struct ContextMemory {
    void* memory;
    vemo_context* context;
};

const ContextMemory& contextMemory() {
    static const ContextMemory made = [] {
        void* const memory = allocateCodecMemory(vemo_context_size());
        return ContextMemory{memory, vemo_init_context(memory, vemo_context_size())};
    }();
    return made;
}

// One stream's pieces, in order: those handed over, from `first` on, and
// after them the one being filled (writing) or the free ones (reading).
struct Relay {
    Side& side;  // what the helper reads or writes, its failure included
    unsigned char* storage = pieceStorage();
    HelperThread* helper = nullptr;
    bool direct = false;  // no helper: the main thread reads or writes itself
    // Changed under the helper's lock.
    std::size_t lengths[kPieces] = {};
    std::size_t first = 0;
    std::size_t queued = 0;
    bool closing = false;  // by the main thread: write out what is queued, or stop reading, and end
    bool ended = false;    // by the helper: the input ended or failed, or a write failed
    bool failed = false;   // a read or write of the helper failed, with side.error
    // The main thread's own: the piece being filled and the bytes in it
    // (writing), or the bytes of piece `first` already taken (reading).
    std::size_t current = 0;
    std::size_t used = 0;
    // Reading a regular file: its size, and a second helper that faults in
    // the pages of the context that the input will fill (faultInAhead).
    std::uint64_t inputSize = 0;
    HelperThread* faulting = nullptr;
    unsigned char* faultFrom = nullptr;
    unsigned char* faultTo = nullptr;
    // The main thread's: where its copies into the context have reached.
    std::atomic<const unsigned char*> reached{nullptr};

    unsigned char* piece(std::size_t index) const { return storage + index * kPieceSize; }
};

// The helper of a relayed output: writes each piece as it comes, until the
// main thread closes the relay or a write fails.
void writePieces(HelperThread& helper, void* opaque) noexcept {
    auto& relay = *static_cast<Relay*>(opaque);
    lockHelper(helper);
    for (;;) {
        while (relay.queued == 0 && !relay.closing) {
            waitHelper(helper);
        }
        if (relay.queued == 0) {
            break;
        }
        const std::size_t index = relay.first;
        const std::size_t length = relay.lengths[index];
        unlockHelper(helper);
        const bool written = writeSide(&relay.side, relay.piece(index), length) == 0;
        lockHelper(helper);
        if (!written) {
            relay.failed = true;
            break;
        }
        relay.first = (index + 1) % kPieces;
        --relay.queued;
        wakeHelpers(helper);
    }
    relay.ended = true;
    wakeHelpers(helper);
    unlockHelper(helper);
}

// Hands the full piece to the helper, starting it for the first, and waits
// for a free one. False once a write has failed.
bool handOver(Relay& relay) {
    if (relay.helper == nullptr) {
        relay.helper = startHelper(writePieces, &relay);
        if (relay.helper == nullptr) {
            // No thread to be had: this piece and everything after it are
            // written here.
            relay.direct = true;
            const bool written =
                writeSide(&relay.side, relay.piece(relay.current), relay.used) == 0;
            relay.used = 0;
            return written;
        }
    }
    HelperThread& helper = *relay.helper;
    lockHelper(helper);
    if (!relay.failed) {
        relay.lengths[relay.current] = relay.used;
        ++relay.queued;
        wakeHelpers(helper);
        while (relay.queued == kPieces && !relay.failed) {
            waitHelper(helper);
        }
    }
    const bool failed = relay.failed;
    relay.current = (relay.first + relay.queued) % kPieces;
    unlockHelper(helper);
    relay.used = 0;
    return !failed;
}

extern "C" int writeRelayed(void* opaque, const void* bytes, size_t size) {
    auto& relay = *static_cast<Relay*>(opaque);
    const auto* from = static_cast<const unsigned char*>(bytes);
    while (size > 0 && !relay.direct) {
        if (relay.used == kPieceSize) {
            if (!handOver(relay)) {
                return -1;
            }
            continue;  // handOver may have left the rest to this thread
        }
        const std::size_t span = std::min(size, kPieceSize - relay.used);
        std::memcpy(relay.piece(relay.current) + relay.used, from, span);
        relay.used += span;
        from += span;
        size -= span;
    }
    return size > 0 ? writeSide(&relay.side, from, size) : 0;
}

// Writes out what the relay still holds and ends its helper. False when a
// write failed, here or in the helper (side.error says why).
bool finishWriting(Relay& relay) {
    if (relay.helper == nullptr) {
        // An output of one piece or less, or one written here all along.
        return relay.used == 0 ||
               writeSide(&relay.side, relay.piece(relay.current), relay.used) == 0;
    }
    HelperThread& helper = *relay.helper;
    lockHelper(helper);
    if (relay.used > 0 && !relay.failed) {
        relay.lengths[relay.current] = relay.used;
        ++relay.queued;
    }
    relay.closing = true;
    wakeHelpers(helper);
    unlockHelper(helper);
    joinHelper(relay.helper);
    relay.helper = nullptr;
    relay.used = 0;
    return !relay.failed;
}

// The helper of a relayed input: reads into each free piece, until the
// input ends or fails or the main thread closes the relay.
void readPieces(HelperThread& helper, void* opaque) noexcept {
    auto& relay = *static_cast<Relay*>(opaque);
    std::FILE* const file = relay.side.file;
    lockHelper(helper);
    while (!relay.closing) {
        if (relay.queued == kPieces) {
            waitHelper(helper);
            continue;
        }
        const std::size_t index = (relay.first + relay.queued) % kPieces;
        unlockHelper(helper);
        errno = 0;
        const std::size_t got = std::fread(relay.piece(index), 1, kPieceSize, file);
        const int error =
            got < kPieceSize && std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
        lockHelper(helper);
        if (got > 0) {
            relay.lengths[index] = got;
            ++relay.queued;
        }
        if (got < kPieceSize) {
            relay.side.error = error;
            relay.failed = error != 0;
            break;
        }
        wakeHelpers(helper);
    }
    relay.ended = true;
    wakeHelpers(helper);
    unlockHelper(helper);
}

// Faults in the pages from faultTo back to faultFrom, 2 MiB (a huge page) at
// a time, until it meets the main thread's copies, which fault in the pages
// from faultFrom on: the two CPUs share the system's clearing of fresh
// pages, which on a virtual machine took most of the gathering of a block.
// Then the pages of the context before faultFrom, which the parse of the
// block clears once it is gathered (the predictor's tables). Only pages are
// asked for; what they hold stays as it is.
void faultInAhead(HelperThread& /*helper*/, void* opaque) noexcept {
    auto& relay = *static_cast<Relay*>(opaque);
    constexpr std::uintptr_t kStep = std::uintptr_t{2} << 20;
    const auto from = reinterpret_cast<std::uintptr_t>(relay.faultFrom);
    auto end = reinterpret_cast<std::uintptr_t>(relay.faultTo);
    while (end > from) {
        const std::uintptr_t start = std::max(from, (end - 1) & ~(kStep - 1));
        unsigned char* const first = relay.faultFrom + (start - from);
        if (first < relay.reached.load(std::memory_order_relaxed)) {
            break;
        }
        faultInMemory(first, end - start);
        end = start;
    }
    auto* const memory = static_cast<unsigned char*>(contextMemory().memory);
    faultInMemory(memory, static_cast<std::size_t>(relay.faultFrom - memory));
}

// Starts faultInAhead for an input read into the context from `from` on,
// once a run: later runs find the pages in place.
void startFaultingAhead(Relay& relay, unsigned char* from) {
    static bool started = false;
    auto* const memory = static_cast<unsigned char*>(contextMemory().memory);
    unsigned char* const memoryEnd = memory + vemo_context_size();
    if (started || from < memory || from >= memoryEnd) {
        return;
    }
    started = true;
    const auto left = static_cast<std::uint64_t>(memoryEnd - from);
    relay.faultFrom = from;
    relay.faultTo = from + static_cast<std::size_t>(std::min(relay.inputSize, left));
    relay.reached.store(from, std::memory_order_relaxed);
    relay.faulting = startHelper(faultInAhead, &relay);
}

extern "C" ptrdiff_t readRelayed(void* opaque, void* buffer, size_t capacity) {
    auto& relay = *static_cast<Relay*>(opaque);
    if (relay.helper == nullptr) {
        if (relay.direct) {
            return readSide(&relay.side, buffer, capacity);
        }
        // The first piece is read here: an input that fits in it needs no
        // thread, and one that ends or fails in it none either.
        relay.direct = true;
        const std::size_t asked = std::min(capacity, kPieceSize);
        const ptrdiff_t got = readSide(&relay.side, buffer, asked);
        if (got == static_cast<ptrdiff_t>(asked) && std::feof(relay.side.file) == 0) {
            relay.helper = startHelper(readPieces, &relay);
            relay.direct = relay.helper == nullptr;
            if (relay.helper != nullptr) {
                startFaultingAhead(relay, static_cast<unsigned char*>(buffer) + got);
            }
        }
        return got;
    }
    HelperThread& helper = *relay.helper;
    lockHelper(helper);
    while (relay.queued == 0 && !relay.ended) {
        waitHelper(helper);
    }
    const std::size_t ready = relay.queued;
    const std::size_t first = relay.first;
    const bool failed = relay.failed;
    unlockHelper(helper);
    if (ready == 0) {
        return failed ? -1 : 0;
    }
    // The pieces handed over are the main thread's until it gives them back.
    auto* to = static_cast<unsigned char*>(buffer);
    std::size_t copied = 0;
    std::size_t emptied = 0;
    while (emptied < ready && copied < capacity) {
        const std::size_t index = (first + emptied) % kPieces;
        const std::size_t length = relay.lengths[index];
        const std::size_t span = std::min(length - relay.used, capacity - copied);
        std::memcpy(to + copied, relay.piece(index) + relay.used, span);
        copied += span;
        relay.used += span;
        if (relay.used < length) {
            break;
        }
        relay.used = 0;
        ++emptied;
    }
    relay.reached.store(to + copied, std::memory_order_relaxed);
    if (emptied > 0) {
        lockHelper(helper);
        relay.first = (first + emptied) % kPieces;
        relay.queued -= emptied;
        wakeHelpers(helper);
        unlockHelper(helper);
    }
    return static_cast<ptrdiff_t>(copied);
}

// Ends the helper of a relayed input, which may have read ahead of the
// codec.
void finishReading(Relay& relay) {
    if (relay.faulting != nullptr) {
        joinHelper(relay.faulting);
        relay.faulting = nullptr;
    }
    if (relay.helper == nullptr) {
        return;
    }
    lockHelper(*relay.helper);
    relay.closing = true;
    wakeHelpers(*relay.helper);
    unlockHelper(*relay.helper);
    joinHelper(relay.helper);
    relay.helper = nullptr;
}

// True when runs may use a helper thread: there is a second processor to run
// it and memory for the pieces.
bool helpersPay() {
    static const bool pay = usableProcessors() > 1 && pieceStorage() != nullptr;
    return pay;
}

vemo_context* sharedContext() { return contextMemory().context; }

// A plain stream's decoder touches its whole context from a compressed
// input of about this size on (the tables at once, the block as it fills),
// and the pieces once it writes; below it, faulting in what a run never
// touches would cost the helper more than it saves the codec.
constexpr std::uint64_t kFaultInFrom = std::uint64_t{1} << 20;

void faultInCodec(HelperThread& /*helper*/, void* /*argument*/) noexcept {
    faultInMemory(contextMemory().memory, vemo_context_size());
    faultInMemory(pieceStorage(), kPieces * kPieceSize);
}

// Starts a helper that faults in the context and the pieces for a run that
// will touch them, once a process: later runs find them in place.
HelperThread* startFaultingIn(std::FILE* input) {
    static bool started = false;
    std::uint64_t size = 0;
    if (started || !helpersPay() || !regularFileSize(input, size) || size < kFaultInFrom) {
        return nullptr;
    }
    started = true;
    return startHelper(faultInCodec, nullptr);
}

}  // namespace

const char* libraryVersion() { return vemo_version_string(); }

bool codecReady() { return sharedContext() != nullptr; }

namespace {

// What the shared context was last set to: whether compressing runs write
// frames, and on how many workers.
bool framesWritten = false;
unsigned workersSet = 0;

}  // namespace

bool codecThreads(unsigned threads) {
    const bool set = vemo_set_threads(sharedContext(), threads) == 0;
    workersSet = set ? threads : 0;
    return set;
}

bool codecWritePlain(bool plain) {
    const bool set =
        vemo_set_format(sharedContext(), plain ? VEMO_FORMAT_RAW : VEMO_FORMAT_FRAME) == 0;
    if (set) {
        framesWritten = !plain;
    }
    return set;
}

CodecRun runCodec(CodecCall call, std::FILE* input, std::FILE* output, const char* progressLabel,
                  const CodecExtras& extras) {
    vemo_context* const context = sharedContext();
    // The display of an earlier, larger input must not go on for this one.
    vemo_set_progress(context, nullptr, nullptr);
    if (progressLabel != nullptr) {
        ProgressOptions options;
        options.label = progressLabel;
        options.offTerminal = extras.progressOffTerminal;
        progressAttach(*context, input, options);
    }
    Side source{input, 0};
    Side sink{output, 0};
    sink.sparse = extras.sparseOutput && output != nullptr;
    // The encoder's input is read ahead when it is a regular file, whose
    // reads never wait: a helper waiting on a pipe or a terminal could not
    // be stopped when the run ends early. Frames coded by workers are not:
    // the main thread then only reads and writes, and a helper would copy
    // every byte once more on processors the workers need. The decoder's
    // output is written behind, wherever it goes but a terminal.
    std::uint64_t inputSize = 0;
    const bool readAhead = call == CodecCall::kCompress && helpersPay() &&
                           !(framesWritten && workersSet > 1) && regularFileSize(input, inputSize);
    const bool writeBehind = call != CodecCall::kCompress && output != nullptr && helpersPay() &&
                             !isTerminalStream(output);
    Relay inputRelay{source};
    inputRelay.inputSize = inputSize;
    Relay outputRelay{sink};
    const vemo_read_fn read = readAhead ? readRelayed : readSide;
    void* const readOpaque = readAhead ? static_cast<void*>(&inputRelay) : &source;
    CountedWrite counted{writeBehind ? writeRelayed : writeSide,
                         writeBehind ? static_cast<void*>(&outputRelay) : &sink};
    const vemo_write_fn write = writeCounted;
    void* const writeOpaque = &counted;
    HelperThread* const faulting =
        extras.faultInContext && call != CodecCall::kCompress ? startFaultingIn(input) : nullptr;
    vemo_totals totals{0, 0};
    CodecRun run;
    switch (call) {
        case CodecCall::kCompress:
            run.result =
                vemo_compress_stream(context, read, readOpaque, write, writeOpaque, &totals);
            break;
        case CodecCall::kDecompress:
            run.result =
                vemo_decompress_stream(context, read, readOpaque, write, writeOpaque, &totals);
            break;
        case CodecCall::kDecompressConcatenated:
            run.result = vemo_decompress_concatenated(context, read, readOpaque, write, writeOpaque,
                                                      &totals);
            break;
    }
    if (faulting != nullptr) {
        joinHelper(faulting);
    }
    if (readAhead) {
        finishReading(inputRelay);
    }
    // Whatever the library handed over is written, as it would have been at
    // once without the helper; a read error still outranks a write error.
    if (writeBehind && !finishWriting(outputRelay)) {
        if (run.result != VEMO_READ_ERROR) {
            run.result = VEMO_WRITE_ERROR;
        }
        if (sink.error == EPIPE && outputRelay.failed) {
            raiseBrokenPipe();
        }
    }
    progressClear();
    if (run.result == VEMO_OK && sink.sparse && !finishSparse(sink)) {
        run.result = VEMO_WRITE_ERROR;
        sink.error = errno != 0 ? errno : EIO;
    }
    run.bytesIn = totals.bytes_in;
    run.bytesOut = totals.bytes_out;
    run.blocksOut = counted.calls;
    if (run.result == VEMO_READ_ERROR) {
        run.systemError = source.error != 0 ? source.error : EIO;
    } else if (run.result == VEMO_WRITE_ERROR) {
        run.systemError = sink.error != 0 ? sink.error : EIO;
    }
    return run;
}

}  // namespace vemo::app

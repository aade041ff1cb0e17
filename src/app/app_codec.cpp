#include "app/app_codec.h"

#include <algorithm>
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

vemo_context* sharedContext() {
    static vemo_context* const context = vemo_create_context();
    return context;
}

}  // namespace

const char* libraryVersion() { return vemo_version_string(); }

bool codecReady() { return sharedContext() != nullptr; }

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
    vemo_totals totals{0, 0};
    CodecRun run;
    switch (call) {
        case CodecCall::kCompress:
            run.result =
                vemo_compress_stream(context, readSide, &source, writeSide, &sink, &totals);
            break;
        case CodecCall::kDecompress:
            run.result =
                vemo_decompress_stream(context, readSide, &source, writeSide, &sink, &totals);
            break;
        case CodecCall::kDecompressConcatenated:
            run.result =
                vemo_decompress_concatenated(context, readSide, &source, writeSide, &sink, &totals);
            break;
    }
    progressClear();
    if (run.result == VEMO_OK && sink.sparse && !finishSparse(sink)) {
        run.result = VEMO_WRITE_ERROR;
        sink.error = errno != 0 ? errno : EIO;
    }
    run.bytesIn = totals.bytes_in;
    run.bytesOut = totals.bytes_out;
    if (run.result == VEMO_READ_ERROR) {
        run.systemError = source.error != 0 ? source.error : EIO;
    } else if (run.result == VEMO_WRITE_ERROR) {
        run.systemError = sink.error != 0 ? sink.error : EIO;
    }
    return run;
}

}  // namespace vemo::app

#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "lzp/lzp_codec.h"
#include "vemo/vemo.h"

namespace vemo {

struct Context {
    lzp::Codec codec;
};

namespace {

Result toResult(lzp::Status status) {
    switch (status) {
        case lzp::Status::kOk: return Result::kOk;
        case lzp::Status::kDamaged: return Result::kDamaged;
        case lzp::Status::kReadError: return Result::kReadError;
        case lzp::Status::kWriteError: return Result::kWriteError;
        case lzp::Status::kOutputFull: return Result::kOutputFull;
    }
    return Result::kDamaged;
}

Result finish(lzp::Codec& codec, lzp::Status status, Totals* totals) {
    if (totals != nullptr) {
        totals->bytesIn = codec.reader.consumed();
        totals->bytesOut = codec.writer.written();
    }
    return toResult(status);
}

Result finishBuffer(lzp::Codec& codec, lzp::Status status, std::size_t* outputSize) {
    if (outputSize != nullptr) {
        *outputSize = static_cast<std::size_t>(codec.writer.written());
    }
    return toResult(status);
}

// The decoder hands the writer whole blocks and stops after the first one
// that does not fit, which the writer counts without storing: what is stored
// is everything before that last block.
Result finishDecodedBuffer(lzp::Codec& codec, lzp::Status status, std::size_t* outputSize) {
    if (outputSize != nullptr) {
        std::uint64_t stored = codec.writer.written();
        if (status == lzp::Status::kOutputFull) {
            stored -= static_cast<std::uint64_t>(codec.position);
        }
        *outputSize = static_cast<std::size_t>(stored);
    }
    return toResult(status);
}

}  // namespace

const char* resultMessage(Result result) noexcept {
    switch (result) {
        case Result::kOk: return "ok";
        case Result::kDamaged: return "compressed data is corrupt or truncated";
        case Result::kReadError: return "read error";
        case Result::kWriteError: return "write error";
        case Result::kOutputFull: return "output buffer too small";
    }
    return "unknown result";
}

// The context is aligned to 2 MiB and, on Linux, offered to the kernel for
// transparent huge pages: the predictor's 4 MiB table and the 16 MiB block
// are read at random, and with 4 KiB pages nearly every such read would
// also miss the TLB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

Context* createContext() noexcept {
    void* memory = ::operator new (sizeof(Context), std::align_val_t{kHugePage}, std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without it (or where it is refused) nothing changes but speed.
    (void)madvise(memory, sizeof(Context) / 4096 * 4096, MADV_HUGEPAGE);
#endif
    return new (memory) Context;
}

void destroyContext(Context* context) noexcept {
    if (context != nullptr) {
        context->~Context();
        ::operator delete (context, std::align_val_t{kHugePage});
    }
}

std::size_t contextSize() noexcept { return sizeof(Context); }

Result compressStream(Context& context, std::FILE* input, std::FILE* output,
                      Totals* totals) noexcept {
    lzp::Codec& codec = context.codec;
    codec.reader.openFile(input);
    codec.writer.openFile(output);
    return finish(codec, lzp::compress(codec), totals);
}

Result decompressStream(Context& context, std::FILE* input, std::FILE* output,
                        Totals* totals) noexcept {
    lzp::Codec& codec = context.codec;
    codec.reader.openFile(input);
    codec.writer.openFile(output);
    return finish(codec, lzp::decompress(codec), totals);
}

Result compressBuffer(Context& context, const void* input, std::size_t inputSize, void* output,
                      std::size_t capacity, std::size_t* outputSize) noexcept {
    lzp::Codec& codec = context.codec;
    codec.reader.openMemory(input, inputSize);
    codec.writer.openMemory(output, capacity);
    return finishBuffer(codec, lzp::compress(codec), outputSize);
}

Result decompressBuffer(Context& context, const void* input, std::size_t inputSize, void* output,
                        std::size_t capacity, std::size_t* outputSize) noexcept {
    lzp::Codec& codec = context.codec;
    codec.reader.openMemory(input, inputSize);
    codec.writer.openMemory(output, capacity);
    return finishDecodedBuffer(codec, lzp::decompress(codec), outputSize);
}

}  // namespace vemo

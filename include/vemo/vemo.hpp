// vemo for C++: a thin, header-only layer over the C interface of vemo.h,
// whose declarations state every contract. It adds a context owner, results
// as an enum class, byte counts with member names, and the buffer and stdio
// calls taking a context by reference. Nothing here throws; nothing here
// allocates but ContextPtr's context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "vemo.h"

namespace vemo {

inline constexpr const char* kVersion = VEMO_VERSION_STRING;

// The results of vemo.h, one for one.
enum class Result : int {
    kOk = VEMO_OK,
    kDamaged = VEMO_DAMAGED,
    kReadError = VEMO_READ_ERROR,
    kWriteError = VEMO_WRITE_ERROR,
    kOutputFull = VEMO_OUTPUT_FULL,
};

inline const char* resultMessage(Result result) noexcept {
    return vemo_result_message(static_cast<vemo_result>(result));
}

using Context = vemo_context;

inline Context* createContext() noexcept { return vemo_create_context(); }
inline void destroyContext(Context* context) noexcept { vemo_destroy_context(context); }
inline std::size_t contextSize() noexcept { return vemo_context_size(); }

// Owns a context from createContext and destroys it.
struct ContextDeleter {
    void operator()(Context* context) const noexcept { vemo_destroy_context(context); }
};
using ContextPtr = std::unique_ptr<Context, ContextDeleter>;

// A new owned context; null when its memory cannot be allocated.
inline ContextPtr makeContext() noexcept { return ContextPtr(vemo_create_context()); }

inline std::uint64_t compressBound(std::uint64_t inputSize) noexcept {
    return vemo_compress_bound(inputSize);
}

// Byte counts of one stream call.
struct Totals {
    std::uint64_t bytesIn = 0;   // bytes consumed from the input
    std::uint64_t bytesOut = 0;  // bytes handed to the output
};

namespace detail {

// Runs a stream call with the C counts and copies them into `totals`.
template <class Call>
Result withTotals(Totals* totals, Call call) noexcept {
    vemo_totals counts{0, 0};
    const vemo_result result = call(&counts);
    if (totals != nullptr) {
        totals->bytesIn = counts.bytes_in;
        totals->bytesOut = counts.bytes_out;
    }
    return static_cast<Result>(result);
}

inline std::ptrdiff_t readFile(void* opaque, void* buffer, std::size_t capacity) noexcept {
    std::FILE* file = static_cast<std::FILE*>(opaque);
    const std::size_t got = std::fread(buffer, 1, capacity, file);
    return got == 0 && std::ferror(file) != 0 ? -1 : static_cast<std::ptrdiff_t>(got);
}

inline int writeFile(void* opaque, const void* bytes, std::size_t size) noexcept {
    return std::fwrite(bytes, 1, size, static_cast<std::FILE*>(opaque)) == size ? 0 : -1;
}

}  // namespace detail

// vemo_compress_file and vemo_decompress_file.
inline Result compressStream(Context& context, std::FILE* input, std::FILE* output,
                             Totals* totals = nullptr) noexcept {
    return detail::withTotals(
        totals, [&](vemo_totals* c) { return vemo_compress_file(&context, input, output, c); });
}

inline Result decompressStream(Context& context, std::FILE* input, std::FILE* output,
                               Totals* totals = nullptr) noexcept {
    return detail::withTotals(
        totals, [&](vemo_totals* c) { return vemo_decompress_file(&context, input, output, c); });
}

// vemo_decompress_concatenated over stdio, with the file calls' rules for
// `input` and `output`.
inline Result decompressConcatenated(Context& context, std::FILE* input, std::FILE* output,
                                     Totals* totals = nullptr) noexcept {
    Result result = detail::withTotals(totals, [&](vemo_totals* c) {
        return vemo_decompress_concatenated(&context, detail::readFile, input, detail::writeFile,
                                            output, c);
    });
    if (std::fflush(output) != 0 && result != Result::kReadError) {
        result = Result::kWriteError;
    }
    return result;
}

// The callback stream calls.
inline Result compressStream(Context& context, vemo_read_fn read, void* readOpaque,
                             vemo_write_fn write, void* writeOpaque,
                             Totals* totals = nullptr) noexcept {
    return detail::withTotals(totals, [&](vemo_totals* c) {
        return vemo_compress_stream(&context, read, readOpaque, write, writeOpaque, c);
    });
}

inline Result decompressStream(Context& context, vemo_read_fn read, void* readOpaque,
                               vemo_write_fn write, void* writeOpaque,
                               Totals* totals = nullptr) noexcept {
    return detail::withTotals(totals, [&](vemo_totals* c) {
        return vemo_decompress_stream(&context, read, readOpaque, write, writeOpaque, c);
    });
}

inline Result compressBuffer(Context& context, const void* input, std::size_t inputSize,
                             void* output, std::size_t capacity, std::size_t* outputSize) noexcept {
    return static_cast<Result>(
        vemo_compress_buffer(&context, input, inputSize, output, capacity, outputSize));
}

inline Result decompressBuffer(Context& context, const void* input, std::size_t inputSize,
                               void* output, std::size_t capacity,
                               std::size_t* outputSize) noexcept {
    return static_cast<Result>(
        vemo_decompress_buffer(&context, input, inputSize, output, capacity, outputSize));
}

inline void setProgress(Context& context, vemo_progress_fn progress, void* opaque) noexcept {
    vemo_set_progress(&context, progress, opaque);
}

// vemo_set_threads (false where it returns -1), vemo_threads and
// vemo_thread_size.
inline bool setThreads(Context& context, unsigned threads) noexcept {
    return vemo_set_threads(&context, threads) == 0;
}
inline unsigned threads(const Context& context) noexcept { return vemo_threads(&context); }
inline std::size_t threadSize() noexcept { return vemo_thread_size(); }

// What the compressing calls write: vemo_set_format.
enum class Format : int { kRaw = VEMO_FORMAT_RAW, kFrame = VEMO_FORMAT_FRAME };

// False, the format unchanged, when the staging memory of frames cannot be
// allocated.
inline bool setFormat(Context& context, Format format) noexcept {
    return vemo_set_format(&context, static_cast<vemo_format>(format)) == 0;
}

inline Format format(const Context& context) noexcept {
    return static_cast<Format>(vemo_get_format(&context));
}

inline std::uint64_t frameBound(std::uint64_t inputSize) noexcept {
    return vemo_frame_bound(inputSize);
}

}  // namespace vemo

// vemo for C++: a thin, header-only layer over the C interface of vemo.h,
// whose declarations state every contract. It adds a context owner, results
// as an enum class, byte counts with member names, the buffer, stdio and
// push calls taking a context by reference, and value helpers at the end.
// The thin calls throw nothing and allocate nothing (but ContextPtr's
// context); the value helpers allocate their result, a std::vector, and
// let std::bad_alloc through when it cannot be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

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
    kPending = VEMO_PENDING,
    kInvalid = VEMO_INVALID,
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

inline Result decompressConcatenated(Context& context, std::FILE* input, std::FILE* output,
                                     Totals* totals = nullptr) noexcept {
    return detail::withTotals(totals, [&](vemo_totals* c) {
        return vemo_decompress_concatenated_file(&context, input, output, c);
    });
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

// The push calls; the windows are vemo.h's.
enum class End : int { kContinue = VEMO_CONTINUE, kFinish = VEMO_FINISH, kFlush = VEMO_FLUSH };
using InBuffer = vemo_in_buffer;
using OutBuffer = vemo_out_buffer;

inline Result compressBegin(Context& context, Format format = Format::kRaw) noexcept {
    return static_cast<Result>(vemo_compress_begin(&context, static_cast<vemo_format>(format)));
}

inline Result compressPush(Context& context, InBuffer& in, OutBuffer& out, End end) noexcept {
    return static_cast<Result>(vemo_compress_push(&context, &in, &out, static_cast<vemo_end>(end)));
}

inline Result decompressBegin(Context& context) noexcept {
    return static_cast<Result>(vemo_decompress_begin(&context));
}

inline Result decompressPush(Context& context, InBuffer& in, OutBuffer& out) noexcept {
    return static_cast<Result>(vemo_decompress_push(&context, &in, &out));
}

// Value helpers: bytes in, a vector of bytes out, which they allocate (and
// grow as the push calls fill it). `result` receives the result.

// What a value helper gives: its result and the bytes written.
struct Coded {
    Result result = Result::kOk;
    std::vector<std::byte> bytes;
};

namespace detail {

// Runs push calls over the whole input into a vector that grows as it
// fills: `push` is one call on (in, out).
template <class Push>
Coded pushAll(std::span<const std::byte> input, std::size_t limit, Push push) {
    Coded coded;
    InBuffer in{input.data(), input.size(), 0};
    std::size_t written = 0;
    coded.bytes.resize(input.size() / 2 + 4096 < limit ? input.size() / 2 + 4096 : limit);
    for (;;) {
        if (written == coded.bytes.size()) {
            if (written >= limit) {
                coded.result = Result::kOutputFull;
                break;
            }
            coded.bytes.resize(written < limit - written ? 2 * written : limit);
        }
        OutBuffer out{coded.bytes.data(), coded.bytes.size(), written};
        const std::size_t taken = in.pos;
        coded.result = push(in, out);
        const bool idle = in.pos == taken && out.pos == written;
        written = out.pos;
        // Pending with input and room left, and nothing done: the input ended
        // short (a cut stream).
        if (coded.result != Result::kPending || (idle && written != coded.bytes.size())) {
            break;
        }
    }
    coded.bytes.resize(written);
    if (coded.result == Result::kPending || (coded.result == Result::kOk && in.pos != in.size)) {
        coded.result = Result::kDamaged;  // cut short, or bytes after the stream
    }
    return coded;
}

}  // namespace detail

// The plain stream of `input`, as compressBuffer writes it: Result::kOk.
inline Coded compress(Context& context, std::span<const std::byte> input) {
    if (compressBegin(context) != Result::kOk) {
        return {Result::kInvalid, {}};
    }
    return detail::pushAll(input, SIZE_MAX, [&](InBuffer& in, OutBuffer& out) {
        return compressPush(context, in, out, End::kFinish);
    });
}

// The data of `input` as decompressBuffer restores it: one plain stream,
// or frames back to back (a content past a frame's 1 TiB takes several):
// Result::kOk; Result::kDamaged for a stream cut short, bytes after it that
// begin no frame, or damage as decompressBuffer tells it;
// Result::kOutputFull once the data would pass `limit` bytes (the bytes
// then hold its first `limit`), which bounds the memory spent on untrusted
// input.
inline Coded decompress(Context& context, std::span<const std::byte> input,
                        std::size_t limit = SIZE_MAX) {
    if (decompressBegin(context) != Result::kOk) {
        return {Result::kInvalid, {}};
    }
    // A push decodes one stream. After a frame, a byte other than the plain
    // stream's first (0x00) begins the next frame, as the buffer call reads
    // them; after a plain stream, anything is damage.
    const bool frames = !input.empty() && input.front() != std::byte{0};
    return detail::pushAll(input, limit, [&](InBuffer& in, OutBuffer& out) {
        for (;;) {
            const Result result = decompressPush(context, in, out);
            if (result != Result::kOk || !frames || in.pos == in.size ||
                input[in.pos] == std::byte{0}) {
                return result;
            }
            decompressBegin(context);
        }
    });
}

}  // namespace vemo

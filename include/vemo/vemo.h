// vemo: LZP compression with an adaptive 32-bit range coder.
//
// The compressed format has no header and no checksum: a stream is the range
// coder's bytes alone, ending with an end-of-data mark and the coder's
// flush. Damage is detected only where it makes the stream end too early or
// leaves bytes after its end; other damage decodes to wrong data.
//
// All working state lives in a Context the caller owns (about 25 MiB, fixed
// whatever the input). A Context serves one run at a time; separate contexts
// may run at once in separate threads. Nothing here prints, throws, or ends
// the process, and no function allocates except createContext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vemo {

inline constexpr const char* kVersion = "1.0.0";

enum class Result : int {
    kOk = 0,
    kDamaged = 1,      // compressed input cut short, or bytes after its end
    kReadError = 2,    // the input stream reported an error
    kWriteError = 3,   // the output stream reported an error
    kOutputFull = 4,   // a memory destination was too small
};

// A short, constant, lower-case description of `result`.
const char* resultMessage(Result result) noexcept;

struct Context;

// A new context, or nullptr when the memory (contextSize() bytes) is not
// available. Release it with destroyContext.
Context* createContext() noexcept;
void destroyContext(Context* context) noexcept;

// Bytes a context occupies.
std::size_t contextSize() noexcept;

// Byte counts of the last run on a context.
struct Totals {
    std::uint64_t bytesIn = 0;   // bytes consumed from the input
    std::uint64_t bytesOut = 0;  // bytes accepted for the output
};

// Compresses `input` from its current position to its end into `output`,
// then flushes `output` (fflush). Neither stream is closed. Returns kOk,
// kReadError or kWriteError. `totals`, when given, receives the byte counts.
Result compressStream(Context& context, std::FILE* input, std::FILE* output,
                      Totals* totals = nullptr) noexcept;

// Restores the data of the compressed stream `input` into `output`, then
// flushes `output`. On kDamaged the output holds every byte decoded before
// the damage was noticed, which may already be wrong: the format cannot tell.
// Returns kOk, kDamaged, kReadError or kWriteError.
Result decompressStream(Context& context, std::FILE* input, std::FILE* output,
                        Totals* totals = nullptr) noexcept;

// The same between memory regions; `*outputSize` receives the bytes written.
// When `capacity` is too small the result is kOutputFull: compressBuffer
// still sets `*outputSize` to the size it needed, while decompressBuffer
// stops at the first block that does not fit (so a small capacity also
// bounds the work spent on a hostile stream).
Result compressBuffer(Context& context, const void* input, std::size_t inputSize, void* output,
                      std::size_t capacity, std::size_t* outputSize) noexcept;
Result decompressBuffer(Context& context, const void* input, std::size_t inputSize, void* output,
                        std::size_t capacity, std::size_t* outputSize) noexcept;

}  // namespace vemo

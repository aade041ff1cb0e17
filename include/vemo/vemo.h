// vemo: LZP compression with an adaptive 32-bit range coder.
//
// Format. A compressed stream has no header and no checksum: it is the range
// coder's bytes alone, ending with an end-of-data mark and the coder's
// flush. The bytes depend only on the input (never on the context, the
// thread, the machine or the API variant used), so any compressed stream
// decompresses with any other function of this header. Damage is detected
// only where it makes the stream end too early or leaves bytes after its
// end; other damage decodes, without complaint, to wrong data. Callers that
// must know the data is intact keep their own checksum or length beside it.
//
// State and threads. All working state lives in a Context the caller owns
// (contextSize() bytes, about 21 MiB, fixed whatever the input). A Context
// serves one call at a time and any number of calls one after another; each
// call starts from a clean state, so nothing of an earlier call leaks into
// the next. Separate contexts may be used at once from separate threads.
// There is no other state: no globals, no locks, no thread-local storage.
//
// Failures. Results come back as Result values. Nothing here prints, throws,
// ends the process or installs a signal handler, and no function allocates
// memory except createContext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Marks what a shared libvemo exports; everything else in it is hidden.
#if defined(__GNUC__) || defined(__clang__)
#define VEMO_API __attribute__((visibility("default")))
#else
#define VEMO_API
#endif

namespace vemo {

inline constexpr const char* kVersion = "1.0.0";

// What a call did. Read and write failures take precedence over damage: a
// call that meets both reports the i/o failure.
enum class Result : int {
    kOk = 0,
    kDamaged = 1,     // compressed input cut short, bytes after its end, or not
                      // beginning with the byte 0x00 that every stream begins with
    kReadError = 2,   // the input stream reported an error (ferror)
    kWriteError = 3,  // the output stream refused bytes or failed to flush
    kOutputFull = 4,  // a memory destination was too small
};

// A short, constant, lower-case description of `result`, such as "read
// error", without a final line feed. Never null; the text lives for the
// whole program.
VEMO_API const char* resultMessage(Result result) noexcept;

// The working state of one call: the frequency tables, the predictor's
// tables, the 16 MiB block buffer and the stream buffers. Opaque; create it
// with createContext.
struct Context;

// A new context, or nullptr when its contextSize() bytes cannot be
// allocated. The only allocation of the library. Release it with
// destroyContext; destroyContext(nullptr) does nothing.
VEMO_API Context* createContext() noexcept;
VEMO_API void destroyContext(Context* context) noexcept;

// Bytes one context occupies; the same for every context of this build.
VEMO_API std::size_t contextSize() noexcept;

// Byte counts of one stream call.
struct Totals {
    std::uint64_t bytesIn = 0;   // bytes consumed from the input
    std::uint64_t bytesOut = 0;  // bytes handed to the output (fwrite)
};

// Stream calls. Both read `input` from its current position to its end
// through std::fread alone and write `output` through std::fwrite, then
// std::fflush it; they never seek, close or reposition either stream, so any
// readable and writable FILE* serves, pipes, fmemopen and fopencookie streams
// included. They use no memory beyond the context and a small, fixed amount
// of stack. `totals`, when not null, receives the byte counts, also on failure.
//
// On any result but kOk the output holds only part of what it should and is
// to be discarded; the caller decides whether to remove it.

// Compresses `input`, from its current position to its end, into `output`.
// Returns kOk, kReadError or kWriteError.
VEMO_API Result compressStream(Context& context, std::FILE* input, std::FILE* output,
                               Totals* totals = nullptr) noexcept;

// Restores the data of the compressed stream `input` into `output`, a whole
// 16 MiB block at a time. `input` must hold exactly one stream: it is read to
// its end, and bytes after the stream's end mark make the result kDamaged; so
// does a first byte other than 0x00, before anything is written.
// On kDamaged the output holds what was decoded before the damage was
// noticed; those bytes may already be wrong, which the format cannot tell.
// Decoding always ends, but a damaged stream may decode to far more bytes
// than its original; callers that decode untrusted data and must bound the
// output use decompressBuffer.
// Returns kOk, kDamaged, kReadError or kWriteError.
VEMO_API Result decompressStream(Context& context, std::FILE* input, std::FILE* output,
                                 Totals* totals = nullptr) noexcept;

// Buffer calls: the same bytes as the stream calls, between memory regions.
// `input` holds `inputSize` bytes (it may be null when `inputSize` is 0);
// `output` has room for `capacity` bytes (it may be null when `capacity` is
// 0); the two must not overlap. `outputSize`, when not null, receives a byte
// count as described below. Nothing but `output`, `*outputSize` and the
// context is written; no memory is used beyond the context.

// Compresses the `inputSize` bytes at `input` into `output`. On kOk
// `*outputSize` is the compressed size. When `capacity` is too small the
// result is kOutputFull and `*outputSize` is the size that would have been
// needed, so a call with capacity 0 measures the compressed size, and a
// second call with that capacity succeeds. Returns kOk or kOutputFull.
VEMO_API Result compressBuffer(Context& context, const void* input, std::size_t inputSize,
                               void* output, std::size_t capacity,
                               std::size_t* outputSize) noexcept;

// Restores the data of the compressed stream of `inputSize` bytes at `input`
// into `output`. `*outputSize` is the number of bytes stored at `output`:
// on kOk all the data; on kDamaged what was decoded before the damage was
// noticed (maybe wrong, as for decompressStream); on kOutputFull the whole
// 16 MiB blocks that fitted, after which the call stops at once, so
// `capacity` also bounds the work spent on a hostile stream. The original
// size is not recorded in the format: callers keep it beside the stream or
// grow the buffer and call again. Returns kOk, kDamaged or kOutputFull.
VEMO_API Result decompressBuffer(Context& context, const void* input, std::size_t inputSize,
                                 void* output, std::size_t capacity,
                                 std::size_t* outputSize) noexcept;

}  // namespace vemo

/* vemo: LZP compression with an adaptive 32-bit range coder.
 *
 * The library's interface, in C99; it compiles as C++ too. Every name is
 * prefixed vemo_ (VEMO_ for macros). C++ programs may use vemo/vemo.hpp, a
 * thin layer over this header.
 *
 * Formats. A plain stream, what a new context writes, has no header and no
 * checksum: it is the range coder's bytes alone, beginning with 0x00 and
 * ending with an end-of-data mark and the coder's flush. A frame (see
 * vemo_set_format) wraps the same coding in blocks of at most 16 MiB, each
 * with its sizes and a checksum, and ends with an index; it begins with
 * the byte 0xB5. Every decoding function reads both, told apart by the
 * first byte. The bytes depend only on the input (never on the context,
 * the thread, the machine or the call used), so any compressed stream
 * decompresses with any other function of this header. In a plain stream,
 * damage is detected only where it makes the stream end too early, leaves
 * bytes after its end or announces a match that runs past the end of its
 * 16 MiB block (which no encoder writes: the decoder stops as soon as the
 * match's length passes the room left in the block, so such a match costs
 * no more work than its bytes would); other damage decodes, without
 * complaint, to wrong data. In a frame, any changed, missing or inserted
 * byte is damage, and no byte of a block is delivered before its checksum
 * matched. doc/format.md describes both.
 *
 * State and threads. All working state lives in a vemo_context the caller
 * owns (vemo_context_size() bytes, about 21 MiB, fixed whatever the input).
 * A context serves one call at a time and any number of calls one after
 * another; each call starts from a clean state, so nothing of an earlier
 * call leaks into the next (only the progress function set with
 * vemo_set_progress and the threads set with vemo_set_threads stay).
 * Separate contexts may be used at once from separate threads. There is no
 * other state: no globals, no thread-local storage, and no thread or lock
 * but those of a context whose caller asked for threads.
 *
 * Failures. Results come back as vemo_result values. Nothing here prints,
 * ends the process or installs a signal handler, and no function allocates
 * memory except vemo_create_context, vemo_set_threads and vemo_set_format
 * (for frames). The library needs the C library alone (no C++ runtime).
 * Callbacks must return normally: a C++ exception or a longjmp out of one
 * leaves the context unusable and is not supported.
 */
#ifndef VEMO_VEMO_H
#define VEMO_VEMO_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Marks what a shared libvemo exports; everything else in it is hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define VEMO_API __attribute__((visibility("default")))
#else
#define VEMO_API
#endif

#ifdef __cplusplus
#define VEMO_NOEXCEPT noexcept
extern "C" {
#else
#define VEMO_NOEXCEPT
#endif

/* The version of this header; vemo_version_number() and
 * vemo_version_string() give the library's, which differ only when a
 * program runs with another build of a shared libvemo than it was compiled
 * with. */
#define VEMO_VERSION_MAJOR 1
#define VEMO_VERSION_MINOR 0
#define VEMO_VERSION_PATCH 0
#define VEMO_VERSION_NUMBER \
    (VEMO_VERSION_MAJOR * 10000 + VEMO_VERSION_MINOR * 100 + VEMO_VERSION_PATCH)
#define VEMO_QUOTE_(text) #text
#define VEMO_EXPAND_AND_QUOTE_(text) VEMO_QUOTE_(text)
#define VEMO_VERSION_STRING \
    VEMO_EXPAND_AND_QUOTE_(VEMO_VERSION_MAJOR.VEMO_VERSION_MINOR.VEMO_VERSION_PATCH)

/* VEMO_VERSION_NUMBER and VEMO_VERSION_STRING of the library. The string
 * lives for the whole program. */
VEMO_API unsigned vemo_version_number(void) VEMO_NOEXCEPT;
VEMO_API const char* vemo_version_string(void) VEMO_NOEXCEPT;

/* What a call did. Read and write failures take precedence over damage: a
 * call that meets both reports the i/o failure. */
typedef enum vemo_result {
    VEMO_OK = 0,
    VEMO_DAMAGED = 1,     /* compressed input cut short, bytes after its end, a
                             match past the end of its block, a frame whose
                             checksums, sizes or index disagree with its data,
                             or not beginning with the byte 0x00 of a plain
                             stream or 0xB5 of a frame */
    VEMO_READ_ERROR = 2,  /* the input reported an error */
    VEMO_WRITE_ERROR = 3, /* the output refused bytes or failed to flush */
    VEMO_OUTPUT_FULL = 4, /* a memory destination was too small */
    VEMO_PENDING = 5,     /* a push call needs more input or more room, or
                             (compression) VEMO_FINISH: call again */
    VEMO_INVALID = 6      /* a call the context's state or the format does
                             not allow, such as a push without a begin */
} vemo_result;

/* A short, constant, lower-case description of `result`, such as "read
 * error", without a final line feed; "unknown result" for a value not listed
 * above. Never NULL; the text lives for the whole program. */
VEMO_API const char* vemo_result_message(vemo_result result) VEMO_NOEXCEPT;

/* The working state of one call: the frequency tables, the predictor's
 * tables, the 16 MiB block buffer and the stream buffers. Opaque. */
typedef struct vemo_context vemo_context;

/* Bytes one context occupies; the same for every context of this build. */
VEMO_API size_t vemo_context_size(void) VEMO_NOEXCEPT;

/* A new context, or NULL when its vemo_context_size() bytes cannot be
 * allocated: the only allocation of the library. Release it with
 * vemo_destroy_context; vemo_destroy_context(NULL) does nothing. */
VEMO_API vemo_context* vemo_create_context(void) VEMO_NOEXCEPT;
VEMO_API void vemo_destroy_context(vemo_context* context) VEMO_NOEXCEPT;

/* The alignment vemo_init_context requires of its memory. */
#define VEMO_CONTEXT_ALIGNMENT 64

/* Makes a context in `size` bytes at `memory`, which the caller owns, and
 * returns it (it is `memory` itself); NULL when `memory` is NULL, `size` is
 * below vemo_context_size() or `memory` is not a multiple of
 * VEMO_CONTEXT_ALIGNMENT. The caller keeps the memory for as long as it uses
 * the context and then releases it in its own way: such a context is never
 * given to vemo_destroy_context. (vemo_create_context aligns its memory to
 * 2 MiB and, on Linux, asks for huge pages, which makes the codec faster;
 * callers that care may do the same.) */
VEMO_API vemo_context* vemo_init_context(void* memory, size_t size) VEMO_NOEXCEPT;

/* The largest compressed size any input of `input_size` bytes can have:
 * 4 * n + ceil(33 * n / 256) + 8 for n = input_size, about 4.13 times the
 * input, and UINT64_MAX for any n above UINT64_MAX / 5. No known input comes
 * near it (random bytes grow by about 33% at 10 KiB, 8% at 1 MiB and 4% from
 * 16 MiB on), but none can exceed it: it charges every symbol the least
 * probability its table can give. doc/format.md ("Bounds") derives it. */
VEMO_API uint64_t vemo_compress_bound(uint64_t input_size) VEMO_NOEXCEPT;

/* Buffer calls: the same bytes as the stream calls, between memory regions.
 * `input` holds `input_size` bytes (it may be NULL when `input_size` is 0);
 * `output` has room for `capacity` bytes (it may be NULL when `capacity` is
 * 0); the two must not overlap. `output_size`, when not NULL, receives a
 * byte count as described below. Nothing but `output`, `*output_size` and
 * the context is written; no memory is used beyond the context; the
 * progress function is not called. */

/* Compresses the `input_size` bytes at `input` into `output`. On VEMO_OK
 * `*output_size` is the compressed size. When `capacity` is too small the
 * result is VEMO_OUTPUT_FULL and `*output_size` is the size that would have
 * been needed, so a call with capacity 0 measures the compressed size, and
 * a second call with that capacity succeeds (a size past what a size_t
 * holds, which only a 32-bit build can meet, is reported as SIZE_MAX: no
 * capacity suffices, and the stream calls are the way); a capacity of
 * vemo_compress_bound(input_size) always does (vemo_frame_bound(input_size)
 * for a context set to frames). Returns VEMO_OK or VEMO_OUTPUT_FULL. */
VEMO_API vemo_result vemo_compress_buffer(vemo_context* context, const void* input,
                                          size_t input_size, void* output, size_t capacity,
                                          size_t* output_size) VEMO_NOEXCEPT;

/* Restores the data of the compressed stream of `input_size` bytes at
 * `input` into `output`. `*output_size` is the number of bytes stored at
 * `output`: on VEMO_OK all the data; on VEMO_DAMAGED what was decoded before
 * the damage was noticed (maybe wrong, as for vemo_decompress_stream); on
 * VEMO_OUTPUT_FULL the whole 16 MiB blocks that fitted. The call stops as
 * soon as the output outgrows `capacity`, having decoded at most a few bytes
 * more, so `capacity` also bounds the work spent on a hostile stream. A
 * plain stream does not record the original size: callers keep it beside
 * the stream, grow the buffer and call again, or use the stream calls (a
 * frame records it in its index). Returns VEMO_OK, VEMO_DAMAGED or
 * VEMO_OUTPUT_FULL. */
VEMO_API vemo_result vemo_decompress_buffer(vemo_context* context, const void* input,
                                            size_t input_size, void* output, size_t capacity,
                                            size_t* output_size) VEMO_NOEXCEPT;

/* Push calls: the caller drives, handing in what input and what room it
 * has, in windows of any size, one byte included; each call does what they
 * allow and returns. The bytes written and the results are those of the
 * buffer calls whatever the windows. A call reads from src + pos up to
 * src + size, writes from dst + pos up to dst + size and advances both pos
 * by what it took and gave (src or dst may be NULL where its size equals
 * its pos); it changes nothing else of them. The calls allocate nothing:
 * all state is in the context, which serves one stream at a time, from its
 * begin call until a result other than VEMO_PENDING. A context may be
 * begun again at any time, which abandons the stream under way; any other
 * call on it (a buffer, stream or file call) does so too, and a push after
 * it, as a push without a begin or after the end, returns VEMO_INVALID.
 * The progress function is not called. */

/* The stream written: VEMO_FORMAT_RAW, the plain stream that the other calls
 * of this header write; VEMO_FORMAT_FRAME, the framed format. */
typedef enum vemo_format { VEMO_FORMAT_RAW = 0, VEMO_FORMAT_FRAME = 1 } vemo_format;

typedef struct vemo_in_buffer {
    const void* src;
    size_t size;
    size_t pos;
} vemo_in_buffer;

typedef struct vemo_out_buffer {
    void* dst;
    size_t size;
    size_t pos;
} vemo_out_buffer;

/* What a compression push asks for at the end of the input it hands in:
 * VEMO_CONTINUE, more input may follow; VEMO_FINISH, the input is complete
 * (with this call's window); VEMO_FLUSH, make everything handed in so far
 * decodable from what is written, which only the framed format can do. */
typedef enum vemo_end { VEMO_CONTINUE = 0, VEMO_FINISH = 1, VEMO_FLUSH = 2 } vemo_end;

/* Starts a compression in `format` on `context`. Returns VEMO_OK, or
 * VEMO_INVALID for a format this build cannot write. VEMO_FORMAT_FRAME
 * stages each coded block in the memory that vemo_set_format(context,
 * VEMO_FORMAT_FRAME) allocates, and is VEMO_INVALID on a context not set
 * so; its VEMO_FLUSH ends the block under way (once it holds a byte), whose
 * bytes are then handed out as the room allows, and the result stays
 * VEMO_PENDING. The frame is the buffer call's, with a block ending at
 * every flush. */
VEMO_API vemo_result vemo_compress_begin(vemo_context* context, vemo_format format) VEMO_NOEXCEPT;

/* Takes input from `in` and writes compressed bytes to `out`. Input is
 * gathered into the context's 16 MiB block, which is coded once full or at
 * VEMO_FINISH; its compressed bytes are handed out as they come, so a call
 * may take input and write nothing, or write without taking any. Returns
 * VEMO_OK once VEMO_FINISH was given, all input taken and the whole stream
 * written (later pushes return VEMO_INVALID until a begin); VEMO_PENDING
 * while more input, more room or VEMO_FINISH is needed; VEMO_INVALID
 * without a begin, for VEMO_FLUSH on the plain stream (which cannot flush
 * without changing its bytes; nothing is taken or written then and the
 * stream goes on), for an `end` not listed above, for VEMO_CONTINUE or
 * VEMO_FLUSH after VEMO_FINISH was given, for input handed in once the
 * last block is being coded (after VEMO_FINISH a call hands in only what
 * the earlier ones did not take), and for windows whose pos lies past
 * their size or that lack memory where they need it. */
VEMO_API vemo_result vemo_compress_push(vemo_context* context, vemo_in_buffer* in,
                                        vemo_out_buffer* out, vemo_end end) VEMO_NOEXCEPT;

/* Starts a decompression on `context`; the format is told by the stream's
 * first byte (0x00 for the plain stream, 0xB5 for a frame). Returns
 * VEMO_OK. */
VEMO_API vemo_result vemo_decompress_begin(vemo_context* context) VEMO_NOEXCEPT;

/* Takes compressed bytes from `in` and writes their data to `out`. It stops
 * wherever input or room runs out, within a block or a match too, and goes
 * on from there at the next call; the work of one call is bounded by its
 * windows (little more is decoded than the room given), but for frames on
 * a context with workers, where it is bounded by their slots (below). Returns VEMO_OK
 * once the stream's end is decoded and all its data written, with in->pos
 * right after the stream's last byte: bytes after it are not read, so the
 * caller decides what follows (another stream, or damage). Returns
 * VEMO_PENDING while it needs input or room: a cut stream stays
 * VEMO_PENDING, and the caller, who knows its input has ended, reports the
 * truncation. Returns VEMO_DAMAGED, at once, for a stream whose first byte
 * begins no format this build reads (the plain stream's is 0x00, a
 * frame's 0xB5) or that announces a match past the end of its block; the
 * data written before may already be wrong, as for vemo_decompress_stream.
 * A frame's blocks are decoded into the context and handed out only once
 * their check matched, so its VEMO_DAMAGED comes with nothing of the
 * damaged block, and a call may decode a whole block whatever its room;
 * VEMO_OK ends one frame. Returns VEMO_INVALID without a begin or after a
 * result other than VEMO_PENDING. */
VEMO_API vemo_result vemo_decompress_push(vemo_context* context, vemo_in_buffer* in,
                                          vemo_out_buffer* out) VEMO_NOEXCEPT;

/* Callback streams. The input comes from a read function, the output goes
 * to a write function; each is called with the opaque pointer given beside
 * it, from the calling thread, only during the call.
 *
 * vemo_read_fn stores up to `capacity` bytes at `buffer` and returns how
 * many it stored: fewer than asked for whenever it likes, 0 at the end of
 * the input, a negative number for an error. After it returns 0 or an
 * error it is not called again during the call; a count above `capacity`
 * counts as an error.
 *
 * vemo_write_fn takes all `size` bytes at `bytes` (size > 0) and returns 0,
 * or anything else for an error, after which it is not called again during
 * the call. A write function that refuses is also how a caller stops a
 * decompression early.
 *
 * Sizes: every read asks for 64 KiB (65,536 bytes). Every write of a
 * compression hands out 256 KiB (262,144 bytes) but the last, which may
 * hand out less; so does every write of a plain stream's data when
 * decompressing, each stream for itself. A frame's block is written whole
 * in one call (up to 16 MiB), once its checksum matched. On a context with
 * workers, a plain stream that follows a frame in
 * vemo_decompress_concatenated's input is written a whole block (up to
 * 16 MiB) a call. */
typedef ptrdiff_t (*vemo_read_fn)(void* opaque, void* buffer, size_t capacity);
typedef int (*vemo_write_fn)(void* opaque, const void* bytes, size_t size);

/* Byte counts of one stream call. */
typedef struct vemo_totals {
    uint64_t bytes_in;  /* bytes consumed from the input */
    uint64_t bytes_out; /* bytes handed to the output */
} vemo_totals;

/* The stream calls read the input until the read function says it has
 * ended and use no memory beyond the context and a small, fixed amount of
 * stack. `totals`, when not NULL, receives the byte counts, also on
 * failure. On any result but VEMO_OK the output holds only part of what it
 * should and is to be discarded. */

/* Compresses the whole input into the output. Stops soon after a write
 * error. Returns VEMO_OK, VEMO_READ_ERROR or VEMO_WRITE_ERROR. */
VEMO_API vemo_result vemo_compress_stream(vemo_context* context, vemo_read_fn read,
                                          void* read_opaque, vemo_write_fn write,
                                          void* write_opaque, vemo_totals* totals) VEMO_NOEXCEPT;

/* Restores the data of the compressed stream that is the input. The input
 * must hold exactly one stream: it is
 * read to its end, and bytes after the stream's end mark make the result
 * VEMO_DAMAGED; so does a first byte other than 0x00 (a plain stream) or
 * 0xB5 (a frame), before anything is written. A frame, or frames back to
 * back, count as one stream. On VEMO_DAMAGED the output holds what was
 * decoded before the damage was noticed: for a frame, only whole blocks
 * whose checksums matched; for a plain stream, bytes that may already be
 * wrong, which that format cannot tell. Decoding always ends, with work in
 * proportion to the bytes it reads and writes, but a damaged plain stream
 * may decode to far more bytes than its original: callers that decode
 * untrusted data and must bound the output refuse bytes in the write
 * function or use vemo_decompress_buffer. Returns VEMO_OK, VEMO_DAMAGED, VEMO_READ_ERROR or
 * VEMO_WRITE_ERROR. */
VEMO_API vemo_result vemo_decompress_stream(vemo_context* context, vemo_read_fn read,
                                            void* read_opaque, vemo_write_fn write,
                                            void* write_opaque, vemo_totals* totals) VEMO_NOEXCEPT;

/* As vemo_decompress_stream, for an input of one or more compressed streams
 * stored back to back (as several compressed files concatenated): their
 * data, one after another. The decoder knows where each stream ends, and
 * the next must begin there; anything else after a stream (bytes that are
 * not a whole plain stream or frame, including a first byte other than
 * 0x00 or 0xB5) makes the result VEMO_DAMAGED, and so does an empty input.
 * Plain streams and frames may be mixed in any order. */
VEMO_API vemo_result vemo_decompress_concatenated(vemo_context* context, vemo_read_fn read,
                                                  void* read_opaque, vemo_write_fn write,
                                                  void* write_opaque,
                                                  vemo_totals* totals) VEMO_NOEXCEPT;

/* The stream calls over stdio: `input` is read from its current position
 * to its end through fread alone (ferror marks a read error), `output` is
 * written through fwrite and then fflush'ed (a failure of either is a write
 * error); neither is ever seeked, closed or repositioned, so any readable
 * and writable FILE* serves, pipes and memory streams included. Otherwise
 * as vemo_compress_stream and vemo_decompress_stream. */
VEMO_API vemo_result vemo_compress_file(vemo_context* context, FILE* input, FILE* output,
                                        vemo_totals* totals) VEMO_NOEXCEPT;
VEMO_API vemo_result vemo_decompress_file(vemo_context* context, FILE* input, FILE* output,
                                          vemo_totals* totals) VEMO_NOEXCEPT;
/* vemo_decompress_concatenated over stdio, with the same rules for `input`
 * and `output`. */
VEMO_API vemo_result vemo_decompress_concatenated_file(vemo_context* context, FILE* input,
                                                       FILE* output,
                                                       vemo_totals* totals) VEMO_NOEXCEPT;

/* Called during the stream calls (and the file calls) with the number of
 * bytes read from the input so far: once at least 1 MiB (2^20 bytes) more
 * has been read since the last call, and once more at the end of the input
 * if any byte came since; never during buffer calls. */
typedef void (*vemo_progress_fn)(void* opaque, uint64_t bytes_in);

/* Sets the progress function of `context` and the opaque pointer it is
 * called with, for every later stream call on the context until it is set
 * again; NULL stops the calls. A new context has none. */
VEMO_API void vemo_set_progress(vemo_context* context, vemo_progress_fn progress,
                                void* opaque) VEMO_NOEXCEPT;

/* Threads. A context codes on its caller's thread alone until the caller
 * asks for more. Threads serve the blocks of frames, which are coded
 * independently of one another: with workers, every function that writes
 * frames hands their blocks to them, and every decoding function decodes
 * and checks a frame's blocks on them, while the calling thread reads the
 * input and writes the blocks in order.
 *
 * The push calls on frames do so too: a block gathered from the windows
 * goes to a worker while the next is gathered, and the blocks coded or
 * decoded and checked go out in order. A push call then waits for the
 * workers only when every slot (two a worker) holds a block not yet handed
 * out, at VEMO_FLUSH and VEMO_FINISH (which hand out every block), at a
 * frame's end, and on decoding when it is given no input at all: so a
 * caller whose input has ended gets every block it handed in with a call
 * with an empty input window. Else a call hands out only the blocks the
 * workers have finished, so its work is bounded by the slots (up to a
 * block's coding each), not by its windows. The bytes and the results
 * are those without workers; only when the bytes come out differs, and a
 * damaged frame may be read further before its damage is reported.
 *
 * The plain stream is one sequence of symbols from start to end: with
 * workers, vemo_compress_buffer, vemo_compress_stream, vemo_compress_file
 * and vemo_compress_push have one of them find each block's matches while
 * the calling thread codes them (blocks of 16 KiB and more; a push may
 * return while that worker goes on with its block), and it is decoded on
 * the calling thread. The bytes written, the
 * results and what a failure leaves in the output never depend on the
 * number of threads.
 *
 * Once every block of a frame is handed in, a worker with no block left
 * takes over the finding of matches of a block still being coded, so that
 * the last blocks are done by two threads each.
 *
 * vemo_set_threads gives `context` `threads` workers, each a thread of the
 * system with its own working state, room for two blocks in flight and
 * 1 MiB for its block's matches when another worker finds them,
 * vemo_thread_size() bytes (about 86 MiB, of which a block's buffers are
 * touched only as blocks fill them, and the working state only once a
 * frame's block comes to the worker), all allocated and started by
 * this call, with 1 MiB for the context (the plain stream's matches on
 * their way to the coder), and kept, idle between calls, until the count is set again or
 * the context is destroyed. 0 and 1 mean no worker (the calling thread
 * codes alone, and nothing is allocated); a count above VEMO_MAX_THREADS
 * counts as VEMO_MAX_THREADS; the count in force is kept without a change,
 * and a new count ends a push under way (a push after it returns
 * VEMO_INVALID).
 * Returns 0, or -1 when the memory or a thread could not be had, and then
 * the context has no worker. vemo_destroy_context stops and releases the
 * workers; the caller of a context made by vemo_init_context that was
 * given threads sets it back to 0 threads (vemo_set_threads(context, 0))
 * before releasing its memory, or the workers leak. Workers call none
 * of the caller's functions: reads, writes and progress stay on the
 * calling thread; and they run with every signal blocked but those of a
 * fault (SIGSEGV and the like), so that the program's signal handlers run
 * on its own threads alone. */
#define VEMO_MAX_THREADS 64
VEMO_API int vemo_set_threads(vemo_context* context, unsigned threads) VEMO_NOEXCEPT;

/* The number of workers of `context`, 0 when it has none. */
VEMO_API unsigned vemo_threads(const vemo_context* context) VEMO_NOEXCEPT;

/* Bytes vemo_set_threads allocates per worker; the same for every context
 * of this build. */
VEMO_API size_t vemo_thread_size(void) VEMO_NOEXCEPT;

/* Frames. A frame holds the content in blocks of at most 16 MiB, each
 * coded as a plain stream of its own (fresh tables: the bytes
 * vemo_compress_buffer writes for that block alone) or, when that would not
 * be shorter, stored as it is; each with its size and the low 32 bits of
 * the XXH64 of its bytes. Its end gives the block count, an index of the
 * blocks' sizes that a reader of a seekable file finds from the end, and
 * an XXH64 over the blocks' checksums. A frame of one block is at most 24
 * bytes longer than its plain stream; incompressible data grows by those
 * few bytes only. A frame holds at most 65,536 blocks (1 TiB); a longer
 * content is written as frames back to back, which every decoding function
 * reads as one content, as it reads a single frame.
 *
 * Decoding a frame needs nothing beyond the context: each block is decoded
 * into the context's block buffer (or a worker's, vemo_set_threads) and
 * checked before it is delivered, so
 * on VEMO_DAMAGED the output holds only blocks that were intact, and none
 * of the block in which the damage lies (nor of any block after it). */
/* Sets the format (vemo_format, above) that later buffer, stream and file
 * compressing calls on `context` write, until it is set again; a new
 * context writes VEMO_FORMAT_RAW, the plain stream. Decoding reads
 * both whatever it says. The stream and file calls need a staging buffer to
 * write frames (a block's coded bytes go out after its size), so
 * VEMO_FORMAT_FRAME allocates vemo_frame_staging_size() bytes (16 MiB and
 * 8 bytes) here, once; VEMO_FORMAT_RAW and vemo_destroy_context release
 * them, and VEMO_FORMAT_RAW so ends a frame compression push under way
 * (a push after it returns VEMO_INVALID). The caller of a context made by
 * vemo_init_context that was set to frames sets it back to VEMO_FORMAT_RAW
 * before releasing its memory, or the staging buffer leaks. Returns 0, or -1
 * (the setting unchanged) for an unknown format or when the memory cannot
 * be allocated. */
VEMO_API int vemo_set_format(vemo_context* context, vemo_format format) VEMO_NOEXCEPT;

/* The format set on `context`. */
VEMO_API vemo_format vemo_get_format(const vemo_context* context) VEMO_NOEXCEPT;

/* Bytes of the staging buffer that vemo_set_format allocates for frames. */
VEMO_API size_t vemo_frame_staging_size(void) VEMO_NOEXCEPT;

/* The largest size of the frames of `input_size` bytes: the input and 16
 * bytes per 16 MiB block started and 20 bytes per frame (a block that does
 * not shrink is stored), UINT64_MAX when that passes 64 bits. A capacity of
 * vemo_frame_bound(input_size) always suffices for vemo_compress_buffer on
 * a context set to frames. */
VEMO_API uint64_t vemo_frame_bound(uint64_t input_size) VEMO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VEMO_VEMO_H */

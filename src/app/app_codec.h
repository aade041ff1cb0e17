// The library calls of both programs, in one place: one whole run of the
// codec between two open streams, on the one context of the process.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vemo/vemo.h"

namespace vemo::app {

enum class CodecCall {
    kCompress,
    kDecompress,              // exactly one stream: anything after its end is damage
    kDecompressConcatenated,  // one or more streams back to back
};

// What one run did. On VEMO_READ_ERROR or VEMO_WRITE_ERROR, `systemError`
// is the errno of the read or write that failed (EIO when it set none);
// otherwise 0. The counts are those of the library, on failure too.
struct CodecRun {
    vemo_result result = VEMO_OK;
    int systemError = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // Restoring frames: the blocks the library handed out, one write each,
    // each whole and only once its check matched; the block after them is
    // where damage lies. (A plain stream's blocks come in several writes.)
    std::uint64_t blocksOut = 0;
};

// The library's version, such as "1.0.0".
const char* libraryVersion();

// Makes the context on first use: it is about 21 MiB and serves every run
// of the process in turn. False when its memory cannot be had; the
// programs say "out of memory" each at its own point.
bool codecReady();

// What compressing runs write from now on: frames, or with `plain` the
// plain stream of vemo e. Requires codecReady(). False, the setting
// unchanged, when the memory that frames need cannot be had.
bool codecWritePlain(bool plain);

// Gives the codec `threads` workers for frames from now on (0 or 1: none),
// each of vemo_thread_size() bytes, allocated here. Requires codecReady().
// False when they cannot be had: the codec then codes on the calling
// thread alone, which writes the same bytes.
bool codecThreads(unsigned threads);

// What vemoz may ask of a run besides the streams.
struct CodecExtras {
    bool progressOffTerminal = false;  // the progress line even when standard error is no terminal
    // `output` is a regular file of its own, written from its start: whole
    // blocks of zeros are skipped over and left as holes, and the file's
    // size set at the end, as `cp --sparse=auto` does.
    bool sparseOutput = false;
    // Restoring a plain stream from a regular file: a large one has the
    // context's pages faulted in on a helper thread while the main thread
    // decodes, where a second processor can run it (the first such run of
    // the process only). The same bytes either way.
    bool faultInContext = false;
};

// Runs `call` over everything `input` holds from its current position into
// `output`; a null `output` drops the data (vemoz -t). Requires
// codecReady(). Reads with fread and writes with fwrite alone; neither
// stream is closed or flushed. With a `progressLabel`, a large regular
// input shows a progress line starting with it when standard error is a
// terminal; the line is erased before the call returns.
CodecRun runCodec(CodecCall call, std::FILE* input, std::FILE* output, const char* progressLabel,
                  const CodecExtras& extras = {});

}  // namespace vemo::app

// The library calls of vemoz, in one place: one whole run of the codec
// between two open streams.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vemo::app {

// What one run did. On failure either readFailed or writeFailed is set, with
// `error` the errno of the failed call, or neither, and then `message` is the
// library's reason (damaged input, no memory).
struct CodecRun {
    bool ok = false;
    bool readFailed = false;
    bool writeFailed = false;
    int error = 0;
    const char* message = "";
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
};

// The library's version, such as "1.0.0".
const char* libraryVersion();

// Compresses everything `input` holds from its current position into
// `output`, or restores it: one or more streams back to back, anything else
// after a stream being damage. A null `output` drops the data (a test).
// Reads with fread and writes with fwrite alone; neither stream is closed
// or flushed. With `showProgress`, a large regular input shows a progress
// line when standard error is a terminal.
CodecRun code(bool compress, std::FILE* input, std::FILE* output, bool showProgress);

}  // namespace vemo::app

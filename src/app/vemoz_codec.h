// The library calls of vemoz, in one place: one whole run of the codec
// between two open descriptors.
#pragma once

#include <cstdint>

namespace vemo::app {

// What one run did. On failure exactly one of readFailed and writeFailed is
// set, with `error` the errno, or neither, and then `message` is the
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

// Compresses (or restores, one or more streams back to back) everything
// `input` holds from its current offset into `output`, which is written
// only by write(2). With `showProgress`, a large regular input on a terminal
// shows a progress line on standard error.
CodecRun code(bool compress, int input, int output, bool showProgress);

// Decodes `input` as `code` does and drops the data.
CodecRun decodeToNothing(int input, bool showProgress);

}  // namespace vemo::app

// Progress on a terminal for long runs.
//
// The codec reads its input through stdio alone, so the display needs no hook
// in it: the input stream is swapped for one that forwards every read to the
// real file, counts the bytes and now and then redraws one line on the
// terminal. Nothing is shown unless the display goes to a terminal and the
// input is large, so scripts and logs see exactly the program's messages.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vemo::app {

// Inputs up to this size finish quickly enough to need no display.
inline constexpr std::uint64_t kProgressMinimumSize = std::uint64_t{64} << 20;

// A few redraws a second: often enough to look alive, rarely enough to cost
// nothing and not to flicker.
inline constexpr std::uint64_t kProgressIntervalNs = 250'000'000;

struct ProgressOptions {
    int terminal = 2;                                  // descriptor the line is drawn on
    std::uint64_t minimumSize = kProgressMinimumSize;  // inputs up to this size show nothing
    std::uint64_t intervalNs = kProgressIntervalNs;    // least time between two redraws
};

// Returns `input` itself unless `options.terminal` is a terminal, `input` is
// a regular file larger than `options.minimumSize`, and the platform can make
// custom streams (glibc's fopencookie). Otherwise returns a read-only stream
// that delivers the same bytes and errors as `input`, draws "vemo: NN%" and
// the rate in MB/s (10^6 bytes a second) at its first read and then at most
// once per `options.intervalNs`; closing it erases the line and closes
// `input`. One display exists at a time: a second wrap while one is open
// returns its `input` unchanged.
std::FILE* progressWrap(std::FILE* input, const ProgressOptions& options = {});

// Erases the progress line, if one is shown, leaving the cursor at the start
// of the empty line; call it before printing anything after the run. Uses only
// write(2), so a signal handler may call it.
void progressClear() noexcept;

}  // namespace vemo::app

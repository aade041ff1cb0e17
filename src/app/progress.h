// Progress on a terminal for long runs.
//
// The library reports how much of its input it has read (vemo_set_progress),
// and the display redraws one line on the terminal now and then. Nothing is
// shown unless the display goes to a terminal and the input is large, so
// scripts and logs see exactly the program's messages.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vemo/vemo.hpp"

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
    const char* label = "vemo";                        // the program's name, starting the line
    bool offTerminal = false;  // drawn on `terminal` even when it is not one (--progress)
};

// Sets up the display for a run on `context` that reads `input`, when
// `options.terminal` is a terminal (or `options.offTerminal` is set) and
// `input` is a regular file larger than
// `options.minimumSize`, and returns true; otherwise changes nothing and
// returns false. The display draws "LABEL: NN%" of the input's size and the
// rate in MB/s (10^6 bytes a second) at the first report and then at most
// once per `options.intervalNs`, for the stream calls on `context` from then
// on; the caller erases the line with progressClear after the run. One
// display exists at a time.
bool progressAttach(Context& context, std::FILE* input, const ProgressOptions& options = {});

// Erases the progress line, if one is shown, leaving the cursor at the start
// of the empty line; call it before printing anything after the run. Uses only
// writeDescriptor (app/platform.h), so a signal handler may call it.
void progressClear() noexcept;

}  // namespace vemo::app

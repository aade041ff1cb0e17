/*
 * Draws a one-line progress display from reports of the input bytes read. progressAttach resets
 * the one static Display and registers its address with the context, so each report reaches
 * onProgress, which stores the count and calls draw when a redraw is due. draw records the
 * descriptor and the width in two separate signal-safe variables, and progressClear works from
 * those alone.
 */
#include "app/progress.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "app/platform.h"

namespace vemo::app {
namespace {

// The longest line drawn: "vemoz: 100%  99999999.9 MB/s" fits with room.
constexpr std::size_t kLineCapacity = 64;

struct Display {
    const char* label = "vemo";
    int terminal = -1;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    std::uint64_t intervalNs = 0;
    std::uint64_t startNs = 0;
    std::uint64_t lastDrawNs = 0;
    bool drawnOnce = false;
};

Display display;

// The terminal and the width of the text now on its line: what progressClear
// erases. A signal handler may read them, so they are all that it touches.
volatile std::sig_atomic_t shownTerminal = -1;
volatile std::sig_atomic_t shownWidth = 0;

// A steady clock never steps back, so the unsigned differences taken from it do not wrap.
std::uint64_t nowNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void draw(Display& d, std::uint64_t now) {
    // The first test also keeps the share at 100 when the file grows during the run.
    const std::uint64_t share = d.done >= d.size ? 100 : d.done * 100 / d.size;
    char line[kLineCapacity + 2];
    int length = 0;
    const std::uint64_t elapsed = now - d.startNs;
    if (d.drawnOnce && elapsed > 0) {
        // Bytes per nanosecond times 1000 is MB/s: 50,000,000 bytes in 250,000,000 ns give 200.0.
        const double rate = static_cast<double>(d.done) * 1000.0 / static_cast<double>(elapsed);
        length = std::snprintf(line, sizeof line, "\r%s: %3u%%  %.1f MB/s", d.label,
                               static_cast<unsigned>(share), rate);
    } else {
        length =
            std::snprintf(line, sizeof line, "\r%s: %3u%%", d.label, static_cast<unsigned>(share));
    }
    if (length <= 0) {
        return;
    }
    // snprintf returns the untruncated length, so a long label is cut to what the buffer holds,
    // without the terminating null.
    std::size_t used = static_cast<std::size_t>(length) < sizeof line
                           ? static_cast<std::size_t>(length)
                           : sizeof line - 1;
    // Blank out what is left of a longer earlier line.
    const std::size_t width = used - 1;
    const auto previous = static_cast<std::size_t>(shownWidth);
    char padded[2 * kLineCapacity + 4];
    std::memcpy(padded, line, used);
    // With 23 columns shown and a new text of 22, one space is added.
    for (std::size_t column = width; column < previous && used < sizeof padded; ++column) {
        padded[used++] = ' ';
    }
    writeDescriptor(d.terminal, padded, used);
    // Stored before the width, so a handler that sees a nonzero width also finds a descriptor.
    shownTerminal = d.terminal;
    // The widest text is kept, as the padding still occupies those columns.
    shownWidth = static_cast<std::sig_atomic_t>(width > previous ? width : previous);
    d.lastDrawNs = now;
    d.drawnOnce = true;
}

// The library's report: `bytesIn` of the input read so far.
void onProgress(void* opaque, std::uint64_t bytesIn) {
    auto& d = *static_cast<Display*>(opaque);
    d.done = bytesIn;
    const std::uint64_t now = nowNs();
    if (!d.drawnOnce || now - d.lastDrawNs >= d.intervalNs) {
        draw(d, now);
    }
}

}  // namespace

bool progressAttach(Context& context, std::FILE* input, const ProgressOptions& options) {
    std::uint64_t size = 0;
    if (input == nullptr || (!options.offTerminal && !isTerminalDescriptor(options.terminal)) ||
        !regularFileSize(input, size) || size <= options.minimumSize) {
        return false;
    }
    // The label is kept as a pointer and must outlive the run. The shown width is not reset, so a
    // line still on the terminal can be erased.
    display = Display{};
    display.label = options.label;
    display.terminal = options.terminal;
    display.size = size;
    display.intervalNs = options.intervalNs;
    display.startNs = nowNs();
    setProgress(context, onProgress, &display);
    return true;
}

void progressClear() noexcept {
    const auto width = static_cast<std::size_t>(shownWidth);
    if (width == 0) {
        return;
    }
    char blank[2 * kLineCapacity + 4];
    std::size_t used = 0;
    blank[used++] = '\r';
    // The bound leaves room for the final carriage return.
    for (std::size_t column = 0; column < width && used + 1 < sizeof blank; ++column) {
        blank[used++] = ' ';
    }
    blank[used++] = '\r';
    writeDescriptor(shownTerminal, blank, used);
    // A second call then writes nothing, and the next draw needs no padding.
    shownWidth = 0;
}

}  // namespace vemo::app

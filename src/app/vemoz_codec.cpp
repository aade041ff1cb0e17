#include "app/vemoz_codec.h"

#include <cerrno>
#include <cstddef>

#include "app/progress.h"
#include "vemo/vemo.hpp"

namespace vemo::app {
namespace {

// A stream handed to the library, with the errno of its first failure.
struct Side {
    std::FILE* file = nullptr;  // null on the output side drops the data
    int error = 0;
};

extern "C" ptrdiff_t readSide(void* opaque, void* buffer, size_t capacity) {
    auto& side = *static_cast<Side*>(opaque);
    // fread may have met the end while giving a short count; reading again
    // would make a terminal wait for a second ^D.
    if (std::feof(side.file) != 0) {
        return 0;
    }
    errno = 0;
    const std::size_t got = std::fread(buffer, 1, capacity, side.file);
    if (got == 0 && std::ferror(side.file) != 0) {
        side.error = errno != 0 ? errno : EIO;
        return -1;
    }
    return static_cast<ptrdiff_t>(got);
}

extern "C" int writeSide(void* opaque, const void* bytes, size_t size) {
    auto& side = *static_cast<Side*>(opaque);
    errno = 0;
    if (side.file != nullptr && std::fwrite(bytes, 1, size, side.file) != size) {
        side.error = errno != 0 ? errno : EIO;
        return -1;
    }
    return 0;
}

// One context for the whole run of the program, made on first use: it is
// about 21 MiB and serves every file in turn.
vemo_context* sharedContext() {
    static vemo_context* context = vemo_create_context();
    return context;
}

}  // namespace

const char* libraryVersion() { return vemo_version_string(); }

CodecRun code(bool compress, std::FILE* input, std::FILE* output, bool showProgress) {
    CodecRun run;
    vemo_context* context = sharedContext();
    if (context == nullptr) {
        run.message = "out of memory";
        return run;
    }
    // The display of an earlier, larger input must not go on for this one.
    vemo_set_progress(context, nullptr, nullptr);
    if (showProgress) {
        ProgressOptions options;
        options.label = "vemoz";
        progressAttach(*context, input, options);
    }
    Side source{input, 0};
    Side sink{output, 0};
    vemo_totals totals{};
    const vemo_result result =
        compress
            ? vemo_compress_stream(context, readSide, &source, writeSide, &sink, &totals)
            : vemo_decompress_concatenated(context, readSide, &source, writeSide, &sink, &totals);
    progressClear();
    run.bytesIn = totals.bytes_in;
    run.bytesOut = totals.bytes_out;
    run.ok = result == VEMO_OK;
    if (result == VEMO_READ_ERROR) {
        run.readFailed = true;
        run.error = source.error != 0 ? source.error : EIO;
    } else if (result == VEMO_WRITE_ERROR) {
        run.writeFailed = true;
        run.error = sink.error != 0 ? sink.error : EIO;
    } else if (!run.ok) {
        run.message = vemo_result_message(result);
    }
    return run;
}

}  // namespace vemo::app

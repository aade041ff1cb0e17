#include "app/vemoz_codec.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

#include "app/progress.h"
#include "vemo/vemo.h"

namespace vemo::app {
namespace {

// One side of a run, with the errno of its first failure.
struct Source {
    std::FILE* file = nullptr;
    int error = 0;
};

struct Sink {
    int fd = -1;  // -1 drops the data
    int error = 0;
};

extern "C" ptrdiff_t readSource(void* opaque, void* buffer, size_t capacity) {
    auto& source = *static_cast<Source*>(opaque);
    const std::size_t got = std::fread(buffer, 1, capacity, source.file);
    if (got == 0 && std::ferror(source.file) != 0) {
        source.error = errno != 0 ? errno : EIO;
        return -1;
    }
    return static_cast<ptrdiff_t>(got);
}

extern "C" int writeSink(void* opaque, const void* bytes, size_t size) {
    auto& sink = *static_cast<Sink*>(opaque);
    const auto* next = static_cast<const char*>(bytes);
    while (sink.fd >= 0 && size > 0) {
        const ssize_t put = ::write(sink.fd, next, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            sink.error = put < 0 ? errno : EIO;
            return -1;
        }
        next += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// One context for the whole run of the program, made on first use: it is
// about 21 MiB and serves every file in turn.
vemo_context* sharedContext() {
    static vemo_context* context = vemo_create_context();
    return context;
}

CodecRun run(bool compress, int input, int output, bool showProgress) {
    CodecRun result;
    vemo_context* context = sharedContext();
    if (context == nullptr) {
        result.message = "out of memory";
        return result;
    }
    // The input goes through stdio so that the progress display can wrap
    // it; a duplicate descriptor leaves the caller's open.
    const int own = ::dup(input);
    Source source{own >= 0 ? ::fdopen(own, "rb") : nullptr, 0};
    if (source.file == nullptr) {
        result.readFailed = true;
        result.error = errno;
        if (own >= 0) {
            ::close(own);
        }
        return result;
    }
    if (showProgress) {
        source.file = progressWrap(source.file);
    }
    Sink sink{output, 0};
    vemo_totals totals{};
    const vemo_result code =
        compress ? vemo_compress_stream(context, readSource, &source, writeSink, &sink, &totals)
                 : vemo_decompress_concatenated(context, readSource, &source, writeSink, &sink,
                                                &totals);
    progressClear();
    std::fclose(source.file);
    result.bytesIn = totals.bytes_in;
    result.bytesOut = totals.bytes_out;
    result.ok = code == VEMO_OK;
    if (code == VEMO_READ_ERROR) {
        result.readFailed = true;
        result.error = source.error != 0 ? source.error : EIO;
    } else if (code == VEMO_WRITE_ERROR) {
        result.writeFailed = true;
        result.error = sink.error != 0 ? sink.error : EIO;
    } else if (!result.ok) {
        result.message = vemo_result_message(code);
    }
    return result;
}

}  // namespace

const char* libraryVersion() { return VEMO_VERSION_STRING; }

CodecRun code(bool compress, int input, int output, bool showProgress) {
    return run(compress, input, output, showProgress);
}

CodecRun decodeToNothing(int input, bool showProgress) {
    return run(false, input, -1, showProgress);
}

}  // namespace vemo::app

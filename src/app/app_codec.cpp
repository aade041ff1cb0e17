#include "app/app_codec.h"

#include <cerrno>
#include <cstddef>

#include "app/progress.h"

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

vemo_context* sharedContext() {
    static vemo_context* const context = vemo_create_context();
    return context;
}

}  // namespace

const char* libraryVersion() { return vemo_version_string(); }

bool codecReady() { return sharedContext() != nullptr; }

CodecRun runCodec(CodecCall call, std::FILE* input, std::FILE* output, const char* progressLabel) {
    vemo_context* const context = sharedContext();
    // The display of an earlier, larger input must not go on for this one.
    vemo_set_progress(context, nullptr, nullptr);
    if (progressLabel != nullptr) {
        ProgressOptions options;
        options.label = progressLabel;
        progressAttach(*context, input, options);
    }
    Side source{input, 0};
    Side sink{output, 0};
    vemo_totals totals{0, 0};
    CodecRun run;
    switch (call) {
        case CodecCall::kCompress:
            run.result =
                vemo_compress_stream(context, readSide, &source, writeSide, &sink, &totals);
            break;
        case CodecCall::kDecompress:
            run.result =
                vemo_decompress_stream(context, readSide, &source, writeSide, &sink, &totals);
            break;
        case CodecCall::kDecompressConcatenated:
            run.result =
                vemo_decompress_concatenated(context, readSide, &source, writeSide, &sink, &totals);
            break;
    }
    progressClear();
    run.bytesIn = totals.bytes_in;
    run.bytesOut = totals.bytes_out;
    if (run.result == VEMO_READ_ERROR) {
        run.systemError = source.error != 0 ? source.error : EIO;
    } else if (run.result == VEMO_WRITE_ERROR) {
        run.systemError = sink.error != 0 ? sink.error : EIO;
    }
    return run;
}

}  // namespace vemo::app

// The push calls against the buffer calls on one file, both ways, timed
// side by side in interleaved rounds through the public header: each round
// runs the four forms one after another, so that a change in the machine's
// load reaches them alike. Prints each form's median and the push forms'
// times relative to the buffer forms'.
//
//     taskset -c N build/ci/bench/push_side_by_side FILE [ROUNDS] [WINDOW]
//
// With a form's name after the file (buffer-e, push-e, buffer-d, push-d)
// it runs that form once and nothing else, for an instruction count (less
// that of the form "none", which only reads and compresses the file):
//
//     valgrind --tool=callgrind build/ci/bench/push_side_by_side FILE push-d
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vemo/vemo.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes readWhole(const char* path) {
    Bytes data;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return data;
    }
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    std::fclose(file);
    return data;
}

std::size_t bufferCompress(vemo_context* context, const Bytes& input, Bytes& output) {
    std::size_t size = 0;
    vemo_compress_buffer(context, input.data(), input.size(), output.data(), output.size(), &size);
    return size;
}

std::size_t bufferDecompress(vemo_context* context, const Bytes& stream, Bytes& output) {
    std::size_t size = 0;
    vemo_decompress_buffer(context, stream.data(), stream.size(), output.data(), output.size(),
                           &size);
    return size;
}

// Windows of `window` bytes on both sides, moving through the whole input
// and output as a program with buffers of that size would.
std::size_t pushCompress(vemo_context* context, const Bytes& input, Bytes& output,
                         std::size_t window) {
    vemo_compress_begin(context, VEMO_FORMAT_RAW);
    std::size_t taken = 0;
    std::size_t written = 0;
    vemo_result result = VEMO_PENDING;
    while (result == VEMO_PENDING) {
        const std::size_t inEnd = std::min(input.size(), taken + window);
        const std::size_t outEnd = std::min(output.size(), written + window);
        vemo_in_buffer in{input.data(), inEnd, taken};
        vemo_out_buffer out{output.data(), outEnd, written};
        result = vemo_compress_push(context, &in, &out,
                                    inEnd == input.size() ? VEMO_FINISH : VEMO_CONTINUE);
        taken = in.pos;
        written = out.pos;
    }
    return result == VEMO_OK ? written : 0;
}

std::size_t pushDecompress(vemo_context* context, const Bytes& stream, Bytes& output,
                           std::size_t window) {
    vemo_decompress_begin(context);
    std::size_t taken = 0;
    std::size_t written = 0;
    vemo_result result = VEMO_PENDING;
    while (result == VEMO_PENDING && written < output.size()) {
        const std::size_t inEnd = std::min(stream.size(), taken + window);
        const std::size_t outEnd = std::min(output.size(), written + window);
        vemo_in_buffer in{stream.data(), inEnd, taken};
        vemo_out_buffer out{output.data(), outEnd, written};
        result = vemo_decompress_push(context, &in, &out);
        taken = in.pos;
        written = out.pos;
    }
    return result == VEMO_OK ? written : 0;
}

double secondsOf(const std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [ROUNDS [WINDOW] | FORM]\n", argv[0]);
        return 2;
    }
    const Bytes input = readWhole(argv[1]);
    const std::string form = argc > 2 ? argv[2] : "";
    // "none" does only what every form does first, the baseline to take
    // off the others' counts.
    const bool once = form == "buffer-e" || form == "push-e" || form == "buffer-d" ||
                      form == "push-d" || form == "none";
    const int rounds = argc > 2 && !once ? std::atoi(argv[2]) : 11;
    const std::size_t window = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 65536;
    vemo_context* context = vemo_create_context();
    if (input.empty() || context == nullptr || rounds < 1 || window < 1) {
        std::fprintf(stderr, "%s: cannot read the file or make a context\n", argv[0]);
        return 1;
    }
    Bytes stream(static_cast<std::size_t>(vemo_compress_bound(input.size())));
    stream.resize(bufferCompress(context, input, stream));
    Bytes scratch(std::max(stream.capacity(), input.size()));
    if (once) {
        std::size_t size = 0;
        if (form == "buffer-e") {
            size = bufferCompress(context, input, scratch);
        } else if (form == "push-e") {
            size = pushCompress(context, input, scratch, window);
        } else if (form == "buffer-d") {
            size = bufferDecompress(context, stream, scratch);
        } else if (form == "push-d") {
            size = pushDecompress(context, stream, scratch, window);
        }
        std::printf("%s: %zu bytes\n", form.c_str(), size);
        vemo_destroy_context(context);
        return 0;
    }
    std::vector<double> times[4];
    bool same = true;
    for (int round = 0; round < rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        same = same && bufferCompress(context, input, scratch) == stream.size();
        times[0].push_back(secondsOf(start));
        start = std::chrono::steady_clock::now();
        same = same && pushCompress(context, input, scratch, window) == stream.size() &&
               std::memcmp(scratch.data(), stream.data(), stream.size()) == 0;
        times[1].push_back(secondsOf(start));
        start = std::chrono::steady_clock::now();
        same = same && bufferDecompress(context, stream, scratch) == input.size();
        times[2].push_back(secondsOf(start));
        start = std::chrono::steady_clock::now();
        same = same && pushDecompress(context, stream, scratch, window) == input.size() &&
               std::memcmp(scratch.data(), input.data(), input.size()) == 0;
        times[3].push_back(secondsOf(start));
    }
    const double mib = static_cast<double>(input.size()) / (1024.0 * 1024.0);
    const char* const names[] = {"buffer e", "push e", "buffer d", "push d"};
    std::printf("%s: %zu bytes, %zu compressed, %d rounds, windows of %zu bytes%s\n", argv[1],
                input.size(), stream.size(), rounds, window, same ? "" : " (RESULTS DIFFER)");
    for (int i = 0; i < 4; ++i) {
        const double t = median(times[i]);
        std::printf("  %-9s %8.2f ms  %7.1f MiB/s", names[i], t * 1000.0, mib / t);
        if (i % 2 == 1) {
            std::printf("  push/buffer %+.1f%%", (t / median(times[i - 1]) - 1.0) * 100.0);
        }
        std::printf("\n");
    }
    vemo_destroy_context(context);
    return same ? 0 : 1;
}

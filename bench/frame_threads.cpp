// frame_threads: frames through the library with a number of workers, from
// standard input to standard output, for timing the whole process with
// /usr/bin/time (bench/README.md, "Frames on many cores").
//   frame_threads c|d THREADS < input > output
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vemo/vemo.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "c") != 0 && std::strcmp(argv[1], "d") != 0)) {
        std::fprintf(stderr, "usage: frame_threads c|d THREADS < input > output\n");
        return 2;
    }
    vemo_context* context = vemo_create_context();
    if (context == nullptr || vemo_set_format(context, VEMO_FORMAT_FRAME) != 0 ||
        vemo_set_threads(context, static_cast<unsigned>(std::atoi(argv[2]))) != VEMO_OK) {
        std::fprintf(stderr, "frame_threads: out of memory\n");
        return 1;
    }
    const vemo_result result = argv[1][0] == 'c'
                                   ? vemo_compress_file(context, stdin, stdout, nullptr)
                                   : vemo_decompress_file(context, stdin, stdout, nullptr);
    vemo_destroy_context(context);
    if (result != VEMO_OK) {
        std::fprintf(stderr, "frame_threads: %s\n", vemo_result_message(result));
        return 1;
    }
    return 0;
}

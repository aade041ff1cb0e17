// frame_file: a file to frames and back through the library, for the
// recorder of the golden tables (bench/record_golden.sh --frames) and for
// measuring frames beside the plain stream.
//   usage: frame_file {e|d} <infile> <outfile>
// e writes the frames of the input; d restores any mix of frames and plain
// streams. Exit status 0, or 1 with a message.
#include <cstdio>
#include <cstring>

#include "vemo/vemo.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "e") != 0 && std::strcmp(argv[1], "d") != 0)) {
        std::fputs("usage: frame_file {e|d} <infile> <outfile>\n", stderr);
        return 1;
    }
    std::FILE* in = std::fopen(argv[2], "rb");
    std::FILE* out = in != nullptr ? std::fopen(argv[3], "wb") : nullptr;
    vemo_context* context = vemo_create_context();
    if (in == nullptr || out == nullptr || context == nullptr ||
        vemo_set_format(context, VEMO_FORMAT_FRAME) != 0) {
        std::fputs("frame_file: cannot open the files or make a context\n", stderr);
        return 1;
    }
    const vemo_result result = argv[1][0] == 'e' ? vemo_compress_file(context, in, out, nullptr)
                                                 : vemo_decompress_file(context, in, out, nullptr);
    vemo_destroy_context(context);
    std::fclose(in);
    if (std::fclose(out) != 0 || result != VEMO_OK) {
        std::fprintf(stderr, "frame_file: %s\n", vemo_result_message(result));
        return 1;
    }
    return 0;
}

// The vemo command: vemo {e|d} <infile> <outfile>.
#include <cstdio>
#include <cstring>

#include "app/progress.h"
#include "vemo/vemo.h"

namespace {

constexpr const char* kUsage = "usage: vemo {e|d} <infile> <outfile>\n";

// The compressed size as a percentage of the input size. The input size
// passes through single precision, as the ratio line always has.
double compressionRatio(std::uint64_t inputBytes, std::uint64_t outputBytes) {
    const float input = static_cast<float>(inputBytes);
    if (!(input > 0.0f) || outputBytes == 0) {
        return 0.0;
    }
    return static_cast<double>(outputBytes) * 100.0 / static_cast<double>(input);
}

int fail(const char* message) {
    std::fputs(message, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("vemo %s - LZP compressor\n", vemo::kVersion);
    if (argc != 4 || std::strlen(argv[1]) != 1 || (argv[1][0] != 'e' && argv[1][0] != 'd')) {
        std::fflush(stdout);
        return fail(kUsage);
    }
    const bool compressing = argv[1][0] == 'e';
    const char* inputPath = argv[2];
    const char* outputPath = argv[3];

    std::FILE* input = std::fopen(inputPath, "rb");
    if (input == nullptr) {
        std::fflush(stdout);
        return fail("i/o error\n");
    }
    std::FILE* output = std::fopen(outputPath, "wb");
    if (output == nullptr) {
        std::fflush(stdout);
        return fail("i/o error\n");
    }

    static vemo::Context* context = vemo::createContext();
    if (context == nullptr) {
        std::fflush(stdout);
        return fail("out of memory\n");
    }
    vemo::Totals totals;
    std::printf(compressing ? "encoding %s...\n" : "decoding %s...\n", inputPath);
    std::fflush(stdout);
    input = vemo::app::progressWrap(input);
    vemo::Result result = compressing ? vemo::compressStream(*context, input, output, &totals)
                                      : vemo::decompressStream(*context, input, output, &totals);
    vemo::app::progressClear();
    std::fclose(input);
    if (std::fclose(output) != 0 && result == vemo::Result::kOk) {
        result = vemo::Result::kWriteError;
    }
    if (result == vemo::Result::kDamaged) {
        return fail("corrupt or truncated input\n");
    }
    if (result != vemo::Result::kOk) {
        return fail("i/o error\n");
    }
    if (compressing) {
        std::printf("ratio: %.1f%%\n", compressionRatio(totals.bytesIn, totals.bytesOut));
    }
    std::printf("done\n");
    return 0;
}

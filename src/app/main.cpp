// The vemo command: vemo {e|d} <infile> <outfile>.
//
// A run never reports a failure as success and never leaves a partial
// output behind: every stream result is checked, a regular output is
// written to a new file that takes the output's name only once it is
// complete, and any failure or fatal signal removes that new file, so an
// existing output keeps its bytes. An output that names the input file is
// refused before anything is created. The files themselves are the
// platform layer's (app/platform.h); the codec call is the one vemoz makes
// too (app/app_codec.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/app_codec.h"
#include "app/frame_listing.h"
#include "app/platform.h"
#include "app/progress.h"

namespace {

constexpr const char* kUsage = "usage: vemo {e|d} <infile> <outfile>\n";
constexpr const char* kIoError = "i/o error\n";
constexpr const char* kDamaged = "corrupt or truncated input\n";
constexpr const char* kSameFile = "input and output are the same file\n";

// Every plain stream begins with this byte, and every frame with
// kFrameFirstByte; an input that begins with neither cannot be one.
constexpr int kStreamFirstByte = 0x00;

// Where the messages meant for standard output go: standard error instead
// when the output file is standard output, so that they never mix with the
// data.
std::FILE* gConsole = stdout;

// Ends a failed run: `message` is the one line on standard error, after
// what the console already holds.
int fail(const char* message) {
    std::fflush(gConsole);
    std::fputs(message, stderr);
    return 1;
}

int failRun(vemo::app::OutputFile& output, const char* message) {
    vemo::app::abandonOutput(output);
    return fail(message);
}

// The compressed size as a percentage of the input size. The input size
// passes through single precision, as the ratio line always has.
double compressionRatio(std::uint64_t inputBytes, std::uint64_t outputBytes) {
    const float input = static_cast<float>(inputBytes);
    if (!(input > 0.0f) || outputBytes == 0) {
        return 0.0;
    }
    return static_cast<double>(outputBytes) * 100.0 / static_cast<double>(input);
}

// Whether `input` can be a compressed stream, judged by its first byte, which
// stays to be read. VEMO_DAMAGED for an empty input or any other first byte.
vemo_result checkStreamStart(std::FILE* input) {
    const int first = std::fgetc(input);
    if (first == EOF) {
        return std::ferror(input) != 0 ? VEMO_READ_ERROR : VEMO_DAMAGED;
    }
    std::ungetc(first, input);
    return first == kStreamFirstByte || first == vemo::app::kFrameFirstByte ? VEMO_OK
                                                                            : VEMO_DAMAGED;
}

}  // namespace

int main(int argc, char** argv) {
    if (!vemo::app::prepareProcess()) {
        return 1;
    }
    argv = vemo::app::commandLineArguments(argc, argv);
    const bool validCommand =
        argc == 4 && std::strlen(argv[1]) == 1 && (argv[1][0] == 'e' || argv[1][0] == 'd');
    if (validCommand && vemo::app::namesStandardOutput(argv[3])) {
        gConsole = stderr;
    }
    std::fprintf(gConsole, "vemo %s - LZP compressor\n", vemo::app::libraryVersion());
    if (!validCommand) {
        return fail(kUsage);
    }
    const bool compressing = argv[1][0] == 'e';
    const char* inputPath = argv[2];
    const char* outputPath = argv[3];
    const char* startLine = compressing ? "encoding %s...\n" : "decoding %s...\n";

    vemo::app::InputFile input;
    if (!vemo::app::openInput(inputPath, input)) {
        return fail(kIoError);
    }
    if (vemo::app::isInputFile(input, outputPath)) {
        return fail(kSameFile);
    }
    // Refused before the output is created: the arguments swapped, for one,
    // never touch the compressed file.
    if (!compressing) {
        const vemo_result start = checkStreamStart(input.stream);
        if (start != VEMO_OK) {
            std::fprintf(gConsole, startLine, inputPath);
            return fail(start == VEMO_DAMAGED ? kDamaged : kIoError);
        }
    }
    if (!vemo::app::codecReady()) {
        return fail("out of memory\n");
    }
    // The plain stream's encoder parses on a worker while this thread codes,
    // where a second processor can run it.
    if (compressing && vemo::app::usableProcessors() > 1) {
        static_cast<void>(vemo::app::codecThreads(2));
    }
    // Frames are restored by a worker per processor, up to eight; a plain
    // stream is one sequence and is decoded on this thread alone. Without
    // the workers' memory the same bytes come, more slowly.
    vemo::app::CodecExtras extras;
    if (!compressing) {
        const int first = std::fgetc(input.stream);  // checkStreamStart saw it: not EOF
        std::ungetc(first, input.stream);
        if (first == vemo::app::kFrameFirstByte) {
            static_cast<void>(vemo::app::codecThreads(std::min(vemo::app::onlineProcessors(), 8u)));
        } else {
            extras.faultInContext = true;
        }
    }
    vemo::app::setSignalCleanup(vemo::app::progressClear);
    vemo::app::OutputFile output;
    if (!vemo::app::openOutput(outputPath, input, output)) {
        return fail(kIoError);
    }

    std::fprintf(gConsole, startLine, inputPath);
    std::fflush(gConsole);
    const vemo::app::CodecRun run = vemo::app::runCodec(
        compressing ? vemo::app::CodecCall::kCompress : vemo::app::CodecCall::kDecompress,
        input.stream, output.stream, "vemo", extras);
    vemo_result result = run.result;
    // A failed flush is a write error, which only a read error outranks.
    if (std::fflush(output.stream) != 0 && result != VEMO_READ_ERROR) {
        result = VEMO_WRITE_ERROR;
    }
    if (std::fclose(input.stream) != 0 && result == VEMO_OK) {
        result = VEMO_READ_ERROR;
    }
    if (result == VEMO_DAMAGED) {
        return failRun(output, kDamaged);
    }
    if (result != VEMO_OK) {
        return failRun(output, kIoError);
    }
    if (!vemo::app::completeOutput(output)) {
        return fail(kIoError);
    }

    if (compressing) {
        std::fprintf(gConsole, "ratio: %.1f%%\n", compressionRatio(run.bytesIn, run.bytesOut));
    }
    std::fprintf(gConsole, "done\n");
    return 0;
}

// The vemo command: vemo {e|d} <infile> <outfile>.
//
// A run never reports a failure as success and never leaves a partial
// output behind: every stream result is checked, and after any failure
// once the output is open (an error, damaged input, or a fatal signal) an
// output that is a regular file is removed. Devices and pipes are never
// removed. An output that names the input file is refused before anything
// is truncated.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "app/progress.h"
#include "vemo/vemo.hpp"

namespace {

constexpr const char* kUsage = "usage: vemo {e|d} <infile> <outfile>\n";
constexpr const char* kIoError = "i/o error\n";
constexpr const char* kDamaged = "corrupt or truncated input\n";
constexpr const char* kSameFile = "input and output are the same file\n";

// Signals after which gzip and xz remove their partial output too.
constexpr int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The output to remove when a fatal signal arrives, or null. The handler
// reads these and nothing else; the path is set before the flag.
const char* volatile gPartialOutput = nullptr;
volatile std::sig_atomic_t gRemoveOnSignal = 0;

// Removes the partial output, then dies of the same signal, so the parent
// sees what killed the run. Only async-signal-safe calls.
extern "C" void onFatalSignal(int signal) {
    vemo::app::progressClear();
    if (gRemoveOnSignal != 0) {
        unlink(gPartialOutput);
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    // Blocked while this handler runs: delivered with the default action
    // as soon as it returns.
    raise(signal);
}

// Installs the handler for every fatal signal that is not ignored: a run
// started with a signal ignored (nohup, a background job) keeps it so.
void catchFatalSignals() {
    for (const int signal : kFatalSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : kFatalSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal, &action, nullptr);
    }
}

// The output stream of a run and what to do with it when the run fails.
struct Output {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    bool regular = false;  // only a regular file is removed after a failure
};

// True when `path` exists and is the regular file `input` (same device and
// inode): the same path, another spelling of it, a hard or a symbolic link.
bool isInputFile(const struct stat& input, const char* path) {
    struct stat target {};
    return S_ISREG(input.st_mode) && stat(path, &target) == 0 && target.st_dev == input.st_dev &&
           target.st_ino == input.st_ino;
}

// Opens the output for writing, created or truncated, with no permission
// bit that the input lacks (an existing file is narrowed the same way).
// Arms the removal on a fatal signal for a regular output.
bool openOutput(Output& output, const char* path, mode_t inputMode) {
    const mode_t allowed = inputMode & 0777;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, allowed);
    if (fd < 0) {
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0) {
        close(fd);
        return false;
    }
    output.path = path;
    output.regular = S_ISREG(opened.st_mode);
    if (output.regular) {
        gPartialOutput = path;
        gRemoveOnSignal = 1;
        catchFatalSignals();
        if ((opened.st_mode & 0777 & ~allowed) != 0) {
            // Best effort: a file owned by someone else keeps its mode.
            fchmod(fd, opened.st_mode & allowed);
        }
    }
    output.file = fdopen(fd, "wb");
    if (output.file == nullptr) {
        close(fd);
        return false;
    }
    return true;
}

// Ends a failed run: the partial output goes (when it is a regular file)
// and `message` is the one line on standard error.
int failRun(const Output& output, const char* message) {
    gRemoveOnSignal = 0;
    if (output.regular) {
        unlink(output.path);
    }
    std::fflush(stdout);
    std::fputs(message, stderr);
    return 1;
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

int fail(const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("vemo %s - LZP compressor\n", vemo::kVersion);
    if (argc != 4 || std::strlen(argv[1]) != 1 || (argv[1][0] != 'e' && argv[1][0] != 'd')) {
        return fail(kUsage);
    }
    const bool compressing = argv[1][0] == 'e';
    const char* inputPath = argv[2];
    const char* outputPath = argv[3];

    std::FILE* input = std::fopen(inputPath, "rb");
    struct stat inputStat {};
    if (input == nullptr || fstat(fileno(input), &inputStat) != 0) {
        return fail(kIoError);
    }
    if (isInputFile(inputStat, outputPath)) {
        return fail(kSameFile);
    }
    static vemo::Context* context = vemo::createContext();
    if (context == nullptr) {
        return fail("out of memory\n");
    }
    Output output;
    if (!openOutput(output, outputPath, inputStat.st_mode)) {
        return failRun(output, kIoError);
    }

    std::printf(compressing ? "encoding %s...\n" : "decoding %s...\n", inputPath);
    std::fflush(stdout);
    vemo::Totals totals;
    vemo::app::progressAttach(*context, input);
    vemo::Result result = compressing
                              ? vemo::compressStream(*context, input, output.file, &totals)
                              : vemo::decompressStream(*context, input, output.file, &totals);
    vemo::app::progressClear();
    if (std::fclose(input) != 0 && result == vemo::Result::kOk) {
        result = vemo::Result::kReadError;
    }
    // Closing writes out what the stream still holds: it can fail too.
    if (std::fclose(output.file) != 0 && result == vemo::Result::kOk) {
        result = vemo::Result::kWriteError;
    }
    if (result == vemo::Result::kDamaged) {
        return failRun(output, kDamaged);
    }
    if (result != vemo::Result::kOk) {
        return failRun(output, kIoError);
    }
    gRemoveOnSignal = 0;  // the output is complete

    if (compressing) {
        std::printf("ratio: %.1f%%\n", compressionRatio(totals.bytesIn, totals.bytesOut));
    }
    std::printf("done\n");
    return 0;
}

// The vemoz command: vemo's streams with the command line of gzip and zstd,
// for pipes, `tar -I vemoz` and many files at once.
//
//   vemoz [OPTION]... [FILE]...
//
// With no FILE, or FILE "-", it is a filter from standard input to standard
// output. Each named FILE gives FILE.vemo (or, with -d, FILE.vemo gives
// FILE), written beside it under a temporary name and put in place only when
// complete; the input is kept unless --rm is given. Standard output carries
// data only; every message goes to standard error. The exit status is 0 when
// every input went well and 1 otherwise; one failed input does not stop the
// others.
//
// This file holds what is particular to vemoz: the options, the names of the
// outputs, what is refused and the messages. Safe outputs, signals and the
// codec come from the platform layer and the library.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/progress.h"
#include "app/vemoz_codec.h"
#include "app/vemoz_output.h"

namespace {

using vemo::app::CodecRun;

constexpr const char* kProgram = "vemoz";
constexpr const char* kDefaultSuffix = ".vemo";

// The names used for the standard streams in messages.
constexpr const char* kStdinName = "stdin";
constexpr const char* kStdoutName = "stdout";

constexpr const char* kHelp =
    "Usage: vemoz [OPTION]... [FILE]...\n"
    "Compress each FILE into FILE.vemo, or restore it with -d; keep the input.\n"
    "With no FILE, or when FILE is -, read standard input and write standard output.\n"
    "\n"
    "  -c, --stdout       write to standard output, keep the input\n"
    "  -d, --decompress   restore (also as unvemoz; vemozcat is vemoz -dc)\n"
    "  -f, --force        overwrite an existing output; read and write terminals;\n"
    "                     read symbolic links and files that are not regular\n"
    "  -k, --keep         keep each input (the default)\n"
    "      --rm           remove each input once its output is complete\n"
    "  -o, --output=FILE  write the output of the one input to FILE\n"
    "  -q, --quiet        print nothing but errors (the default)\n"
    "  -S, --suffix=SUF   use suffix SUF instead of .vemo\n"
    "  -t, --test         decode each FILE and discard the data; report damage\n"
    "  -v, --verbose      name each file with its sizes and ratio\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Several streams back to back restore as the concatenation of their data.\n"
    "Exit status: 0 when all went well, 1 when any input failed.\n";

enum class Mode { kCompress, kDecompress, kTest };

struct Options {
    Mode mode = Mode::kCompress;
    bool toStdout = false;     // -c
    bool removeInput = false;  // --rm; -k undoes it
    bool force = false;        // -f
    bool verbose = false;      // -v; -q undoes it
    const char* output = nullptr;  // -o FILE
    std::string suffix = kDefaultSuffix;
};

// The long options without a short form.
constexpr int kRemoveOption = 256;

constexpr const char* kShortOptions = "cdfhko:qS:tvV";
constexpr option kLongOptions[] = {
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"keep", no_argument, nullptr, 'k'},
    {"rm", no_argument, nullptr, kRemoveOption},
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {"suffix", required_argument, nullptr, 'S'},
    {"test", no_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// One line on standard error: "vemoz: NAME: reason", or "vemoz: reason"
// when `name` is null.
void report(const char* name, const char* reason) {
    vemo::app::progressClear();
    if (name != nullptr) {
        std::fprintf(stderr, "%s: %s: %s\n", kProgram, name, reason);
    } else {
        std::fprintf(stderr, "%s: %s\n", kProgram, reason);
    }
}

int usageError(const char* reason) {
    if (reason != nullptr) {
        report(nullptr, reason);
    }
    std::fprintf(stderr, "Try '%s --help' for more information.\n", kProgram);
    return 1;
}

// The name the program was started by, without its directory.
std::string invokedName(const char* argv0) {
    if (argv0 == nullptr) {
        return kProgram;
    }
    const char* slash = std::strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

// Parses the command line into `options` and the list of inputs. Returns -1
// to go on, or the exit status when the run ends here (help, version or a
// usage error).
int parseCommandLine(int argc, char** argv, Options& options, std::vector<const char*>& inputs) {
    const std::string invoked = invokedName(argc > 0 ? argv[0] : nullptr);
    if (invoked == "unvemoz") {
        options.mode = Mode::kDecompress;
    } else if (invoked == "vemozcat") {
        options.mode = Mode::kDecompress;
        options.toStdout = true;
    }
    // getopt names the program by argv[0] in its messages.
    static char programName[] = "vemoz";
    if (argc > 0) {
        argv[0] = programName;
    }
    int option = 0;
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 'c': options.toStdout = true; break;
            case 'd': options.mode = Mode::kDecompress; break;
            case 'f': options.force = true; break;
            case 'k': options.removeInput = false; break;
            case kRemoveOption: options.removeInput = true; break;
            case 'o': options.output = optarg; break;
            case 'q': options.verbose = false; break;
            case 'S': options.suffix = optarg; break;
            case 't': options.mode = Mode::kTest; break;
            case 'v': options.verbose = true; break;
            case 'h': std::fputs(kHelp, stdout); return std::fflush(stdout) == 0 ? 0 : 1;
            case 'V':
                std::printf("%s %s\n", kProgram, vemo::app::libraryVersion());
                return std::fflush(stdout) == 0 ? 0 : 1;
            default: return usageError(nullptr);  // getopt has said what is wrong
        }
    }
    for (int i = optind; i < argc; ++i) {
        inputs.push_back(argv[i]);
    }
    if (options.suffix.empty() || options.suffix.find('/') != std::string::npos) {
        return usageError(("invalid suffix '" + options.suffix + "'").c_str());
    }
    if (options.output != nullptr) {
        if (options.toStdout || options.mode == Mode::kTest) {
            return usageError("-o cannot be used with -c or -t");
        }
        if (inputs.size() > 1) {
            return usageError("-o takes at most one input");
        }
    }
    return -1;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The compressed size as a percentage of the original, for -v.
void printSummary(const Options& options, const char* inputName, const char* outputName,
                  const CodecRun& run) {
    if (!options.verbose) {
        return;
    }
    vemo::app::progressClear();
    const bool compressing = options.mode == Mode::kCompress;
    const std::uint64_t original = compressing ? run.bytesIn : run.bytesOut;
    const std::uint64_t compressed = compressing ? run.bytesOut : run.bytesIn;
    std::string ratio;
    if (original > 0) {
        char text[32];
        std::snprintf(text, sizeof text, " (%.1f%%)",
                      static_cast<double>(compressed) * 100.0 / static_cast<double>(original));
        ratio = text;
    }
    if (options.mode == Mode::kTest) {
        std::fprintf(stderr, "%s: ok, %" PRIu64 " => %" PRIu64 " bytes%s\n", inputName,
                     run.bytesIn, run.bytesOut, ratio.c_str());
    } else {
        std::fprintf(stderr, "%s -> %s: %" PRIu64 " => %" PRIu64 " bytes%s\n", inputName,
                     outputName, run.bytesIn, run.bytesOut, ratio.c_str());
    }
}

// Reports a failed codec run: the library's reason for damage, the system's
// for a read or write failure, naming the file that failed.
void reportCodecFailure(const CodecRun& run, const char* inputName, const char* outputName) {
    if (run.readFailed) {
        report(inputName, std::strerror(run.error));
    } else if (run.writeFailed) {
        report(outputName, std::strerror(run.error));
    } else {
        report(inputName, run.message);
    }
}

class Runner {
public:
    explicit Runner(const Options& options) : options_(options) {}

    // Processes one input ("-" is standard input); false when it failed.
    bool process(const char* name) {
        if (std::strcmp(name, "-") == 0) {
            return processStandardInput();
        }
        return processFile(name);
    }

private:
    bool compressing() const { return options_.mode == Mode::kCompress; }

    // The data written is compressed: it must not go to a terminal.
    bool refuseTerminalOutput(int fd) const {
        if (compressing() && !options_.force && isatty(fd) != 0) {
            report(kStdoutName, "will not write compressed data to a terminal; use -f to force it");
            return true;
        }
        return false;
    }

    bool processStandardInput() {
        if (!compressing() && !options_.force && isatty(STDIN_FILENO) != 0) {
            report(kStdinName, "will not read compressed data from a terminal; use -f to force it");
            return false;
        }
        struct stat status {};
        if (fstat(STDIN_FILENO, &status) != 0) {
            report(kStdinName, std::strerror(errno));
            return false;
        }
        return run(STDIN_FILENO, kStdinName, status, options_.output, false);
    }

    bool processFile(const char* name) {
        // A symbolic link is only followed with -f; the rest of the checks
        // apply to what the name leads to.
        struct stat status {};
        if (lstat(name, &status) != 0) {
            report(name, std::strerror(errno));
            return false;
        }
        const bool link = S_ISLNK(status.st_mode);
        if (link && stat(name, &status) != 0) {
            report(name, std::strerror(errno));
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            report(name, std::strerror(EISDIR));
            return false;
        }
        // Only an output made from the input's name is created beside it and
        // may replace the input (--rm): that is where a link or a device
        // would surprise. To standard output or in a test, any file reads.
        const bool namedOutput = !options_.toStdout && options_.mode != Mode::kTest;
        if (namedOutput && !options_.force) {
            if (link) {
                report(name, "is a symbolic link; use -f to follow it");
                return false;
            }
            if (!S_ISREG(status.st_mode)) {
                report(name, "is not a regular file; use -f to read it");
                return false;
            }
        }
        std::string outputName;
        if (options_.output != nullptr) {
            outputName = options_.output;
        } else if (namedOutput && !outputNameFor(name, outputName)) {
            return false;
        }
        const int fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            report(name, std::strerror(errno));
            return false;
        }
        const bool ok = run(fd, name, status, outputName.empty() ? nullptr : outputName.c_str(),
                            true);
        close(fd);
        if (ok && options_.removeInput && namedOutput && unlink(name) != 0) {
            report(name, std::strerror(errno));
            return false;
        }
        return ok;
    }

    // The output name made from the input's: FILE.vemo from FILE, FILE from
    // FILE.vemo. False, with the reason said, when the name does not serve.
    bool outputNameFor(const std::string& name, std::string& outputName) const {
        const std::string& suffix = options_.suffix;
        const bool suffixed = endsWith(name, suffix);
        if (compressing()) {
            if (suffixed && !options_.force) {
                report(name.c_str(),
                       ("already has the suffix " + suffix + "; use -f to compress it again")
                           .c_str());
                return false;
            }
            outputName = name + suffix;
            return true;
        }
        const std::size_t stem = name.size() - (suffixed ? suffix.size() : 0);
        if (!suffixed || stem == 0 || name[stem - 1] == '/') {
            report(name.c_str(), ("does not end in " + suffix + "; use -c or -o").c_str());
            return false;
        }
        outputName = name.substr(0, stem);
        return true;
    }

    // Codes the open input `fd` into the output named `outputPath` (standard
    // output when null or "-", nothing in a test). `fromFile` is true for a
    // named input, whose mode and times a file output takes.
    bool run(int fd, const char* inputName, const struct stat& inputStatus,
             const char* outputPath, bool fromFile) {
        if (options_.mode == Mode::kTest) {
            const CodecRun result = vemo::app::decodeToNothing(fd, options_.verbose);
            if (!result.ok) {
                reportCodecFailure(result, inputName, nullptr);
                return false;
            }
            printSummary(options_, inputName, nullptr, result);
            return true;
        }
        if (outputPath == nullptr || std::strcmp(outputPath, "-") == 0) {
            return runToStandardOutput(fd, inputName, inputStatus);
        }
        return runToFile(fd, inputName, inputStatus, outputPath, fromFile);
    }

    bool runToStandardOutput(int fd, const char* inputName, const struct stat& inputStatus) {
        if (refuseTerminalOutput(STDOUT_FILENO)) {
            return false;
        }
        // `vemoz -c f >> f` would read its own output without end.
        struct stat outputStatus {};
        if (fstat(STDOUT_FILENO, &outputStatus) == 0 &&
            vemo::app::sameFile(inputStatus, outputStatus)) {
            report(inputName, "input and output are the same file");
            return false;
        }
        const CodecRun result =
            vemo::app::code(compressing(), fd, STDOUT_FILENO, options_.verbose);
        if (!result.ok) {
            reportCodecFailure(result, inputName, kStdoutName);
            return false;
        }
        printSummary(options_, inputName, kStdoutName, result);
        return true;
    }

    bool runToFile(int fd, const char* inputName, const struct stat& inputStatus,
                   const char* outputPath, bool fromFile) {
        struct stat existing {};
        if (stat(outputPath, &existing) == 0) {
            if (vemo::app::sameFile(inputStatus, existing)) {
                report(inputName, "input and output are the same file");
                return false;
            }
            if (!options_.force) {
                report(outputPath, "already exists; use -f to overwrite it");
                return false;
            }
        }
        vemo::app::PendingOutput output;
        const int created = output.create(outputPath, fromFile ? &inputStatus : nullptr);
        if (created != 0) {
            report(outputPath, std::strerror(created));
            return false;
        }
        const CodecRun result = vemo::app::code(compressing(), fd, output.fd(), options_.verbose);
        if (!result.ok) {
            output.discard();
            reportCodecFailure(result, inputName, outputPath);
            return false;
        }
        const int committed = output.commit();
        if (committed != 0) {
            report(outputPath, std::strerror(committed));
            return false;
        }
        printSummary(options_, inputName, outputPath, result);
        return true;
    }

    const Options& options_;
};

}  // namespace

int main(int argc, char** argv) {
    vemo::app::prepareProcess();
    Options options;
    std::vector<const char*> inputs;
    const int ended = parseCommandLine(argc, argv, options, inputs);
    if (ended >= 0) {
        return ended;
    }
    if (inputs.empty()) {
        inputs.push_back("-");
    }
    Runner runner(options);
    bool allWell = true;
    for (const char* input : inputs) {
        allWell = runner.process(input) && allWell;
    }
    return allWell ? 0 : 1;
}

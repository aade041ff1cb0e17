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
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/app_codec.h"
#include "app/frame_listing.h"
#include "app/platform.h"
#include "app/progress.h"

namespace {

using vemo::app::CodecRun;

constexpr const char* kProgram = "vemoz";
constexpr const char* kDefaultSuffix = ".vemo";
// The bytes of each block of a plain stream but its last.
constexpr std::uint64_t kPlainBlockSize = std::uint64_t{16} << 20;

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
    "                     read symbolic links, files that are not regular and\n"
    "                     files with the setuid, setgid or sticky bit set\n"
    "  -k, --keep         keep each input (the default)\n"
    "  -l, --list         list each compressed FILE: its sizes, ratio, blocks and\n"
    "                     check, from the frame without decoding it; with -v,\n"
    "                     each block too\n"
    "      --rm           remove each input once its output is complete\n"
    "  -o, --output=FILE  write the output of the one input to FILE\n"
    "  -q, --quiet        print nothing but errors (the default)\n"
    "      --raw          write the plain stream of vemo e instead of a frame\n"
    "  -r, --recursive    compress (or restore) every file in the folders named\n"
    "  -S, --suffix=SUF   use suffix SUF instead of .vemo\n"
    "  -t, --test         decode each FILE, verify every checksum and discard the\n"
    "                     data; report damage\n"
    "  -T, --threads=N    code frames with N threads; 0 is one per processor (the\n"
    "                     default: one per processor, up to 8)\n"
    "  -v, --verbose      name each file with its sizes and ratio\n"
    "      --progress     show the progress of a large input on standard error,\n"
    "                     even without -v and off a terminal\n"
    "      --no-progress  never show it (by default: with -v, on a terminal)\n"
    "  -1 ... -19, --fast, --best, -n, -N, --no-name, --name\n"
    "                     accepted for gzip's and zstd's sake and ignored: there\n"
    "                     is one method, and no name or time is stored\n"
    "  -h, --help         show this help and exit\n"
    "  -V, --version      show the version and exit\n"
    "\n"
    "Frames and plain streams back to back restore as the concatenation of their\n"
    "data. Restoring, NAME stands for NAME.vemo when only that exists. With -dcf\n"
    "(as vemozcat -f), data that begins neither with the byte 0xB5 of a frame nor\n"
    "with the byte 0x00 of a plain stream is not vemo's and is copied as it is.\n"
    "Exit status: 0 when all went well, 1 when any input failed.\n";

enum class Mode { kCompress, kDecompress, kTest, kList };

// When the progress line is drawn: with -v on a terminal unless told.
enum class Progress { kWithVerbose, kAlways, kNever };

struct Options {
    Mode mode = Mode::kCompress;
    bool toStdout = false;     // -c
    bool removeInput = false;  // --rm; -k undoes it
    bool force = false;        // -f
    bool verbose = false;      // -v; -q undoes it
    bool recursive = false;    // -r
    bool plain = false;        // --raw: the plain stream, not a frame
    unsigned threads = 0;      // -T: workers for frames (0 or 1: the calling thread alone)
    Progress progress = Progress::kWithVerbose;
    const char* output = nullptr;  // -o FILE
    std::string suffix = kDefaultSuffix;
};

// The long options without a short form.
constexpr int kRemoveOption = 256;
constexpr int kProgressOption = 257;
constexpr int kNoProgressOption = 258;
// Options of other compressors that mean nothing here: a level, --fast and
// --best (one method does it all), -n and -N (no name or time is stored).
constexpr int kIgnoredOption = 259;
constexpr int kRawOption = 260;

// Workers by default: one per processor online, up to this many. More gain
// little on a file system's speed and cost vemo_thread_size() bytes each.
constexpr unsigned kDefaultMostThreads = 8;

// The digits are the levels of gzip and zstd: -19 reads as -1 -9.
constexpr const char* kShortOptions = "0123456789cdfhklnNo:qrS:tT:vV";
constexpr option kLongOptions[] = {
    {"stdout", no_argument, nullptr, 'c'},
    {"to-stdout", no_argument, nullptr, 'c'},
    {"decompress", no_argument, nullptr, 'd'},
    {"uncompress", no_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"keep", no_argument, nullptr, 'k'},
    {"list", no_argument, nullptr, 'l'},
    {"raw", no_argument, nullptr, kRawOption},
    {"rm", no_argument, nullptr, kRemoveOption},
    {"output", required_argument, nullptr, 'o'},
    {"progress", no_argument, nullptr, kProgressOption},
    {"no-progress", no_argument, nullptr, kNoProgressOption},
    {"recursive", no_argument, nullptr, 'r'},
    {"fast", optional_argument, nullptr, kIgnoredOption},
    {"best", no_argument, nullptr, kIgnoredOption},
    {"name", no_argument, nullptr, kIgnoredOption},
    {"no-name", no_argument, nullptr, kIgnoredOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"suffix", required_argument, nullptr, 'S'},
    {"test", no_argument, nullptr, 't'},
    {"threads", required_argument, nullptr, 'T'},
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

// The count of -T: digits alone; 0 stands for one per processor online.
bool parseThreads(const char* text, unsigned& threads) {
    unsigned long value = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || value > VEMO_MAX_THREADS) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*digit - '0');
    }
    // More than the library runs counts as its most, as it does.
    threads = value == 0 ? vemo::app::onlineProcessors()
                         : static_cast<unsigned>(std::min<unsigned long>(value, VEMO_MAX_THREADS));
    return true;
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
    options.threads = std::min(vemo::app::onlineProcessors(), kDefaultMostThreads);
    int option = 0;
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (option) {
            case 'c': options.toStdout = true; break;
            case 'd': options.mode = Mode::kDecompress; break;
            case 'f': options.force = true; break;
            case 'k': options.removeInput = false; break;
            case 'l': options.mode = Mode::kList; break;
            case kRawOption: options.plain = true; break;
            case kRemoveOption: options.removeInput = true; break;
            case 'o': options.output = optarg; break;
            case 'q': options.verbose = false; break;
            case 'r': options.recursive = true; break;
            case kProgressOption: options.progress = Progress::kAlways; break;
            case kNoProgressOption: options.progress = Progress::kNever; break;
            case 'S': options.suffix = optarg; break;
            case 't': options.mode = Mode::kTest; break;
            case 'T':
                if (!parseThreads(optarg, options.threads)) {
                    return usageError(
                        (std::string("invalid thread count '") + optarg + "'").c_str());
                }
                break;
            case 'v': options.verbose = true; break;
            case 'h': std::fputs(kHelp, stdout); return std::fflush(stdout) == 0 ? 0 : 1;
            case 'V':
                std::printf("%s %s\n", kProgram, vemo::app::libraryVersion());
                return std::fflush(stdout) == 0 ? 0 : 1;
            case 'n':
            case 'N':
            case kIgnoredOption: break;
            default:
                if (option >= '0' && option <= '9') {
                    break;  // a level
                }
                return usageError(nullptr);  // getopt has said what is wrong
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
        if (options.mode == Mode::kList) {
            return usageError("-o cannot be used with -l");
        }
        if (inputs.size() > 1) {
            return usageError("-o takes at most one input");
        }
        if (options.recursive) {
            return usageError("-o cannot be used with -r");  // a folder is many inputs
        }
        if (std::strcmp(options.output, "-") == 0) {
            options.output = nullptr;
            options.toStdout = true;
        }
    }
    return -1;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The line of -v for one input: the names, both sizes and the compressed
// size as a percentage of the original.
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
        std::fprintf(stderr, "%s: ok, %" PRIu64 " => %" PRIu64 " bytes%s\n", inputName, run.bytesIn,
                     run.bytesOut, ratio.c_str());
    } else {
        std::fprintf(stderr, "%s -> %s: %" PRIu64 " => %" PRIu64 " bytes%s\n", inputName,
                     outputName, run.bytesIn, run.bytesOut, ratio.c_str());
    }
}

// Reports a failed codec run: the library's reason for damage, the system's
// for a read or write failure, naming the file that failed. Damage in an
// input that begins with a frame names the block too, counted from 1
// through the whole input: the first that was not restored, as every block
// before it was restored whole and checked (damage in a frame's end counts
// as the block after its last).
void reportFailure(const CodecRun& run, const char* inputName, const char* outputName,
                   bool frame = false) {
    if (run.result == VEMO_READ_ERROR) {
        report(inputName, std::strerror(run.systemError));
    } else if (run.result == VEMO_WRITE_ERROR) {
        report(outputName, std::strerror(run.systemError));
    } else if (frame && run.result == VEMO_DAMAGED) {
        const std::string reason =
            "block " + std::to_string(run.blocksOut + 1) + ": " + vemo_result_message(run.result);
        report(inputName, reason.c_str());
    } else {
        report(inputName, vemo_result_message(run.result));
    }
}

// The run whose output could not be written out at the end: `error` is the
// errno of the call that failed.
CodecRun writeFailure(int error) {
    CodecRun run;
    run.result = VEMO_WRITE_ERROR;
    run.systemError = error;
    return run;
}

// An input, opened, with what its name says about it.
struct Input {
    vemo::app::InputFile file;
    const char* name = nullptr;  // for messages
    bool named = false;          // a file named on the command line, not standard input
    bool frame = false;          // restoring: it begins with a frame
};

// Standard input and output as they were when the program started. On a
// closed one prepareProcess puts the null device, so that no file takes its
// place; data read from or written to it would then be lost without a word,
// so such an input or output fails instead, as with gzip and zstd.
struct StartingStreams {
    bool inputClosed = false;
    bool outputClosed = false;
};

// Where an output goes: `name` in `folder` (the input's, or that of -o's
// path), which messages call `shown`; standard output (or nowhere, in a
// test) when `folder` is null.
struct Target {
    const vemo::app::Folder* folder = nullptr;
    vemo::app::Folder ofOutput;  // the folder of -o's path, opened
    std::string name;
    std::string shown;
};

class Runner {
public:
    Runner(const Options& chosen, StartingStreams streams) : options(chosen), starting(streams) {}

    // Processes one input named on the command line: with -r, a folder
    // stands for the files in it. False when anything failed.
    //
    // A named input is found as a name in the folder that holds it, opened
    // once; from there on every step (the input, the new output, its rename,
    // the removal of --rm, and the folders of -r) is taken relative to open
    // folders and never follows a symbolic link that was not asked for, so
    // that a folder swapped for a link during the run cannot lead it out of
    // the tree.
    bool visit(const char* operand) {
        if (std::strcmp(operand, "-") == 0) {
            return process(nullptr, operand, operand);
        }
        vemo::app::Folder folder;
        std::string name;
        if (!vemo::app::openParent(operand, folder, name)) {
            report(operand, std::strerror(errno));
            return false;
        }
        vemo::app::PathKind kind = vemo::app::PathKind::kOther;
        if (options.recursive && vemo::app::pathKind(folder, name.c_str(), false, kind) &&
            kind == vemo::app::PathKind::kFolder) {
            return walkInto(folder, name, operand);
        }
        return process(&folder, name, operand);
    }

private:
    // Opens the folder `name` of `parent` (never through a link: one put
    // there since it was looked at fails) and walks it.
    bool walkInto(const vemo::app::Folder& parent, const std::string& name,
                  const std::string& shown) {
        vemo::app::Folder folder;
        if (!vemo::app::openFolder(parent, name.c_str(), folder)) {
            report(shown.c_str(), std::strerror(errno));
            return false;
        }
        return walk(folder, shown);
    }

    // Every regular file under `folder`, as gzip -r does: those with the
    // suffix are skipped when compressing, the others when restoring or
    // testing; a symbolic link to a folder is not followed, and devices and
    // pipes are left alone. A link to a file is an input like any other
    // (refused without -f). The names are read before any output is made, so
    // the outputs of this run are never taken as inputs.
    bool walk(const vemo::app::Folder& folder, const std::string& shown) {
        std::vector<std::string> names;
        if (!vemo::app::folderEntries(folder, names)) {
            report(shown.c_str(), std::strerror(errno));
            return false;
        }
        bool allWell = true;
        for (const std::string& entry : names) {
            const std::string path = folder.path + entry;
            const char* const name = entry.c_str();
            using vemo::app::PathKind;
            PathKind kind = PathKind::kOther;
            if (!vemo::app::pathKind(folder, name, false, kind)) {
                report(path.c_str(), std::strerror(errno));
                allWell = false;
                continue;
            }
            if (kind == PathKind::kFolder) {
                allWell = walkInto(folder, entry, path) && allWell;
                continue;
            }
            PathKind target = PathKind::kOther;
            const bool leadsToFolder = kind == PathKind::kLink &&
                                       vemo::app::pathKind(folder, name, true, target) &&
                                       target == PathKind::kFolder;
            if (leadsToFolder || kind == PathKind::kOther ||
                endsWith(path, options.suffix) == compressing()) {
                continue;
            }
            allWell = process(&folder, entry, path) && allWell;
        }
        return allWell;
    }

    // Restoring, a name without the suffix that does not exist stands for
    // the one with it, as with gunzip: `unvemoz a` restores a.vemo.
    void addMissingSuffix(const vemo::app::Folder& folder, std::string& name,
                          std::string& shown) const {
        vemo::app::PathKind kind = vemo::app::PathKind::kOther;
        if (!compressing() && !endsWith(name, options.suffix) &&
            !vemo::app::pathKind(folder, name.c_str(), false, kind) && errno == ENOENT &&
            vemo::app::pathKind(folder, (name + options.suffix).c_str(), false, kind)) {
            name += options.suffix;
            shown += options.suffix;
        }
        errno = 0;
    }

    // Processes one input: `given` in `folder`, shown as `givenShown`, or
    // standard input when `folder` is null. False when it failed.
    bool process(const vemo::app::Folder* folder, const std::string& given,
                 const std::string& givenShown) {
        std::string name = given;
        std::string shown = givenShown;
        if (folder != nullptr) {
            addMissingSuffix(*folder, name, shown);
        }
        Input input;
        Target target;
        if (!open(folder, name, shown, input, target)) {
            return false;
        }
        bool ok = false;
        bool placedAsFile = false;  // the output is a new regular file, not a device or pipe
        if (options.mode == Mode::kTest) {
            ok = test(input);
        } else if (options.mode == Mode::kList) {
            ok = list(input);
        } else if (target.folder == nullptr) {
            ok = toStandardOutput(input);
        } else {
            ok = toFile(input, *target.folder, target, placedAsFile);
        }
        // A file written, cut short or replaced while it was read holds
        // other data than the output now: it is kept whatever --rm says,
        // and the output, which holds what was read, stays too.
        const bool changed = ok && folder != nullptr && input.file.regular &&
                             !vemo::app::inputUnchanged(input.file, *folder, name.c_str());
        std::fclose(input.file.stream);
        if (changed) {
            report(input.name, "changed during the run");
            return false;
        }
        // open refused --rm for anything but a regular file. Data written in
        // place to a device, a pipe or standard output (-o) is kept nowhere
        // as a file, so the input stays, as with -c.
        if (ok && options.removeInput && folder != nullptr && placedAsFile &&
            !vemo::app::removeFile(*folder, name.c_str())) {
            report(input.name, std::strerror(errno));
            return false;
        }
        return ok;
    }

    bool compressing() const { return options.mode == Mode::kCompress; }

    // Opens the input `name` in `folder` (standard input when `folder` is
    // null), shown as `shown`, and chooses its output: the target's folder
    // is left null for standard output or a test. False, with the reason
    // said, when the input is refused or cannot be opened.
    bool open(const vemo::app::Folder* folder, const std::string& name, const std::string& shown,
              Input& input, Target& target) const {
        if (folder == nullptr) {
            if (!compressing() && !options.force &&
                vemo::app::isTerminal(vemo::app::StandardStream::kInput)) {
                report(kStdinName,
                       "will not read compressed data from a terminal; use -f to force it");
                return false;
            }
            if (starting.inputClosed) {
                report(kStdinName, std::strerror(EBADF));
                return false;
            }
            input.name = kStdinName;
            if (!vemo::app::openStandardInput(input.file)) {
                report(kStdinName, std::strerror(errno));
                return false;
            }
            return namedOutput(input, target);
        }
        input.name = shown.c_str();
        input.named = true;
        // A symbolic link is followed only with -f; the other checks are of
        // what the name leads to.
        vemo::app::PathKind kind = vemo::app::PathKind::kOther;
        if (!vemo::app::pathKind(*folder, name.c_str(), false, kind)) {
            report(input.name, std::strerror(errno));
            return false;
        }
        const bool link = kind == vemo::app::PathKind::kLink;
        if (link && !vemo::app::pathKind(*folder, name.c_str(), true, kind)) {
            report(input.name, std::strerror(errno));
            return false;
        }
        if (kind == vemo::app::PathKind::kFolder) {
            report(input.name, std::strerror(EISDIR));
            return false;
        }
        // Only an output named after the input is made beside it, and only
        // then may the input be removed: that is where following a link or
        // reading a device would surprise. To standard output or in a test,
        // any file reads.
        const bool besideInput = !options.toStdout && options.mode != Mode::kTest &&
                                 options.mode != Mode::kList && options.output == nullptr;
        const bool toFile = besideInput || options.output != nullptr;
        if (toFile && !options.force) {
            if (link) {
                report(input.name, "is a symbolic link; use -f to follow it");
                return false;
            }
            if (kind != vemo::app::PathKind::kRegular) {
                report(input.name, "is not a regular file; use -f to read it");
                return false;
            }
        }
        // Even with -f, --rm never removes a device or a pipe: what it gave
        // cannot be had again. Asked of the name before opening it (a pipe
        // would wait for a writer), and of what was opened after.
        const bool removing = toFile && options.removeInput;
        const char* const notRemovable = "is not a regular file; --rm removes only regular files";
        if (removing && kind != vemo::app::PathKind::kRegular) {
            report(input.name, notRemovable);
            return false;
        }
        if (besideInput && !outputNameFor(name, shown, target)) {
            return false;
        }
        if (besideInput) {
            target.folder = folder;
        }
        // What was looked at is what is opened: a link put at the name since
        // fails unless a link was accepted, and a FIFO or a device put there
        // in place of a regular file is opened without waiting and refused
        // below.
        const bool regular = kind == vemo::app::PathKind::kRegular;
        if (!vemo::app::openInput(*folder, name.c_str(), link, regular, input.file)) {
            report(input.name, std::strerror(errno));
            return false;
        }
        const char* refusal = nullptr;
        if (toFile && !options.force && !input.file.regular) {
            refusal = "is not a regular file; use -f to read it";
        } else if (removing && !input.file.regular) {
            refusal = notRemovable;
        } else if (toFile && !options.force && input.file.setIdOrSticky) {
            // The output cannot carry such a bit (it gets the others), and a
            // set-id program is seldom meant to be packed away: gzip refuses
            // these too.
            refusal = compressing()
                          ? "has the setuid, setgid or sticky bit set; use -f to compress it"
                          : "has the setuid, setgid or sticky bit set; use -f to restore it";
        }
        if (refusal != nullptr) {
            std::fclose(input.file.stream);
            report(input.name, refusal);
            return false;
        }
        return namedOutput(input, target);
    }

    // The output that -o names, if any, in the folder of its path, opened
    // once: true when there is none. False, with the reason said and the
    // input closed, when that folder cannot be opened.
    bool namedOutput(const Input& input, Target& target) const {
        if (options.output == nullptr) {
            return true;
        }
        target.shown = options.output;
        if (!vemo::app::openParent(options.output, target.ofOutput, target.name)) {
            const int error = errno;
            std::fclose(input.file.stream);
            report(options.output, std::strerror(error));
            return false;
        }
        target.folder = &target.ofOutput;
        return true;
    }

    // The output named after the input `name` (in its folder), shown as
    // `shown`: FILE.vemo from FILE, FILE from FILE.vemo, beside it. False,
    // with the reason said, when the name does not serve.
    bool outputNameFor(const std::string& name, const std::string& shown, Target& target) const {
        const std::string& suffix = options.suffix;
        const bool suffixed = endsWith(shown, suffix);
        if (compressing()) {
            if (suffixed && !options.force) {
                report(
                    shown.c_str(),
                    ("already has the suffix " + suffix + "; use -f to compress it again").c_str());
                return false;
            }
            target.name = name + suffix;
            target.shown = shown + suffix;
            return true;
        }
        const std::size_t stem = shown.size() - (suffixed ? suffix.size() : 0);
        if (!suffixed || stem == 0 || shown[stem - 1] == '/' || name.size() <= suffix.size()) {
            report(shown.c_str(), ("does not end in " + suffix + "; use -c or -o").c_str());
            return false;
        }
        target.name = name.substr(0, name.size() - suffix.size());
        target.shown = shown.substr(0, stem);
        return true;
    }

    // The codec over `input` into `output` (null in a test), or false, with
    // the reason said, when there is no memory for it.
    bool code(Input& input, std::FILE* output, CodecRun& run, bool sparse = false) const {
        if (!vemo::app::codecReady() ||
            (compressing() && !vemo::app::codecWritePlain(options.plain))) {
            report(input.name, "out of memory");
            return false;
        }
        if (!compressing()) {
            const int first = std::fgetc(input.file.stream);
            input.frame = first == vemo::app::kFrameFirstByte;
            if (first != EOF) {
                std::ungetc(first, input.file.stream);
            }
        }
        // The workers are had only once frames are coded, and kept for the
        // rest of the run; without them the same bytes come, more slowly.
        if (!threadsSet && (compressing() ? !options.plain : input.frame)) {
            threadsSet = true;
            static_cast<void>(vemo::app::codecThreads(options.threads));
        }
        // The plain stream's encoder parses on one worker while this thread
        // codes, where a second processor runs it; the same bytes either way.
        if (!threadsSet && compressing() && options.threads > 1 &&
            vemo::app::usableProcessors() > 1) {
            threadsSet = true;
            static_cast<void>(vemo::app::codecThreads(2));
        }
        const vemo::app::CodecCall call = compressing()
                                              ? vemo::app::CodecCall::kCompress
                                              : vemo::app::CodecCall::kDecompressConcatenated;
        const bool progress = options.progress == Progress::kAlways ||
                              (options.progress == Progress::kWithVerbose && options.verbose);
        vemo::app::CodecExtras extras;
        extras.progressOffTerminal = options.progress == Progress::kAlways;
        extras.sparseOutput = sparse;
        run = vemo::app::runCodec(call, input.file.stream, output, progress ? kProgram : nullptr,
                                  extras);
        return true;
    }

    bool test(Input& input) const {
        CodecRun run;
        if (!code(input, nullptr, run)) {
            return false;
        }
        if (run.result != VEMO_OK) {
            reportFailure(run, input.name, nullptr, input.frame);
            return false;
        }
        printSummary(options, input.name, nullptr, run);
        return true;
    }

    // -l: what each stream of the input holds, a line each, once the whole
    // input was read. A frame is listed from its blocks' heads and its end,
    // which are held against each other; its payloads are passed over, and
    // its checks are shown, not verified (-t does that). A plain stream
    // records no size: it is decoded to list it, with all that follows it,
    // and its line says so.
    bool list(Input& input) {
        std::FILE* const stream = input.file.stream;
        std::vector<Listed> streams;
        for (;;) {
            const int first = std::fgetc(stream);
            if (first == EOF) {
                if (std::ferror(stream) != 0) {
                    report(input.name, std::strerror(errno != 0 ? errno : EIO));
                    return false;
                }
                break;
            }
            std::ungetc(first, stream);
            Listed listed;
            if (first == vemo::app::kFrameFirstByte) {
                errno = 0;
                const vemo::app::ListResult result =
                    vemo::app::listFrame(stream, input.file.regular, listed.frame);
                if (result != vemo::app::ListResult::kOk) {
                    report(input.name, result == vemo::app::ListResult::kReadError
                                           ? std::strerror(errno != 0 ? errno : EIO)
                                           : vemo_result_message(VEMO_DAMAGED));
                    return false;
                }
                listed.compressed = listed.frame.compressed;
                listed.size = listed.frame.size;
                listed.blocks = listed.frame.blocks.size();
            } else {
                // What follows may be anything: the decoder tells damage.
                CodecRun run;
                if (!code(input, nullptr, run)) {
                    return false;
                }
                if (run.result != VEMO_OK) {
                    reportFailure(run, input.name, nullptr);
                    return false;
                }
                listed.plain = true;
                listed.compressed = run.bytesIn;
                listed.size = run.bytesOut;
                // Every block of a plain stream but its last holds 16 MiB;
                // the decoder hands each out in several writes.
                listed.blocks = (run.bytesOut + kPlainBlockSize - 1) / kPlainBlockSize;
            }
            streams.push_back(std::move(listed));
            if (streams.back().plain) {
                break;
            }
        }
        if (streams.empty()) {
            report(input.name, vemo_result_message(VEMO_DAMAGED));
            return false;
        }
        if (filesListed == 0) {
            std::printf("%14s %14s %7s %7s  %-8s  %s\n", "compressed", "uncompressed", "ratio",
                        "blocks", "check", "name");
        }
        Listed whole;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const Listed& listed = streams[i];
            std::string name = input.name;
            if (streams.size() > 1) {
                name += listed.plain ? ", from stream " : ", stream ";
                name += std::to_string(i + 1);
            }
            if (listed.plain) {
                name += " (plain, decoded to list it)";
            }
            printListLine(listed.compressed, listed.size, std::to_string(listed.blocks),
                          listed.plain ? "none" : "XXH64", name);
            if (options.verbose) {
                for (std::size_t b = 0; b < listed.frame.blocks.size(); ++b) {
                    const vemo::app::ListedBlock& block = listed.frame.blocks[b];
                    char check[16];
                    std::snprintf(check, sizeof check, "%08" PRIx32, block.check);
                    printListLine(block.compressed, block.size, block.stored ? "stored" : "coded",
                                  check, "  block " + std::to_string(b + 1));
                }
            }
            whole.compressed += listed.compressed;
            whole.size += listed.size;
            whole.blocks += listed.blocks;
        }
        if (streams.size() > 1) {
            printListLine(
                whole.compressed, whole.size, std::to_string(whole.blocks), "",
                std::string(input.name) + ", " + std::to_string(streams.size()) + " streams");
        }
        ++filesListed;
        totals.compressed += whole.compressed;
        totals.size += whole.size;
        totals.blocks += whole.blocks;
        return std::fflush(stdout) == 0 || (report(kStdoutName, std::strerror(errno)), false);
    }

    bool toStandardOutput(Input& input) const {
        if (starting.outputClosed) {
            report(kStdoutName, std::strerror(EBADF));
            return false;
        }
        // Compressed data on a terminal is of no use and may upset it.
        if (compressing() && !options.force &&
            vemo::app::isTerminal(vemo::app::StandardStream::kOutput)) {
            report(kStdoutName, "will not write compressed data to a terminal; use -f to force it");
            return false;
        }
        // `vemoz -c f >> f` would read its own output without end.
        if (vemo::app::isStandardOutput(input.file)) {
            report(input.name, "input and output are the same file");
            return false;
        }
        CodecRun run;
        if (!compressing() && options.force && !mayBeCompressed(input)) {
            run = passThrough(input);
        } else if (!code(input, stdout, run)) {
            return false;
        }
        if (run.result == VEMO_OK && std::fflush(stdout) != 0) {
            run = writeFailure(errno);
        }
        if (run.result != VEMO_OK) {
            reportFailure(run, input.name, kStdoutName, input.frame);
            return false;
        }
        printSummary(options, input.name, kStdoutName, run);
        return true;
    }

    // Writes the output to `target`, in `folder`: beside the input, or where
    // -o says. `placedAsFile` tells whether it became a new regular file
    // there (not written in place).
    bool toFile(Input& input, const vemo::app::Folder& folder, const Target& target,
                bool& placedAsFile) const {
        const char* path = target.shown.c_str();
        const bool named = options.output != nullptr;
        const char* const name = target.name.c_str();
        if (vemo::app::isInputFile(input.file, folder, name)) {
            report(input.name, "input and output are the same file");
            return false;
        }
        // Without -f nothing at the output's name is replaced: a file, a
        // link, a pipe or a device. Named by -o, a device or a pipe is
        // written to (and so is the file standard output is, unless it is a
        // regular file); otherwise what is there is never opened or
        // followed, and with -f the new file takes its place.
        vemo::app::PathKind existing = vemo::app::PathKind::kOther;
        if (!options.force && vemo::app::pathKind(folder, name, false, existing)) {
            // A folder is never replaced: openOutput says so, with -f too.
            using vemo::app::PathKind;
            bool refused = existing == PathKind::kRegular || existing == PathKind::kLink ||
                           (existing == PathKind::kOther && !named);
            if (named && vemo::app::namesStandardOutput(path)) {
                refused = vemo::app::pathKind(folder, name, true, existing) &&
                          existing == PathKind::kRegular;
            }
            if (refused) {
                report(path, "already exists; use -f to overwrite it");
                return false;
            }
        }
        // A new file takes its mode from a named input only (finishOutput);
        // what comes through standard input gets the default of a new file.
        vemo::app::InputFile modeSource = input.file;
        modeSource.regular = modeSource.regular && input.named;
        vemo::app::OutputFile output;
        if (!vemo::app::openOutput(folder, name, modeSource, output,
                                   named ? vemo::app::ExistingEntry::kReplaceUnlessDevice
                                         : vemo::app::ExistingEntry::kReplace)) {
            report(path, std::strerror(errno));
            return false;
        }
        if (output.terminal && compressing() && !options.force) {
            vemo::app::abandonOutput(output);
            report(path, "will not write compressed data to a terminal; use -f to force it");
            return false;
        }
        output.replace = options.force;
        // Restored data may hold long runs of zeros (disk images, sparse
        // files); in a new regular file they become holes. Compressed data
        // has none, and what is written in place may be a device.
        const bool newFile = !output.temporaryPath.empty();
        const bool sparse = !compressing() && newFile;
        CodecRun run;
        if (!code(input, output.stream, run, sparse)) {
            vemo::app::abandonOutput(output);
            return false;
        }
        if (run.result == VEMO_OK && !finishOutput(input, output)) {
            run = writeFailure(errno);
        }
        if (run.result != VEMO_OK) {
            const int error = errno;
            vemo::app::abandonOutput(output);
            errno = error;
            if (run.result == VEMO_WRITE_ERROR && run.systemError == EEXIST) {
                report(path, "already exists; use -f to overwrite it");  // made meanwhile
            } else {
                reportFailure(run, input.name, path, input.frame);
            }
            return false;
        }
        placedAsFile = newFile;
        printSummary(options, input.name, path, run);
        return true;
    }

    // Whether the input may be vemo's, by its first byte, which is left to be
    // read: a frame begins with 0xB5 and a plain stream with 0x00. With -dcf
    // anything else passes through unchanged, as with zcat -f; data that is
    // not vemo's but begins with either is restored, and fails as damage. An
    // empty input passes too.
    static bool mayBeCompressed(const Input& input) {
        const int first = std::fgetc(input.file.stream);
        if (first == EOF) {
            return std::ferror(input.file.stream) != 0;  // the codec meets the error
        }
        std::ungetc(first, input.file.stream);
        return first == 0x00 || first == vemo::app::kFrameFirstByte;
    }

    // Copies the whole input to standard output, as it is.
    static CodecRun passThrough(const Input& input) {
        CodecRun run;
        std::vector<char> buffer(std::size_t{1} << 16);
        for (;;) {
            errno = 0;
            const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), input.file.stream);
            if (got == 0) {
                if (std::ferror(input.file.stream) != 0) {
                    run.result = VEMO_READ_ERROR;
                    run.systemError = errno != 0 ? errno : EIO;
                }
                break;
            }
            run.bytesIn += got;
            errno = 0;
            if (std::fwrite(buffer.data(), 1, got, stdout) != got) {
                return writeFailure(errno != 0 ? errno : EIO);
            }
            run.bytesOut += got;
            if (got < buffer.size() && std::feof(input.file.stream) != 0) {
                break;  // a terminal would wait for a second ^D
            }
        }
        return run;
    }

    // Writes out the output and puts it in place. A new file made from a
    // named regular input takes its permission bits and times, as gzip's
    // does; they are set once the data is written, or writing would change
    // the time again.
    static bool finishOutput(const Input& input, vemo::app::OutputFile& output) {
        if (std::fflush(output.stream) != 0) {
            return false;
        }
        if (input.named && input.file.regular && !output.temporaryPath.empty() &&
            !vemo::app::copyAttributes(input.file, output)) {
            return false;
        }
        return vemo::app::completeOutput(output);
    }

public:
    // After every input: the totals line of -l over several files.
    void finish() const {
        if (filesListed > 1) {
            std::string name = std::to_string(filesListed);
            name.append(" files");
            printListLine(totals.compressed, totals.size, std::to_string(totals.blocks), "", name);
            std::fflush(stdout);
        }
    }

private:
    // One stream as -l lists it.
    struct Listed {
        bool plain = false;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t blocks = 0;
        vemo::app::ListedFrame frame;  // of a frame
    };

    // A line of -l: the compressed size, the uncompressed one, the first as
    // a percentage of the second, the blocks, the check and the name.
    static void printListLine(std::uint64_t compressed, std::uint64_t size,
                              const std::string& blocks, const char* check,
                              const std::string& name) {
        char ratio[32] = "-";
        if (size > 0) {
            std::snprintf(ratio, sizeof ratio, "%.1f%%",
                          static_cast<double>(compressed) * 100.0 / static_cast<double>(size));
        }
        std::printf("%14" PRIu64 " %14" PRIu64 " %7s %7s  %-8s  %s\n", compressed, size, ratio,
                    blocks.c_str(), check, name.c_str());
    }

    const Options& options;
    const StartingStreams starting;
    unsigned long filesListed = 0;
    Listed totals;
    mutable bool threadsSet = false;
};

}  // namespace

int main(int argc, char** argv) {
    const StartingStreams starting{vemo::app::startedClosed(vemo::app::StandardStream::kInput),
                                   vemo::app::startedClosed(vemo::app::StandardStream::kOutput)};
    if (!vemo::app::prepareProcess()) {
        return 1;
    }
    argv = vemo::app::commandLineArguments(argc, argv);
    vemo::app::setSignalCleanup(vemo::app::progressClear);
    Options options;
    std::vector<const char*> inputs;
    const int ended = parseCommandLine(argc, argv, options, inputs);
    if (ended >= 0) {
        return ended;
    }
    if (inputs.empty()) {
        inputs.push_back("-");
    }
    Runner runner(options, starting);
    bool allWell = true;
    for (const char* input : inputs) {
        allWell = runner.visit(input) && allWell;
    }
    runner.finish();
    return allWell ? 0 : 1;
}

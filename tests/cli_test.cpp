// The vemo command as a user meets it: each case runs the real program in a
// scratch directory and compares the exit status (or the signal that ended
// it), the whole of standard output and the whole of standard error, and
// what is left on disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cli_support.h"
#include "crafted_stream.h"
#include "vemo/vemo.hpp"

namespace {

using namespace vemo::cli_test;

// What the child process gets besides its arguments.
struct RunSetup {
    mode_t umask = 022;
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE: past it SIGXFSZ, or EFBIG if ignored
    bool ignoreInterrupt = false;          // start with SIGINT ignored, as nohup does
    std::string stdinFile;                 // a file of the working directory as standard input
    std::optional<Bytes> stdinPipe;        // or a pipe that holds these bytes, then ends
    std::string stdoutFile;                // a file of the working directory as standard output
    bool stdoutAppend = false;             // opened as `>>` opens it, not as `>`
    std::vector<int> closed;               // standard descriptors closed at the start
};

class Cli : public testing::Test {
protected:
    void SetUp() override { root = makeScratchFolder(static_cast<unsigned long>(getpid())); }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root, fs::perms::all, ignored);
        fs::remove_all(root, ignored);
    }

    // A path inside the working directory of the runs.
    fs::path at(const std::string& name) const { return root / "work" / name; }

    // Starts vemo with `args` in the working directory.
    pid_t start(const std::vector<std::string>& args, const RunSetup& setup = {}) {
        Launch launch;
        launch.program = VEMO_CLI_PATH;
        launch.argv = {launch.program};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.workDir = root / "work";
        launch.console = root / "console";
        launch.stdinPath = setup.stdinFile;
        if (setup.stdinPipe) {
            launch.stdinBytes = std::string(setup.stdinPipe->begin(), setup.stdinPipe->end());
        }
        launch.stdoutPath = setup.stdoutFile;
        launch.stdoutAppend = setup.stdoutAppend;
        launch.umask = setup.umask;
        launch.fileSizeLimit = setup.fileSizeLimit;
        launch.ignoreInterrupt = setup.ignoreInterrupt;
        launch.closed = setup.closed;
        return startProcess(launch);
    }

    RunResult finish(pid_t pid) { return finishProcess(pid, root / "console"); }

    RunResult run(const std::vector<std::string>& args, const RunSetup& setup = {}) {
        return finish(start(args, setup));
    }

    // Waits until the run has printed `text` on standard output.
    bool waitForOutput(const std::string& text) {
        for (int i = 0; i < 2000; ++i) {
            if (readText(root / "console" / "out").find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    fs::path root;
};

struct SuccessCase {
    const char* name;
    char mode;
    Bytes input;
    std::string ratioLine;  // empty for mode d
    std::size_t outputSize;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class CliSuccess : public Cli, public testing::WithParamInterface<SuccessCase> {};

// A good run prints the mode's line with the input's own argument, the ratio
// when compressing, and "done".
TEST_P(CliSuccess, PrintsTheRunAndDone) {
    const SuccessCase& c = GetParam();
    writeBytes(at("in file"), c.input);
    const RunResult r = run({std::string(1, c.mode), "in file", "out"});
    const std::string line = c.mode == 'e' ? "encoding in file...\n" : "decoding in file...\n";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kBanner + line + c.ratioLine + "done\n");
    EXPECT_EQ(fs::file_size(at("out")), c.outputSize);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliSuccess,
    testing::Values(
        SuccessCase{"EmptyInputGivesFiveBytesAndRatioZero", 'e', {}, "ratio: 0.0%\n", 5},
        // 292 pseudo-random bytes and 708 zeros compress to exactly 314 bytes.
        SuccessCase{"ThousandBytesIntoThreeHundredFourteen", 'e', mixedInput(1000, 292),
                    "ratio: 31.4%\n", 314},
        // 3,145,728 * 100 / 16,777,216 is 18.75, printed 18.8; divided by
        // the true size 16,777,217 it would print 18.7.
        SuccessCase{"InputSizePassesThroughSinglePrecision", 'e', mixedInput(16777217, 2985750),
                    "ratio: 18.8%\n", 3145728},
        SuccessCase{"IncompressibleInputGrows", 'e', mixedInput(1000, 1000), "ratio: 110.8%\n",
                    1108},
        SuccessCase{"DecodesWithoutRatio", 'd', kOneByteStream, "", 1},
        SuccessCase{"DecodesTheEmptyStream", 'd', kEmptyStream, "", 0},
        // The last byte of this stream is one the decoder never needs.
        SuccessCase{"DecodesACutThatLostOnlyUnneededBytes", 'd',
                    Bytes(kOneByteStream.begin(), kOneByteStream.end() - 1), "", 1}),
    [](const testing::TestParamInfo<SuccessCase>& caseInfo) { return caseInfo.param.name; });

// The larger input compresses to more than a MiB, from which mode d has
// the codec's memory faulted in on a helper thread while it decodes, and
// delivers the block's bytes in steps.
TEST_F(Cli, RoundTripRestoresTheInput) {
    for (const Bytes& original :
         {mixedInput(5000, 1200), mixedInput(std::size_t{3} << 20, 1500000)}) {
        SCOPED_TRACE(original.size());
        writeBytes(at("in"), original);
        ASSERT_EQ(run({"e", "in", "packed"}).status, 0);
        const RunResult r = run({"d", "packed", "back"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kBanner + "decoding packed...\ndone\n");
        EXPECT_EQ(readBytes(at("back")), original);
    }
}

// Mode d restores frames, as vemoz writes them, and one frame after
// another; a frame's checksums catch any changed or missing byte, and the
// run fails as for any damage, leaving no output.
TEST_F(Cli, RestoresFramesAndRefusesDamagedOnes) {
    const auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Bytes data = mixedInput(5000, 1200);
    const Bytes frame = framedBy(data);
    Bytes changed = frame;
    changed[changed.size() / 2] ^= 0x04;
    struct FrameCase {
        const char* name;
        Bytes input;
        std::optional<Bytes> restored;  // none: damaged
    };
    // clang-format off
    const std::vector<FrameCase> cases = {
        {"a frame", frame, data},
        {"frames back to back", join(frame, framedBy({})), data},
        {"the empty frame", framedBy({}), Bytes{}},
        {"a byte changed", changed, std::nullopt},
        {"a frame cut short", Bytes(frame.begin(), frame.end() - 1), std::nullopt},
        {"a plain stream after a frame", join(frame, kOneByteStream), std::nullopt},
    };
    // clang-format on
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(at("out"));
        writeBytes(at("packed"), c.input);
        const RunResult r = run({"d", "packed", "out"});
        const std::string start = kBanner + "decoding packed...\n";
        EXPECT_EQ(r.status, c.restored ? 0 : 1);
        EXPECT_EQ(r.out, c.restored ? start + "done\n" : start);
        EXPECT_EQ(r.err, c.restored ? "" : kDamaged);
        EXPECT_EQ(fs::exists(at("out")), c.restored.has_value());
        if (c.restored) {
            EXPECT_EQ(readBytes(at("out")), *c.restored);
        }
    }
}

// A cut in the middle of a large stream, after whole blocks were written.
TEST_F(Cli, DamageAfterAFullBlockRemovesTheWrittenOutput) {
    writeBytes(at("in"), mixedInput(16777216 + 5000, 400000));
    ASSERT_EQ(run({"e", "in", "packed"}).status, 0);
    fs::resize_file(at("packed"), fs::file_size(at("packed")) - 50);
    const RunResult r = run({"d", "packed", "out"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner + "decoding packed...\n");
    EXPECT_EQ(r.err, kDamaged);
    EXPECT_FALSE(fs::exists(at("out")));
}

// A failed run never removes an output that is not a regular file: here a
// pipe whose reader never reads (vemo's open for writing does not block,
// and the few bytes fit in the pipe).
TEST_F(Cli, FailureKeepsAPipeOutput) {
    writeBytes(at("packed"), Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3));
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const RunResult r = run({"d", "packed", "pipe"});
    close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kDamaged);
    EXPECT_TRUE(fs::is_fifo(at("pipe")));
}

// One entry of the working directory, before or after a run.
struct Entry {
    // Devices are nodes of the case's own, with the numbers of the null
    // device and the full device: a run that wrongly writes to, replaces or
    // removes one harms nothing of the machine's.
    enum Kind { kFile, kSymlink, kHardLink, kDirectory, kFifo, kNullDevice, kFullDevice };
    std::string name;
    Kind kind = kFile;
    Bytes bytes;           // a file's contents
    std::string target;    // what a symbolic or a hard link points to
    int permissions = -1;  // a file's rwx bits, when they matter
};

Entry file(const std::string& name, const Bytes& bytes, int permissions = -1) {
    return {name, Entry::kFile, bytes, "", permissions};
}
Entry symlink(const std::string& name, const std::string& target) {
    return {name, Entry::kSymlink, {}, target};
}
Entry hardLink(const std::string& name, const std::string& target) {
    return {name, Entry::kHardLink, {}, target};
}
Entry directory(const std::string& name) { return {name, Entry::kDirectory, {}, ""}; }
Entry fifo(const std::string& name) { return {name, Entry::kFifo, {}, ""}; }
Entry nullDevice(const std::string& name) { return {name, Entry::kNullDevice, {}, ""}; }
Entry fullDevice(const std::string& name) { return {name, Entry::kFullDevice, {}, ""}; }

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One line per entry, sorted by name: kind, size, bytes (or their hash when
// long) and, where `expected` asks for them, the permissions. Leftover
// temporary files show as entries of their own.
std::string describe(const std::vector<Entry>& entries, const std::vector<Entry>& expected) {
    std::map<std::string, std::string> lines;
    for (const Entry& e : entries) {
        std::string line;
        switch (e.kind) {
            case Entry::kSymlink: line = "-> " + e.target; break;
            case Entry::kDirectory: line = "directory"; break;
            case Entry::kFifo: line = "fifo"; break;
            case Entry::kNullDevice: line = "null device"; break;
            case Entry::kFullDevice: line = "full device"; break;
            default: {
                line = "file of " + std::to_string(e.bytes.size()) + " bytes ";
                std::uint64_t hash = 14695981039346656037u;  // FNV-1a
                for (const std::uint8_t b : e.bytes) {
                    hash = (hash ^ b) * 1099511628211u;
                }
                line += e.bytes.size() <= 16
                            ? "\"" + std::string(e.bytes.begin(), e.bytes.end()) + "\""
                            : "hash " + std::to_string(hash);
                for (const Entry& want : expected) {
                    if (want.name == e.name && want.permissions >= 0) {
                        char mode[8];
                        std::snprintf(mode, sizeof mode, " %03o", e.permissions);
                        line += mode;
                    }
                }
            }
        }
        lines[e.name] = line;
    }
    std::string text;
    for (const auto& [name, line] : lines) {
        text.append(name).append(": ").append(line).append("\n");
    }
    return text;
}

// What a run must end with.
struct Outcome {
    int status = 0;            // the exit status, or -1 when
    int signal = 0;            // this signal ended the run
    std::string out;           // the whole of standard output (the console file)
    std::string err;           // and of standard error
    std::vector<Entry> after;  // the whole working directory after the run
};

Outcome exits(int status, std::string out, std::string err, std::vector<Entry> after) {
    return {status, 0, std::move(out), std::move(err), std::move(after)};
}

Outcome diesOf(int signal, std::string out, std::vector<Entry> after) {
    return {-1, signal, std::move(out), "", std::move(after)};
}

struct SafetyCase {
    std::string name;
    std::vector<Entry> before;  // the working directory before the run
    std::vector<std::string> args;
    RunSetup setup;
    Outcome expected;
    int killWith = 0;  // sent once the run, reading the pipe "feed", has its output open
    // With `killWith`: whether the run writes a new file beside its output
    // (a device is written in place).
    bool writesBeside = true;
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

// Every command line and every place a user may point the program, and
// every way a run can fail there: malformed commands, inputs that are
// missing, unreadable, no stream or the output itself, outputs that cannot
// be made, standard output as the output, closed descriptors, links,
// existing outputs, devices, signals and limits, modes.
//
// Standard input and output are named through "stdin" and "stdout", links
// to /proc/self/fd/0 and /proc/self/fd/1 in the working directory: what
// /dev/stdin and /dev/stdout are, without a program that removes its
// output path on failure (as root) taking the system's link.
std::vector<SafetyCase> safetyCases() {
    const Bytes text = mixedInput(1000, 292);  // compresses to 314 bytes, 31.4%
    const Bytes packed = compressed(text);
    const Bytes cut(packed.begin(), packed.begin() + 150);  // begins as a stream, ends too early
    const Bytes tiny(packed.begin(), packed.begin() + 4);   // ends before any data is decoded
    const Bytes big = mixedInput(200000, 100000);           // compresses to far more than 4 KiB
    const Bytes old = bytesOf("old data");
    const std::string encoded = kBanner + "encoding in...\nratio: 31.4%\ndone\n";
    const std::string fromStdin = kBanner + "encoding stdin...\nratio: 31.4%\ndone\n";
    const std::string decoded = kBanner + "decoding packed...\ndone\n";
    const std::string damaged = kBanner + "decoding cut...\n";
    const Entry in = file("in", text);
    const Entry stdinLink = symlink("stdin", "/proc/self/fd/0");
    const Entry stdoutLink = symlink("stdout", "/proc/self/fd/1");
    const Entry oldOut = file("out", old);
    RunSetup toF;
    toF.stdoutFile = "f";
    RunSetup appendToF = toF;
    appendToF.stdoutAppend = true;
    RunSetup limited;
    limited.fileSizeLimit = 4096;
    const auto closing = [](std::vector<int> fds) {
        RunSetup setup;
        setup.closed = std::move(fds);
        return setup;
    };
    const auto piped = [](const Bytes& bytes, mode_t mask) {
        RunSetup setup;
        setup.stdinPipe = bytes;
        setup.umask = mask;
        return setup;
    };
    const auto masked = [](mode_t mask) {
        RunSetup setup;
        setup.umask = mask;
        return setup;
    };
    RunSetup fromRegularStdin;
    fromRegularStdin.stdinFile = "in";
    fromRegularStdin.umask = 0;

    std::vector<SafetyCase> cases;
    const auto add = [&cases](std::string name, std::vector<Entry> before,
                              std::vector<std::string> args, RunSetup setup, Outcome expected,
                              int killWith = 0, bool writesBeside = true) {
        cases.push_back({std::move(name), std::move(before), std::move(args), std::move(setup),
                         std::move(expected), killWith, writesBeside});
    };

    // A malformed command line: the banner, then usage, and nothing touched.
    const std::vector<std::pair<std::string, std::vector<std::string>>> malformed = {
        {"NoArguments", {}},
        {"TooFewArguments", {"e", "in"}},
        {"TooManyArguments", {"e", "in", "out", "extra"}},
        {"ModeOfTwoLetters", {"ed", "in", "out"}},
        {"CapitalE", {"E", "in", "out"}},
        {"UnknownMode", {"x", "in", "out"}},
        {"EmptyMode", {"", "in", "out"}},
        {"CapitalD", {"D", "in", "out"}},
    };
    for (const auto& [name, args] : malformed) {
        add("Usage" + name, {in}, args, {}, exits(1, kBanner, kUsage, {in}));
    }

    // Failures before the output is opened: nothing is created or truncated.
    add("MissingInputInModeE", {}, {"e", "missing", "out"}, {}, exits(1, kBanner, kIoError, {}));
    add("MissingInputInModeD", {}, {"d", "missing", "out"}, {}, exits(1, kBanner, kIoError, {}));
    add("OutputInAMissingFolder", {in}, {"e", "in", "no such dir/out"}, {},
        exits(1, kBanner, kIoError, {in}));
    add("OutputIsAFolder", {in}, {"e", "in", "."}, {}, exits(1, kBanner, kIoError, {in}));
    add("EmptyOutputName", {in}, {"e", "in", ""}, {}, exits(1, kBanner, kIoError, {in}));

    // Every spelling of the input as the output is refused before the
    // output is opened, so the input keeps every byte.
    const std::vector<Entry> spellings = {in, hardLink("hard", "in"), symlink("soft", "in"),
                                          directory("sub")};
    const std::vector<Entry> spellingsAfter = {in, file("hard", text), symlink("soft", "in"),
                                               directory("sub")};
    const std::vector<std::pair<std::string, std::vector<std::string>>> sameFile = {
        {"InputAsOutput", {"e", "in", "in"}},
        {"InputAsOutputInModeD", {"d", "in", "in"}},
        {"InputAsDotSlashOutput", {"e", "in", "./in"}},
        {"DotSlashInputAsOutput", {"e", "./in", "in"}},
        {"InputAsOutputThroughDotDot", {"e", "in", "sub/../in"}},
        {"HardLinkAsOutput", {"e", "in", "hard"}},
        {"SymlinkToTheInputAsOutput", {"e", "in", "soft"}},
        {"SymlinkAsInputItsTargetAsOutput", {"e", "soft", "in"}},
        {"HardLinkAsInputSymlinkAsOutput", {"d", "hard", "soft"}},
    };
    for (const auto& [name, args] : sameFile) {
        add("Refuses" + name, spellings, args, {}, exits(1, kBanner, kSameFile, spellingsAfter));
    }
    add("SameFileRefusedBeforeAnythingIsCreated", {in, symlink("soft", "in")}, {"e", "in", "soft"},
        {}, exits(1, kBanner, kSameFile, {in, symlink("soft", "in")}));

    // A stream that ends before its end mark, goes on after it, or holds a
    // match no encoder writes: one line, and no output left.
    Bytes longer = kOneByteStream;
    longer.push_back(0);
    const std::vector<std::pair<std::string, Bytes>> damages = {
        {"CutBeforeTheEndMark", Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3)},
        {"OneByte", {0x00}},
        {"ByteAfterTheEnd", longer},
        // Four literals, then a match whose escapes pass the room left in
        // the block: told at once, before the rest of them are read.
        {"MatchPastTheEndOfItsBlock", vemo::test::streamWithMatchAt4(657'930, 0)},
        {"StreamAfterTheEnd", concat(kEmptyStream, kEmptyStream)},
    };
    for (const auto& [name, stream] : damages) {
        add("Damaged" + name, {file("packed", stream)}, {"d", "packed", "out"}, {},
            exits(1, kBanner + "decoding packed...\n", kDamaged, {file("packed", stream)}));
    }

    // The output is the file standard output already is: the data alone
    // goes there, the messages go to standard error in the same order.
    add("StdoutLinkToAFile", {in, stdoutLink}, {"e", "in", "stdout"}, toF,
        exits(0, "", encoded, {in, stdoutLink, file("f", packed)}));
    add("DevFd1ToAFile", {in, symlink("fd1", "/dev/fd/1")}, {"e", "in", "fd1"}, toF,
        exits(0, "", encoded, {in, symlink("fd1", "/dev/fd/1"), file("f", packed)}));
    add("PathOfTheFileStdoutIs", {in}, {"e", "in", "f"}, toF,
        exits(0, "", encoded, {in, file("f", packed)}));
    add("StdoutAppendedTo", {in, stdoutLink, file("f", old)}, {"e", "in", "stdout"}, appendToF,
        exits(0, "", encoded, {in, stdoutLink, file("f", concat(old, packed))}));
    add("DecodeToStdout", {file("packed", packed), stdoutLink}, {"d", "packed", "stdout"}, toF,
        exits(0, "", decoded, {file("packed", packed), stdoutLink, file("f", text)}));
    // The shell opened it: a failure leaves it, never removes it.
    add("DamagedToStdoutStays", {file("cut", tiny), stdoutLink, file("f", old)},
        {"d", "cut", "stdout"}, toF,
        exits(1, "", damaged + kDamaged, {file("cut", tiny), stdoutLink, file("f", {})}));
    // Another file: the messages stay on standard output.
    add("OtherOutputWithStdoutToAFile", {in}, {"e", "in", "out"}, toF,
        exits(0, "", "", {in, file("out", packed), file("f", bytesOf(encoded))}));

    // Closed standard descriptors: no file of the run takes their place.
    add("StdinAndStdoutClosed", {in}, {"e", "in", "out"}, closing({0, 1}),
        exits(0, "", "", {in, file("out", packed)}));
    add("AllThreeClosed", {in}, {"e", "in", "out"}, closing({0, 1, 2}),
        exits(0, "", "", {in, file("out", packed)}));
    add("AllThreeClosedAndDamaged", {file("cut", cut), oldOut}, {"d", "cut", "out"},
        closing({0, 1, 2}), exits(1, "", "", {file("cut", cut), oldOut}));

    // A symbolic link is followed: the link stays, its target is replaced
    // only by a complete result.
    add("SymlinkTargetReplaced", {in, file("target", old), symlink("link", "target")},
        {"e", "in", "link"}, {},
        exits(0, encoded, "", {in, file("target", packed), symlink("link", "target")}));
    add("SymlinkTargetKeptOnFailure",
        {file("cut", cut), file("target", old), symlink("link", "target")}, {"d", "cut", "link"},
        {},
        exits(1, damaged, kDamaged,
              {file("cut", cut), file("target", old), symlink("link", "target")}));
    add("DanglingSymlinkCreatesItsTarget", {in, symlink("link", "missing")}, {"e", "in", "link"},
        {}, exits(0, encoded, "", {in, file("missing", packed), symlink("link", "missing")}));
    // The result is a new file: another hard link keeps the old data.
    add("HardLinkKeepsTheOldData", {in, oldOut, hardLink("other", "out")}, {"e", "in", "out"}, {},
        exits(0, encoded, "", {in, file("out", packed), file("other", old)}));

    // An existing output keeps its bytes after every kind of failure; read
    // failures after the input was opened leave no output either.
    add("DamagedKeepsTheOutput", {file("cut", cut), oldOut}, {"d", "cut", "out"}, {},
        exits(1, damaged, kDamaged, {file("cut", cut), oldOut}));
    add("ReadErrorKeepsTheOutput", {directory("dir"), oldOut}, {"e", "dir", "out"}, {},
        exits(1, kBanner + "encoding dir...\n", kIoError, {directory("dir"), oldOut}));
    add("UnreadableInputInModeD", {directory("dir"), oldOut}, {"d", "dir", "out"}, {},
        exits(1, kBanner + "decoding dir...\n", kIoError, {directory("dir"), oldOut}));
    add("ReadErrorLeavesNothing", {directory("dir")}, {"e", "dir", "out"}, {},
        exits(1, kBanner + "encoding dir...\n", kIoError, {directory("dir")}));
    add("ReadErrorInModeDLeavesNothing", {directory("dir")}, {"d", "dir", "out"}, {},
        exits(1, kBanner + "decoding dir...\n", kIoError, {directory("dir")}));
    // SIGXFSZ is ignored by the program: the write fails with EFBIG
    // instead of killing the run, as on a full file system.
    add("FileSizeLimitKeepsTheOutput", {file("big", big), oldOut}, {"e", "big", "out"}, limited,
        exits(1, kBanner + "encoding big...\n", kIoError, {file("big", big), oldOut}));
    add("FileSizeLimitLeavesNothing", {file("big", big)}, {"e", "big", "out"}, limited,
        exits(1, kBanner + "encoding big...\n", kIoError, {file("big", big)}));

    // Devices: a full one fails the write, and no failure removes one.
    add("FullDeviceInModeE", {file("big", big), fullDevice("full")}, {"e", "big", "full"}, {},
        exits(1, kBanner + "encoding big...\n", kIoError, {file("big", big), fullDevice("full")}));
    add("FullDeviceInModeD", {file("packed", kOneByteStream), fullDevice("full")},
        {"d", "packed", "full"}, {},
        exits(1, kBanner + "decoding packed...\n", kIoError,
              {file("packed", kOneByteStream), fullDevice("full")}));
    const Entry cutOne = file("packed", Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3));
    add("DamagedToANullDeviceKeepsIt", {cutOne, nullDevice("null")}, {"d", "packed", "null"}, {},
        exits(1, kBanner + "decoding packed...\n", kDamaged, {cutOne, nullDevice("null")}));

    // Modes: never a permission bit that the input lacks, whether the
    // output is created or an existing one replaced; from a pipe, the
    // default less the umask.
    const std::vector<std::tuple<std::string, int, mode_t, int>> modes = {
        {"OwnerOnlyInput", 0600, 0, 0600},
        {"GroupReadableInput", 0640, 0, 0640},
        {"WorldReadableInputUnderUmask027", 0644, 027, 0640},
    };
    for (const auto& [name, input, mask, output] : modes) {
        add("ModeOf" + name, {file("in", text, input)}, {"e", "in", "out"}, masked(mask),
            exits(0, encoded, "", {file("in", text, input), file("out", packed, output)}));
    }
    add("ModeOfAnExistingOutputReplaced", {file("in", text, 0600), file("out", old, 0666)},
        {"e", "in", "out"}, masked(0),
        exits(0, encoded, "", {file("in", text, 0600), file("out", packed, 0600)}));
    add("ModeFromAPipe", {stdinLink}, {"e", "stdin", "out"}, piped(text, 022),
        exits(0, fromStdin, "", {stdinLink, file("out", packed, 0644)}));
    add("ModeFromAPipeUnderUmask027", {stdinLink}, {"e", "stdin", "out"}, piped(text, 027),
        exits(0, fromStdin, "", {stdinLink, file("out", packed, 0640)}));
    add("ModeFromARegularStdin", {file("in", text, 0640), stdinLink}, {"e", "stdin", "out"},
        fromRegularStdin,
        exits(0, fromStdin, "", {file("in", text, 0640), stdinLink, file("out", packed, 0640)}));

    // Not a stream: refused before any output exists.
    add("EmptyInputIsNoStream", {file("empty", {})}, {"d", "empty", "out"}, {},
        exits(1, kBanner + "decoding empty...\n", kDamaged, {file("empty", {})}));
    const std::vector<Entry> notes = {file("notes.txt", bytesOf("hello\n")),
                                      file("notes.vemo", packed)};
    add("SwappedArgumentsKeepTheCompressedFile", notes, {"d", "notes.txt", "notes.vemo"}, {},
        exits(1, kBanner + "decoding notes.txt...\n", kDamaged, notes));
    add("PipeThatIsNoStream", {stdinLink}, {"d", "stdin", "out"}, piped(bytesOf("hello\n"), 022),
        exits(1, kBanner + "decoding stdin...\n", kDamaged, {stdinLink}));

    // Every signal whose default action ends the process: the run dies of
    // it, and neither its new file nor any change to the old one is left.
    const std::vector<std::pair<std::string, int>> signals = {
        {"INT", SIGINT},   {"TERM", SIGTERM},     {"HUP", SIGHUP},   {"PIPE", SIGPIPE},
        {"QUIT", SIGQUIT}, {"ALRM", SIGALRM},     {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
        {"XCPU", SIGXCPU}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"RTMIN1", SIGRTMIN + 1},
    };
    const std::string feeding = kBanner + "encoding feed...\n";
    for (const auto& [name, signal] : signals) {
        add("Sig" + name + "KeepsTheOutput", {fifo("feed"), oldOut}, {"e", "feed", "out"}, {},
            diesOf(signal, feeding, {fifo("feed"), oldOut}), signal);
        add("Sig" + name + "LeavesNothing", {fifo("feed")}, {"e", "feed", "out"}, {},
            diesOf(signal, feeding, {fifo("feed")}), signal);
    }
    // A device output is written in place, and a signal leaves it.
    add("SigTERMKeepsANullDevice", {fifo("feed"), nullDevice("null")}, {"e", "feed", "null"}, {},
        diesOf(SIGTERM, feeding, {fifo("feed"), nullDevice("null")}), SIGTERM, false);
    return cases;
}

class CliSafety : public Cli, public testing::WithParamInterface<SafetyCase> {
protected:
    // Makes `e` in the working directory; false when this process may not
    // make the node (mknod needs privilege).
    bool create(const Entry& e) {
        const fs::path path = at(e.name);
        switch (e.kind) {
            case Entry::kFile:
                writeBytes(path, e.bytes);
                if (e.permissions >= 0) {
                    fs::permissions(path, static_cast<fs::perms>(e.permissions));
                }
                break;
            case Entry::kSymlink: fs::create_symlink(e.target, path); break;
            case Entry::kHardLink: fs::create_hard_link(at(e.target), path); break;
            case Entry::kDirectory: fs::create_directory(path); break;
            case Entry::kFifo: EXPECT_EQ(mkfifo(path.c_str(), 0600), 0); break;
            case Entry::kNullDevice: return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
            case Entry::kFullDevice: return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
        }
        return true;
    }

    std::vector<Entry> listing() const {
        std::vector<Entry> entries;
        for (const fs::directory_entry& d : fs::directory_iterator(root / "work")) {
            Entry e = file(d.path().filename().string(), {});
            if (d.is_symlink()) {
                e.kind = Entry::kSymlink;
                e.target = fs::read_symlink(d.path()).string();
            } else if (d.is_directory()) {
                e.kind = Entry::kDirectory;
            } else if (d.is_fifo()) {
                e.kind = Entry::kFifo;
            } else if (struct stat node{};
                       d.is_character_file() && lstat(d.path().c_str(), &node) == 0) {
                // Only the cases' own nodes are here: the null device and the full one.
                e.kind = node.st_rdev == makedev(1, 3) ? Entry::kNullDevice : Entry::kFullDevice;
            } else {
                e.bytes = readBytes(d.path());
                e.permissions = static_cast<int>(d.status().permissions() & fs::perms::all);
            }
            entries.push_back(e);
        }
        return entries;
    }

    // Runs the case's command; with a signal to send, feeds "feed" until the
    // run has its new file open, then sends it.
    RunResult runCase(const SafetyCase& c) {
        const pid_t pid = start(c.args, c.setup);
        if (c.killWith == 0) {
            return finish(pid);
        }
        const int writer = open(at("feed").c_str(), O_WRONLY);
        EXPECT_GE(writer, 0);
        const Bytes some = mixedInput(100000, 50000);
        EXPECT_EQ(write(writer, some.data(), some.size()), static_cast<ssize_t>(some.size()));
        EXPECT_TRUE(waitForOutput("encoding feed...\n"));
        int temporaries = 0;
        for (const Entry& e : listing()) {
            temporaries += e.name.starts_with("." + c.args.back() + ".") ? 1 : 0;
        }
        EXPECT_EQ(temporaries, c.writesBeside ? 1 : 0) << "a new file beside the output";
        kill(pid, c.killWith);
        RunResult r = finish(pid);
        close(writer);
        return r;
    }
};

TEST_P(CliSafety, LeavesExactlyWhatItShould) {
    const SafetyCase& c = GetParam();
    for (const Entry& e : c.before) {
        if (!create(e)) {
            GTEST_SKIP() << "cannot make the node " << e.name << ": " << std::strerror(errno);
        }
    }
    ASSERT_FALSE(HasFailure());
    const RunResult r = runCase(c);
    const Outcome& want = c.expected;
    EXPECT_EQ(r.status, want.status);
    EXPECT_EQ(r.signal, want.signal) << (r.signal != 0 ? strsignal(r.signal) : "no signal");
    EXPECT_EQ(r.out, want.out);
    EXPECT_EQ(r.err, want.err);
    EXPECT_EQ(describe(listing(), want.after), describe(want.after, want.after));
}

INSTANTIATE_TEST_SUITE_P(Cases, CliSafety, testing::ValuesIn(safetyCases()),
                         [](const testing::TestParamInfo<SafetyCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

// In a pipeline: tar's stream through both modes and back, both ends on
// standard input and output ("stdin" and "stdout" stand for /dev/stdin
// and /dev/stdout, as in the table above).
TEST_F(Cli, TarPipelineRestoresTheTree) {
    fs::create_directories(at("tree/sub"));
    writeBytes(at("tree/a.txt"), mixedInput(5000, 1200));
    writeBytes(at("tree/sub/b.bin"), mixedInput(70000, 70000));
    writeBytes(at("tree/sub/empty"), {});
    fs::create_symlink("/proc/self/fd/0", at("stdin"));
    fs::create_symlink("/proc/self/fd/1", at("stdout"));
    const std::string program = VEMO_CLI_PATH;
    const fs::path script = root / "pipeline.sh";
    std::ofstream(script) << "set -o pipefail\ncd '" << (root / "work").string() << "'\n"
                          << "mkdir back\n"
                          << "tar cf - tree | '" << program << "' e stdin stdout 2>e.err"
                          << " | '" << program << "' d stdin stdout 2>d.err"
                          << " | tar xf - -C back\n"
                          << "diff -r tree back/tree\n";
    EXPECT_EQ(std::system(("bash '" + script.string() + "'").c_str()), 0);
    EXPECT_EQ(readText(at("d.err")), kBanner + "decoding stdin...\ndone\n");
    const std::string encoding = readText(at("e.err"));
    EXPECT_TRUE(encoding.starts_with(kBanner + "encoding stdin...\nratio: ")) << encoding;
    EXPECT_TRUE(encoding.ends_with("%\ndone\n")) << encoding;
}

// `vemo e in /dev/stdout > f` writes the bytes `vemo e in f` writes, and
// prints the same messages on standard error instead.
TEST_F(Cli, StdoutAsOutputGivesTheBytesOfAFile) {
    writeBytes(at("in"), mixedInput(40000, 9000));
    fs::create_symlink("/proc/self/fd/1", at("stdout"));
    const RunResult direct = run({"e", "in", "direct"});
    ASSERT_EQ(direct.status, 0);
    RunSetup setup;
    setup.stdoutFile = "redirected";
    const RunResult r = run({"e", "in", "stdout"}, setup);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, direct.out);
    EXPECT_EQ(readBytes(at("redirected")), readBytes(at("direct")));
}

// A signal that was ignored when the run started stays ignored: the run
// goes on and completes.
TEST_F(Cli, IgnoredInterruptStaysIgnored) {
    ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
    RunSetup setup;
    setup.ignoreInterrupt = true;
    const pid_t pid = start({"e", "feed", "out"}, setup);
    const int writer = open(at("feed").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(waitForOutput("encoding feed...\n"));
    kill(pid, SIGINT);
    close(writer);  // the end of the input: the run completes
    const RunResult r = finish(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "encoding feed...\nratio: 0.0%\ndone\n");
    EXPECT_EQ(fs::file_size(at("out")), 5u);
}

// Outputs written behind the decoder: where two processors are usable, a
// helper thread writes each MiB of output while the main thread decodes on,
// so a failure of the output reaches the run later than its own write
// would. Each still ends the run as before: "i/o error", status 1 and
// nothing left, or the signal of a closed pipe.
class CliWrittenBehind : public Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        // A block, then three pieces and a little more of random bytes,
        // which stay as large compressed: the first block is written in
        // steps as it decodes, and the stream's last MiB all belongs to the
        // second.
        original = mixedInput(16777216, 1500000);
        const Bytes second = mixedInput(3 * 1048576 + 999, 3 * 1048576 + 999);
        original.insert(original.end(), second.begin(), second.end());
        packed = compressed(original);
        writeBytes(at("packed"), packed);
    }

    // The entries of the working directory, sorted; a new file left
    // beside the output shows as one of them.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(root / "work")) {
            found.push_back(e.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    Bytes original;
    Bytes packed;
};

TEST_F(CliWrittenBehind, AnOutputThatFailsMidRunLeavesWhatItShould) {
    const std::string decoding = kBanner + "decoding packed...\n";
    constexpr rlim_t kMiB = 1048576;
    struct Case {
        const char* name;
        bool oldOutput;        // "out" holds old data before the run, and keeps it
        bool fullDevice;       // "out" is a node of the full device's numbers
        rlim_t fileSizeLimit;  // RLIMIT_FSIZE, past which a write fails with EFBIG
    };
    const Case cases[] = {
        {"full device", false, true, RLIM_INFINITY},
        {"file size limit past the first pieces", false, false, 2 * kMiB + 17},
        {"file size limit, old output kept", true, false, 3 * kMiB},
    };
    const Bytes old = {'o', 'l', 'd'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove(at("out"), ignored);
        if (c.fullDevice && mknod(at("out").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
            GTEST_SKIP() << "cannot make the node: " << std::strerror(errno);
        }
        if (c.oldOutput) {
            writeBytes(at("out"), old);
        }
        RunSetup setup;
        setup.fileSizeLimit = c.fileSizeLimit;
        const RunResult r = run({"d", "packed", "out"}, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, decoding);
        EXPECT_EQ(r.err, kIoError);
        const std::vector<std::string> left = c.fullDevice || c.oldOutput
                                                  ? std::vector<std::string>{"out", "packed"}
                                                  : std::vector<std::string>{"packed"};
        EXPECT_EQ(names(), left);
        if (c.fullDevice) {
            EXPECT_TRUE(fs::is_character_file(at("out")));
        } else if (c.oldOutput) {
            EXPECT_EQ(readBytes(at("out")), old);
        }
    }
}

// A pipe whose reader goes away once the run has started: the run dies of
// SIGPIPE, as it would had the main thread written.
TEST_F(CliWrittenBehind, AClosedPipeEndsTheRunWithSigpipe) {
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    // Not inherited: the run must hold no reader of its own.
    const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t pid = start({"d", "packed", "pipe"});
    ASSERT_TRUE(waitForOutput("decoding packed...\n"));
    close(reader);
    const RunResult r = finish(pid);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGPIPE) << (r.signal != 0 ? strsignal(r.signal) : "no signal");
    EXPECT_EQ(r.out, kBanner + "decoding packed...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::is_fifo(at("pipe")));
}

// A signal that arrives while the helper writes: the main thread's handler
// removes the new file and the run dies of the signal, the old output kept.
TEST_F(CliWrittenBehind, ASignalWhileWritingLeavesOnlyTheOldOutput) {
    const Bytes old = {'o', 'l', 'd'};
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        writeBytes(at("out"), old);
        std::error_code ignored;
        fs::remove(at("feed"), ignored);
        ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
        const pid_t pid = start({"d", "feed", "out"});
        const int writer = open(at("feed").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // All but the end of the stream: the run decodes its first block,
        // hands it over, then waits for the rest.
        const std::size_t held = 1048576;
        ASSERT_EQ(write(writer, packed.data(), packed.size() - held),
                  static_cast<ssize_t>(packed.size() - held));
        bool written = false;
        for (int i = 0; i < 2000 && !written; ++i) {
            for (const fs::directory_entry& e : fs::directory_iterator(root / "work")) {
                const std::string name = e.path().filename().string();
                written = written || (name.starts_with(".out.") && e.file_size() >= 1048576);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(written) << "a piece of the new file written";
        kill(pid, signal);
        const RunResult r = finish(pid);
        close(writer);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.signal, signal) << (r.signal != 0 ? strsignal(r.signal) : "no signal");
        EXPECT_EQ(names(), (std::vector<std::string>{"feed", "out", "packed"}));
        EXPECT_EQ(readBytes(at("out")), old);
    }
}

}  // namespace

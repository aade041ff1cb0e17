// The vemo command as a user meets it: each case runs the real program in a
// scratch directory and compares the exit status (or the signal that ended
// it), the whole of standard output and the whole of standard error, and
// what is left on disk.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "cli_support.h"
#include "crafted_stream.h"
#include "vemo/vemo.hpp"

namespace {

using namespace vemo::cli_test;

using vemo::test::RunResult;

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
        const std::string outPath = (root / "console" / "out").string();
        const std::string errPath = (root / "console" / "err").string();
        const std::string workPath = (root / "work").string();
        std::vector<char*> argv;
        std::string program = VEMO_CLI_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (std::string& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int feed[2] = {-1, -1};
        if (setup.stdinPipe) {
            // Small enough to sit in the pipe whole before anyone reads.
            EXPECT_EQ(pipe(feed), 0);
            EXPECT_EQ(write(feed[1], setup.stdinPipe->data(), setup.stdinPipe->size()),
                      static_cast<ssize_t>(setup.stdinPipe->size()));
            close(feed[1]);
        }
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(workPath.c_str()) != 0) {
                _exit(127);
            }
            close(out);
            close(err);
            const int in = setup.stdinPipe           ? feed[0]
                           : setup.stdinFile.empty() ? -1
                                                     : open(setup.stdinFile.c_str(), O_RDONLY);
            const int stdoutFlags = setup.stdoutAppend ? O_APPEND : O_TRUNC;
            const int redirected =
                setup.stdoutFile.empty()
                    ? -1
                    : open(setup.stdoutFile.c_str(), O_WRONLY | O_CREAT | stdoutFlags, 0644);
            if ((in >= 0 && (dup2(in, 0) < 0 || close(in) != 0)) ||
                (redirected >= 0 && (dup2(redirected, 1) < 0 || close(redirected) != 0))) {
                _exit(127);
            }
            umask(setup.umask);
            const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            const rlimit noCore{0, 0};  // SIGQUIT and SIGXCPU would dump core
            setrlimit(RLIMIT_CORE, &noCore);
            // The program itself must cope with a write past the size limit.
            signal(SIGXFSZ, SIG_DFL);
            if (setup.ignoreInterrupt) {
                signal(SIGINT, SIG_IGN);
            }
            for (const int fd : setup.closed) {
                close(fd);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (setup.stdinPipe) {
            close(feed[0]);
        }
        return pid;
    }

    RunResult finish(pid_t pid) { return vemo::test::finishRun(pid, root / "console"); }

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

// Every malformed command line: the banner, then usage, status 1, and no
// file touched.
TEST_F(Cli, RejectsEveryMalformedCommandLine) {
    writeBytes(at("in"), {1, 2, 3});
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"e", "in"},
        {"e", "in", "out", "extra"},
        {"ed", "in", "out"},
        {"E", "in", "out"},
        {"x", "in", "out"},
        {"", "in", "out"},
        {"D", "in", "out"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& arg : args) {
            shown += "[" + arg + "]";
        }
        SCOPED_TRACE("arguments " + shown);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_FALSE(fs::exists(at("out")));
    }
}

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

TEST_F(Cli, RoundTripRestoresTheInput) {
    const Bytes original = mixedInput(5000, 1200);
    writeBytes(at("in"), original);
    ASSERT_EQ(run({"e", "in", "packed"}).status, 0);
    const RunResult r = run({"d", "packed", "back"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner + "decoding packed...\ndone\n");
    EXPECT_EQ(readBytes(at("back")), original);
}

// Failures before the output is opened: nothing is created or truncated.
TEST_F(Cli, MissingInputCreatesNoOutput) {
    for (const char* mode : {"e", "d"}) {
        const RunResult r = run({mode, "missing", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, kIoError);
        EXPECT_FALSE(fs::exists(at("out")));
    }
}

TEST_F(Cli, OutputThatCannotBeCreated) {
    writeBytes(at("in"), {1, 2, 3});
    for (const char* output : {"no such dir/out", ".", ""}) {
        SCOPED_TRACE(output);
        const RunResult r = run({"e", "in", output});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, kIoError);
    }
    EXPECT_EQ(readBytes(at("in")), (Bytes{1, 2, 3}));
}

// Every spelling of the input as the output is refused before the output
// is opened, so the input keeps every byte.
TEST_F(Cli, RefusesTheInputAsOutput) {
    const Bytes original = mixedInput(3000, 700);
    writeBytes(at("in"), original);
    fs::create_hard_link(at("in"), at("hard"));
    fs::create_symlink("in", at("soft"));
    fs::create_directories(at("sub"));
    const std::vector<std::vector<std::string>> cases = {
        {"e", "in", "in"},   {"e", "in", "./in"},      {"e", "./in", "in"},
        {"e", "in", "hard"}, {"e", "in", "soft"},      {"e", "soft", "in"},
        {"d", "in", "in"},   {"e", "in", "sub/../in"}, {"d", "hard", "soft"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner);
        EXPECT_EQ(r.err, kSameFile);
        EXPECT_EQ(readBytes(at("in")), original);
    }
    EXPECT_TRUE(fs::is_symlink(at("soft")));
}

// A stream that ends before its end mark, goes on after it, or holds a
// match no encoder writes: one line, status 1, and the partial output
// removed.
TEST_F(Cli, DamagedInputIsReportedAndItsOutputRemoved) {
    Bytes longer = kOneByteStream;
    longer.push_back(0);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"cut before the end mark", Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3)},
        {"one byte", {0x00}},
        {"empty file", {}},
        {"byte after the end", longer},
        // Four literals, then a match whose escapes pass the room left in
        // the block: told at once, before the rest of them are read.
        {"match past the end of its block", vemo::test::streamWithMatchAt4(657'930, 0)},
        {"stream after the end",
         [] {
             Bytes twice = kEmptyStream;
             twice.insert(twice.end(), kEmptyStream.begin(), kEmptyStream.end());
             return twice;
         }()},
    };
    for (const auto& [name, stream] : cases) {
        SCOPED_TRACE(name);
        writeBytes(at("packed"), stream);
        const RunResult r = run({"d", "packed", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + "decoding packed...\n");
        EXPECT_EQ(r.err, kDamaged);
        EXPECT_FALSE(fs::exists(at("out")));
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

// Read failures after the input was opened.
TEST_F(Cli, UnreadableInputIsAnIoError) {
    fs::create_directories(at("dir"));
    for (const char* mode : {"e", "d"}) {
        SCOPED_TRACE(mode);
        const RunResult r = run({mode, "dir", "out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + (mode[0] == 'e' ? "encoding" : "decoding") + " dir...\n");
        EXPECT_EQ(r.err, kIoError);
        EXPECT_FALSE(fs::exists(at("out")));
    }
}

// Write failures: a full device, and a regular file that cannot grow past a
// limit (as on a full file system). Devices stay; the regular file goes.
TEST_F(Cli, WriteFailuresAreIoErrors) {
    writeBytes(at("in"), mixedInput(200000, 100000));
    writeBytes(at("packed"), kOneByteStream);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        RunSetup setup;
        std::string line;
    };
    RunSetup limited;
    limited.fileSizeLimit = 4096;
    const std::vector<Case> cases = {
        {"compress to /dev/full", {"e", "in", "/dev/full"}, {}, "encoding in...\n"},
        {"decompress to /dev/full", {"d", "packed", "/dev/full"}, {}, "decoding packed...\n"},
        {"file that cannot grow", {"e", "in", "out"}, limited, "encoding in...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run(c.args, c.setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kBanner + c.line);
        EXPECT_EQ(r.err, kIoError);
    }
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
    EXPECT_FALSE(fs::exists(at("out")));
}

// A failed run never removes an output that is not a regular file.
TEST_F(Cli, FailureKeepsANonRegularOutput) {
    writeBytes(at("packed"), Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3));
    ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
    // A reader that never reads: vemo's open for writing does not block,
    // and the few bytes fit in the pipe.
    const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const RunResult r = run({"d", "packed", "pipe"});
    close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kDamaged);
    EXPECT_TRUE(fs::is_fifo(at("pipe")));

    const RunResult toNull = run({"d", "packed", "/dev/null"});
    EXPECT_EQ(toNull.status, 1);
    EXPECT_EQ(toNull.err, kDamaged);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// One entry of the working directory, before or after a run.
struct Entry {
    enum Kind { kFile, kSymlink, kHardLink, kDirectory, kFifo };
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
};

void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

// Every place a user may point the program, and every way a run can fail
// there: standard output as the output, closed descriptors, links, existing
// outputs, signals and limits, modes, inputs that are no stream.
//
// Standard output is named through "stdout", a link to /proc/self/fd/1 in
// the working directory: what /dev/stdout is, without a program that
// removes its output path on failure (as root) taking the system's link.
std::vector<SafetyCase> safetyCases() {
    const Bytes text = mixedInput(1000, 292);  // compresses to 314 bytes, 31.4%
    const Bytes packed = compressed(text);
    const Bytes cut(packed.begin(), packed.begin() + 150);  // begins as a stream, ends too early
    const Bytes tiny(packed.begin(), packed.begin() + 4);   // ends before any data is decoded
    const Bytes big = mixedInput(200000, 100000);           // compresses to far more than 4 KiB
    const Bytes old = bytesOf("old data");
    const std::string encoded = kBanner + "encoding in...\nratio: 31.4%\ndone\n";
    const std::string fromStdin = kBanner + "encoding /dev/stdin...\nratio: 31.4%\ndone\n";
    const std::string decoded = kBanner + "decoding packed...\ndone\n";
    const std::string damaged = kBanner + "decoding cut...\n";
    const Entry in = file("in", text);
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
    RunSetup fromRegularStdin;
    fromRegularStdin.stdinFile = "in";
    fromRegularStdin.umask = 0;

    std::vector<SafetyCase> cases;
    const auto add = [&cases](std::string name, std::vector<Entry> before,
                              std::vector<std::string> args, RunSetup setup, Outcome expected,
                              int killWith = 0) {
        cases.push_back({std::move(name), std::move(before), std::move(args), std::move(setup),
                         std::move(expected), killWith});
    };

    // The output is the file standard output already is: the data alone
    // goes there, the messages go to standard error in the same order.
    add("StdoutLinkToAFile", {in, stdoutLink}, {"e", "in", "stdout"}, toF,
        exits(0, "", encoded, {in, stdoutLink, file("f", packed)}));
    add("DevFd1ToAFile", {in}, {"e", "in", "/dev/fd/1"}, toF,
        exits(0, "", encoded, {in, file("f", packed)}));
    add("ProcSelfFd1ToAFile", {in}, {"e", "in", "/proc/self/fd/1"}, toF,
        exits(0, "", encoded, {in, file("f", packed)}));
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
    add("SameFileRefusedBeforeAnythingIsCreated", {in, symlink("soft", "in")}, {"e", "in", "soft"},
        {}, exits(1, kBanner, kSameFile, {in, symlink("soft", "in")}));

    // An existing output keeps its bytes after every kind of failure.
    add("DamagedKeepsTheOutput", {file("cut", cut), oldOut}, {"d", "cut", "out"}, {},
        exits(1, damaged, kDamaged, {file("cut", cut), oldOut}));
    add("ReadErrorKeepsTheOutput", {directory("dir"), oldOut}, {"e", "dir", "out"}, {},
        exits(1, kBanner + "encoding dir...\n", kIoError, {directory("dir"), oldOut}));
    // SIGXFSZ is ignored by the program: the write fails with EFBIG
    // instead of killing the run.
    add("FileSizeLimitKeepsTheOutput", {file("big", big), oldOut}, {"e", "big", "out"}, limited,
        exits(1, kBanner + "encoding big...\n", kIoError, {file("big", big), oldOut}));
    add("FileSizeLimitLeavesNothing", {file("big", big)}, {"e", "big", "out"}, limited,
        exits(1, kBanner + "encoding big...\n", kIoError, {file("big", big)}));

    // Modes: a regular input's bits; from a pipe, the default less the umask.
    add("ModeFromAPipe", {}, {"e", "/dev/stdin", "out"}, piped(text, 022),
        exits(0, fromStdin, "", {file("out", packed, 0644)}));
    add("ModeFromAPipeUnderUmask027", {}, {"e", "/dev/stdin", "out"}, piped(text, 027),
        exits(0, fromStdin, "", {file("out", packed, 0640)}));
    add("ModeFromARegularStdin", {file("in", text, 0640)}, {"e", "/dev/stdin", "out"},
        fromRegularStdin,
        exits(0, fromStdin, "", {file("in", text, 0640), file("out", packed, 0640)}));

    // Not a stream: refused before any output exists.
    add("EmptyInputIsNoStream", {file("empty", {})}, {"d", "empty", "out"}, {},
        exits(1, kBanner + "decoding empty...\n", kDamaged, {file("empty", {})}));
    const std::vector<Entry> notes = {file("notes.txt", bytesOf("hello\n")),
                                      file("notes.vemo", packed)};
    add("SwappedArgumentsKeepTheCompressedFile", notes, {"d", "notes.txt", "notes.vemo"}, {},
        exits(1, kBanner + "decoding notes.txt...\n", kDamaged, notes));
    add("PipeThatIsNoStream", {}, {"d", "/dev/stdin", "out"}, piped(bytesOf("hello\n"), 022),
        exits(1, kBanner + "decoding /dev/stdin...\n", kDamaged, {}));
    add("UnreadableInputInModeD", {directory("dir"), oldOut}, {"d", "dir", "out"}, {},
        exits(1, kBanner + "decoding dir...\n", kIoError, {directory("dir"), oldOut}));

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
    return cases;
}

class CliSafety : public Cli, public testing::WithParamInterface<SafetyCase> {
protected:
    void create(const Entry& e) {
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
            case Entry::kFifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        }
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
            temporaries += e.name.starts_with(".out.") ? 1 : 0;
        }
        EXPECT_EQ(temporaries, 1) << "the run writes a new file beside the output";
        kill(pid, c.killWith);
        RunResult r = finish(pid);
        close(writer);
        return r;
    }
};

TEST_P(CliSafety, LeavesExactlyWhatItShould) {
    const SafetyCase& c = GetParam();
    for (const Entry& e : c.before) {
        create(e);
    }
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
// standard input and output ("stdout" stands for /dev/stdout, as in the
// table above).
TEST_F(Cli, TarPipelineRestoresTheTree) {
    fs::create_directories(at("tree/sub"));
    writeBytes(at("tree/a.txt"), mixedInput(5000, 1200));
    writeBytes(at("tree/sub/b.bin"), mixedInput(70000, 70000));
    writeBytes(at("tree/sub/empty"), {});
    fs::create_symlink("/proc/self/fd/1", at("stdout"));
    const std::string program = VEMO_CLI_PATH;
    const fs::path script = root / "pipeline.sh";
    std::ofstream(script) << "set -o pipefail\ncd '" << (root / "work").string() << "'\n"
                          << "mkdir back\n"
                          << "tar cf - tree | '" << program << "' e /dev/stdin stdout 2>e.err"
                          << " | '" << program << "' d /dev/stdin stdout 2>d.err"
                          << " | tar xf - -C back\n"
                          << "diff -r tree back/tree\n";
    EXPECT_EQ(std::system(("bash '" + script.string() + "'").c_str()), 0);
    EXPECT_EQ(readText(at("d.err")), kBanner + "decoding /dev/stdin...\ndone\n");
    const std::string encoding = readText(at("e.err"));
    EXPECT_TRUE(encoding.starts_with(kBanner + "encoding /dev/stdin...\nratio: ")) << encoding;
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

TEST_F(Cli, SignalLeavesANonRegularOutput) {
    ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
    const pid_t pid = start({"e", "feed", "/dev/null"});
    const int writer = open(at("feed").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(waitForOutput("encoding feed...\n"));
    kill(pid, SIGTERM);
    const RunResult r = finish(pid);
    close(writer);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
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

// The output never has a permission bit that the input lacks, whether it
// is created or an existing file is truncated.
TEST_F(Cli, OutputHasNoWiderPermissionsThanTheInput) {
    struct Case {
        fs::perms input;
        mode_t umask;
        bool existing;  // the output exists with mode 0666 beforehand
        fs::perms expected;
    };
    using P = fs::perms;
    const std::vector<Case> cases = {
        {P::owner_read | P::owner_write, 0, false, P::owner_read | P::owner_write},
        {P::owner_read | P::owner_write | P::group_read, 0, false,
         P::owner_read | P::owner_write | P::group_read},
        {P::owner_read | P::owner_write | P::group_read | P::others_read, 027, false,
         P::owner_read | P::owner_write | P::group_read},
        {P::owner_read | P::owner_write, 0, true, P::owner_read | P::owner_write},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.input));
        writeBytes(at("in"), {1, 2, 3, 4});
        fs::permissions(at("in"), c.input);
        fs::remove(at("out"));
        if (c.existing) {
            writeBytes(at("out"), {9});
            fs::permissions(at("out"), P::owner_read | P::owner_write | P::group_read |
                                           P::group_write | P::others_read | P::others_write);
        }
        RunSetup setup;
        setup.umask = c.umask;
        ASSERT_EQ(run({"e", "in", "out"}, setup).status, 0);
        EXPECT_EQ(fs::status(at("out")).permissions(), c.expected);
    }
}

}  // namespace

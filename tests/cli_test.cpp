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
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vemo/vemo.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kBanner = std::string("vemo ") + vemo::kVersion + " - LZP compressor\n";
const std::string kUsage = "usage: vemo {e|d} <infile> <outfile>\n";
const std::string kIoError = "i/o error\n";
const std::string kDamaged = "corrupt or truncated input\n";
const std::string kSameFile = "input and output are the same file\n";

// The streams of the format's own examples.
const Bytes kEmptyStream = {0x00, 0xAA, 0xAA, 0xAA, 0xAB};
const Bytes kOneByteStream = {0x00, 0x20, 0xAA, 0x03, 0xC7, 0xBA, 0x01};  // "a"

struct RunResult {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended the run, if any
    std::string out;
    std::string err;
};

// What the child process gets besides its arguments.
struct RunSetup {
    mode_t umask = 022;
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE: writes past it fail
    bool ignoreInterrupt = false;          // start with SIGINT ignored, as nohup does
};

Bytes readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string readText(const fs::path& path) {
    const Bytes bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// `randomBytes` bytes of a fixed pseudo-random sequence, then zeros up to
// `size`: the compressed size grows with `randomBytes`, which picks it.
Bytes mixedInput(std::size_t size, std::size_t randomBytes) {
    Bytes bytes(size, 0);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < randomBytes && i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

class Cli : public testing::Test {
protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : name) {
            c = c == '/' ? '_' : c;
        }
        root = fs::temp_directory_path() / ("vemo_cli_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(root);
        fs::create_directories(root / "work");
        fs::create_directories(root / "console");
    }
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
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
                chdir(workPath.c_str()) != 0) {
                _exit(127);
            }
            umask(setup.umask);
            const rlimit limit{setup.fileSizeLimit, setup.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
            // A write past the limit then fails with EFBIG instead of killing.
            signal(SIGXFSZ, SIG_IGN);
            if (setup.ignoreInterrupt) {
                signal(SIGINT, SIG_IGN);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }

    RunResult finish(pid_t pid) {
        RunResult result;
        int wstatus = 0;
        EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
        if (WIFEXITED(wstatus)) {
            result.status = WEXITSTATUS(wstatus);
        } else if (WIFSIGNALED(wstatus)) {
            result.signal = WTERMSIG(wstatus);
        }
        result.out = readText(root / "console" / "out");
        result.err = readText(root / "console" / "err");
        return result;
    }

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

// A stream that ends before its end mark, or goes on after it: one line,
// status 1, and the partial output removed.
TEST_F(Cli, DamagedInputIsReportedAndItsOutputRemoved) {
    Bytes longer = kOneByteStream;
    longer.push_back(0);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"cut before the end mark", Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 3)},
        {"one byte", {0x00}},
        {"empty file", {}},
        {"byte after the end", longer},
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

// A fatal signal in the middle of a run removes the partial output, and the
// run ends by that signal. The input is a pipe the test feeds, so the run
// is certain to be in progress when the signal comes.
TEST_F(Cli, SignalDuringARunRemovesTheOutputAndKills) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal));
        ASSERT_EQ(mkfifo(at("feed").c_str(), 0600), 0);
        const pid_t pid = start({"e", "feed", "out"});
        const int writer = open(at("feed").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        const Bytes some = mixedInput(100000, 50000);
        ASSERT_EQ(write(writer, some.data(), some.size()), static_cast<ssize_t>(some.size()));
        ASSERT_TRUE(waitForOutput("encoding feed...\n"));
        EXPECT_TRUE(fs::exists(at("out")));
        kill(pid, signal);
        const RunResult r = finish(pid);
        close(writer);
        EXPECT_EQ(r.signal, signal);
        EXPECT_EQ(r.out, kBanner + "encoding feed...\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(at("out")));
        fs::remove(at("feed"));
    }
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

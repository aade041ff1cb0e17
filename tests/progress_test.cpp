// The progress line: drawn only on a terminal, limited in rate, erased
// before the run's last messages, and invisible to anything else.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/progress.h"
#include "cli_support.h"
#include "test_support.h"

namespace vemo {
namespace {

using test::Bytes;
using test::ContextPtr;
using test::fileWith;

using cli_test::Pty;

// The last line a terminal would show after `text`: a carriage return moves
// to the first column, other characters overwrite.
std::string visibleLastLine(const std::string& text) {
    std::string line;
    std::size_t column = 0;
    for (const char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            line.clear();
            column = 0;
        } else {
            if (column < line.size()) {
                line[column] = c;
            } else {
                line.push_back(c);
            }
            ++column;
        }
    }
    return line;
}

bool blank(const std::string& line) { return line.find_first_not_of(' ') == std::string::npos; }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

Bytes patterned(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    }
    return data;
}

// Every case needs a pseudo-terminal; a machine without one skips them.
class Progress : public testing::Test {
protected:
    void SetUp() override {
        if (!pty.ok) {
            GTEST_SKIP() << "this machine has no pseudo-terminal";
        }
    }
    Pty pty;
};

// Compresses `input` with the display attached, as the program does.
void compressShowing(std::FILE* input, const app::ProgressOptions& options) {
    ContextPtr context = makeContext();
    ASSERT_NE(context, nullptr);
    ASSERT_TRUE(app::progressAttach(*context, input, options));
    std::FILE* output = test::scratchFile();
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(compressStream(*context, input, output), Result::kOk);
    std::fclose(output);
}

// Two blocks, so that the library reports twice while compressing.
constexpr std::size_t kTwoReports = (std::size_t{17} << 20) + 12345;

TEST_F(Progress, DrawsDuringTheRunAndErasesItsLine) {
    std::FILE* input = fileWith(patterned(kTwoReports));
    ASSERT_NE(input, nullptr);
    compressShowing(input, {pty.slave, 1000, 0});
    std::fclose(input);
    const std::string shown = pty.drain(false);
    app::progressClear();
    const std::string all = shown + pty.drain(false);

    EXPECT_NE(shown.find("vemo: 100%"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MB/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos);
    EXPECT_FALSE(blank(visibleLastLine(shown)));
    EXPECT_TRUE(blank(visibleLastLine(all))) << all;
}

// Each program names itself on the line: vemoz's display says vemoz.
TEST_F(Progress, StartsWithTheProgramsLabel) {
    std::FILE* input = fileWith(patterned(kTwoReports));
    ASSERT_NE(input, nullptr);
    compressShowing(input, {pty.slave, 1000, 0, "vemoz"});
    std::fclose(input);
    const std::string shown = pty.drain(false);
    app::progressClear();
    pty.drain(false);
    EXPECT_EQ(shown.rfind("\rvemoz: ", 0), 0u) << shown;
}

TEST_F(Progress, RedrawsNoOftenerThanItsInterval) {
    std::FILE* input = fileWith(patterned(kTwoReports));
    ASSERT_NE(input, nullptr);
    // An interval of an hour: only the first report draws.
    compressShowing(input, {pty.slave, 1000, 3'600'000'000'000});
    std::fclose(input);
    app::progressClear();
    const std::string all = pty.drain(false);
    EXPECT_EQ(count(all, "vemo:"), 1u) << all;
    EXPECT_TRUE(blank(visibleLastLine(all))) << all;
}

TEST_F(Progress, StaysOffOffATerminalOrForSmallInputs) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    std::FILE* input = fileWith(patterned(5000));
    ASSERT_NE(input, nullptr);
    ContextPtr context = makeContext();
    ASSERT_NE(context, nullptr);
    EXPECT_FALSE(app::progressAttach(*context, input, {pipeEnds[1], 1000, 0}));
    EXPECT_FALSE(app::progressAttach(*context, input, {pty.slave, 5000, 0}));
    std::FILE* notRegular = fdopen(dup(pipeEnds[0]), "rb");
    ASSERT_NE(notRegular, nullptr);
    EXPECT_FALSE(app::progressAttach(*context, notRegular, {pty.slave, 0, 0}));
    std::fclose(notRegular);
    std::fclose(input);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    EXPECT_EQ(pty.drain(false), "");
}

// Runs `vemo e input output` in `dir` with standard output to a file and
// standard error on a terminal or a file.
cli_test::RunResult runVemo(const std::filesystem::path& dir, const std::string& input,
                            const std::string& output, bool onTerminal) {
    Pty pty;
    cli_test::Launch launch;
    launch.program = VEMO_CLI;
    launch.argv = {"vemo", "e", input, output};
    launch.workDir = dir;
    launch.console = dir;
    launch.stdoutPath = (dir / "stdout.txt").string();
    if (onTerminal) {
        EXPECT_TRUE(pty.ok);
        launch.terminal = pty.slave;
        launch.closed = {pty.master};
    }
    const pid_t child = cli_test::startProcess(launch);
    pty.closeSlave();
    cli_test::RunResult run;
    if (onTerminal) {
        run.err = pty.drain(true);  // the terminal's transcript
    }
    cli_test::waitForChild(child, run);
    run.out = cli_test::readText(dir / "stdout.txt");
    if (!onTerminal) {
        run.err = cli_test::readText(dir / "err");
    }
    return run;
}

TEST_F(Progress, CommandShowsItOnATerminalOnlyAndChangesNothingElse) {
    // A folder of its own under TMPDIR, so that runs side by side never share files.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vemo_progress.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << pattern;
    const std::filesystem::path dir = pattern;
    const std::string input = (dir / "large.bin").string();
    {
        // Just above the size that turns the display on; a repeated pattern
        // keeps the run short.
        const Bytes period = patterned(1 << 20);
        std::FILE* file = std::fopen(input.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        for (std::uint64_t written = 0; written <= app::kProgressMinimumSize;
             written += period.size()) {
            std::fwrite(period.data(), 1, period.size(), file);
        }
        ASSERT_EQ(std::fclose(file), 0);
    }
    const std::string plainOut = (dir / "plain.vemo").string();
    const std::string ttyOut = (dir / "tty.vemo").string();

    const cli_test::RunResult plain = runVemo(dir, input, plainOut, false);
    const cli_test::RunResult tty = runVemo(dir, input, ttyOut, true);

    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(tty.status, 0);
    const std::string expectedStart = "vemo " + std::string(kVersion);
    EXPECT_EQ(plain.out.rfind(expectedStart, 0), 0u) << plain.out;
    EXPECT_NE(plain.out.find("encoding " + input + "...\nratio: "), std::string::npos);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(tty.out, plain.out);
    EXPECT_NE(tty.err.find("vemo: "), std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find('%'), std::string::npos) << tty.err;
    EXPECT_TRUE(blank(visibleLastLine(tty.err))) << tty.err;
    EXPECT_TRUE(test::readFile(ttyOut) == test::readFile(plainOut));

    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vemo

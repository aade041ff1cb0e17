// What the command-line suites of every system share: the program's
// messages, the streams of the format's own examples, file helpers and, on
// POSIX, the one way they start a program and collect how it ended.
#pragma once

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/types.h>
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "vemo/vemo.hpp"

namespace vemo::cli_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kBanner = std::string("vemo ") + vemo::kVersion + " - LZP compressor\n";
inline const std::string kUsage = "usage: vemo {e|d} <infile> <outfile>\n";
inline const std::string kIoError = "i/o error\n";
inline const std::string kDamaged = "corrupt or truncated input\n";
inline const std::string kSameFile = "input and output are the same file\n";

// The streams of the format's own examples.
inline const Bytes kEmptyStream = {0x00, 0xAA, 0xAA, 0xAA, 0xAB};
inline const Bytes kOneByteStream = {0x00, 0x20, 0xAA, 0x03, 0xC7, 0xBA, 0x01};  // "a"

inline Bytes readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::string readText(const fs::path& path) {
    const Bytes bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

inline void writeText(const fs::path& path, const std::string& text) {
    writeBytes(path, Bytes(text.begin(), text.end()));
}

// A scratch folder for the running test of process `pid`, with the folders
// "work" (where the runs happen) and "console" (their standard streams),
// new and empty.
inline fs::path makeScratchFolder(unsigned long pid) {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    fs::path root = fs::temp_directory_path() / ("vemo_cli_" + std::to_string(pid) + "_" + name);
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::create_directories(root / "console");
    return root;
}

// `randomBytes` bytes of a fixed pseudo-random sequence, then zeros up to
// `size`: the compressed size grows with `randomBytes`, which picks it.
inline Bytes mixedInput(std::size_t size, std::size_t randomBytes) {
    Bytes bytes(size, 0);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < randomBytes && i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// `randomBytes` bytes of the same pseudo-random sequence, then a line of
// text repeated up to `size`: an input whose matches are not all of zeros.
inline std::string mixedText(std::size_t size, std::size_t randomBytes) {
    const Bytes random = mixedInput(std::min(size, randomBytes), randomBytes);
    std::string text(random.begin(), random.end());
    text.reserve(size);
    static const std::string kLine = "the quick brown fox jumps over the lazy dog\n";
    while (text.size() < size) {
        text += kLine.substr(0, std::min(kLine.size(), size - text.size()));
    }
    return text;
}

// `input` compressed by the library, as the program must write it.
inline Bytes compressed(const Bytes& input) {
    vemo::Context* context = vemo::createContext();
    std::size_t size = 0;
    vemo::compressBuffer(*context, input.data(), input.size(), nullptr, 0, &size);
    Bytes stream(size);
    vemo::compressBuffer(*context, input.data(), input.size(), stream.data(), size, &size);
    vemo::destroyContext(context);
    return stream;
}

// `input` as the frame the library writes (and vemoz by default).
inline Bytes framedBy(const Bytes& input) {
    vemo::Context* context = vemo::createContext();
    Bytes frame(vemo::frameBound(input.size()));
    std::size_t size = 0;
    if (context == nullptr || !vemo::setFormat(*context, vemo::Format::kFrame) ||
        vemo::compressBuffer(*context, input.data(), input.size(), frame.data(), frame.size(),
                             &size) != vemo::Result::kOk) {
        size = 0;  // the case then fails on the bytes
    }
    vemo::destroyContext(context);
    frame.resize(size);
    return frame;
}

#ifndef _WIN32
// How a run ended and what it wrote on its standard output and error.
struct RunResult {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended the run, if any
    std::string out;
    std::string err;
};

// A program to start and the world it starts in. Relative paths are taken
// from `workDir`, where the program runs.
struct Launch {
    std::string program;            // the file executed
    std::vector<std::string> argv;  // from argv[0], the name it is started by
    fs::path workDir;
    fs::path console;       // standard output and error go to its files "out" and "err"
    std::string stdinPath;  // standard input opened here; empty: inherited
    std::optional<std::string> stdinBytes;  // or a pipe that holds these bytes, then ends
    std::string stdoutPath;                 // standard output here instead of console/out
    bool stdoutAppend = false;              // opened as `>>` opens it, not as `>`
    mode_t umask = 022;
    rlim_t fileSizeLimit = RLIM_INFINITY;  // RLIMIT_FSIZE: past it SIGXFSZ, or EFBIG if ignored
    bool ignoreInterrupt = false;          // SIGINT ignored from the start, as nohup does
    bool unprivileged = false;             // as root, run as the user nobody
    std::vector<int> closed;               // descriptors closed before the program starts
    // A pseudo-terminal's slave side (Pty::slave): the child's controlling
    // terminal, and its standard input, output and error where the fields
    // above do not send them elsewhere.
    int terminal = -1;
};

// Starts `launch` as a child process and returns its id; a child that could
// not set itself up exits with status 127 (126: could not drop privilege).
pid_t startProcess(const Launch& launch);

// Waits for the child `pid` and records in `result` how it ended.
void waitForChild(pid_t pid, RunResult& result);

// Waits for the child `pid` started with `console` and returns how it ended,
// with what it wrote there.
RunResult finishProcess(pid_t pid, const fs::path& console);

inline RunResult runProcess(const Launch& launch) {
    return finishProcess(startProcess(launch), launch.console);
}

// A pseudo-terminal (openpty); `ok` is false where the machine has none.
struct Pty {
    int master = -1;
    int slave = -1;
    bool ok = false;
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    void closeSlave();
    // Everything written to the terminal so far; with `untilHangUp`, waits
    // until every writer has closed it (a child started on it must not be
    // waited for before: it could block on a full terminal).
    std::string drain(bool untilHangUp) const;
};
#endif

}  // namespace vemo::cli_test

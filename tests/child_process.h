// The programs under test run as child processes: how a run ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vemo::test {

// How a run ended and what it wrote on its standard output and error.
struct RunResult {
    int status = -1;  // exit status, or -1 when a signal ended the run
    int signal = 0;   // the signal that ended the run, if any
    std::string out;
    std::string err;
};

// Waits for the child `pid` and records in `result` how it ended.
inline void waitForChild(pid_t pid, RunResult& result) {
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
}

// Waits for the child `pid`, whose standard output and error went to the
// files "out" and "err" of `console`, and returns how it ended with what it
// wrote there.
inline RunResult finishRun(pid_t pid, const std::filesystem::path& console) {
    RunResult result;
    waitForChild(pid, result);
    const auto whole = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    };
    result.out = whole(console / "out");
    result.err = whole(console / "err");
    return result;
}

}  // namespace vemo::test

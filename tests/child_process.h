// The programs under test run as child processes: how a run ended.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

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

}  // namespace vemo::test

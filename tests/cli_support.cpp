// The command-line suites' one launcher on POSIX: fork, set up the child's
// descriptors, terminal, limits and signals, exec.
#include "cli_support.h"

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace vemo::cli_test {

namespace {

constexpr uid_t kNobody = 65534;

// Opens `path` as descriptor `target`; false on failure.
bool openAs(int target, const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return false;
    }
    if (fd == target) {
        return true;
    }
    const bool moved = dup2(fd, target) == target;
    close(fd);
    return moved;
}

// In the child: everything but the exec. False when a step failed.
bool setUpChild(const Launch& launch, int feed) {
    const std::string outPath = (launch.console / "out").string();
    const std::string errPath = (launch.console / "err").string();
    constexpr int kCreate = O_WRONLY | O_CREAT | O_TRUNC;
    if (!openAs(1, outPath, kCreate) || !openAs(2, errPath, kCreate) ||
        chdir(launch.workDir.c_str()) != 0) {
        return false;
    }
    if (launch.terminal >= 0) {
        // A session of its own, whose controlling terminal it can then be.
        if (setsid() < 0 || ioctl(launch.terminal, TIOCSCTTY, 0) != 0) {
            return false;
        }
        for (const int fd : {0, 1, 2}) {
            if (dup2(launch.terminal, fd) != fd) {
                return false;
            }
        }
        if (launch.terminal > 2) {
            close(launch.terminal);
        }
    }
    if (feed >= 0) {
        if (dup2(feed, 0) != 0 || close(feed) != 0) {
            return false;
        }
    } else if (!launch.stdinPath.empty() && !openAs(0, launch.stdinPath, O_RDONLY)) {
        return false;
    }
    const int append = launch.stdoutAppend ? O_APPEND : O_TRUNC;
    if (!launch.stdoutPath.empty() && !openAs(1, launch.stdoutPath, O_WRONLY | O_CREAT | append)) {
        return false;
    }
    umask(launch.umask);
    const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    const rlimit noCore{0, 0};  // SIGQUIT and SIGXCPU would dump core
    setrlimit(RLIMIT_CORE, &noCore);
    // The program itself must cope with a write past the size limit and
    // with a reader that went away; the test process may ignore both.
    std::signal(SIGXFSZ, SIG_DFL);
    std::signal(SIGPIPE, SIG_DFL);
    if (launch.ignoreInterrupt) {
        std::signal(SIGINT, SIG_IGN);
    }
    for (const int fd : launch.closed) {
        close(fd);
    }
    return true;
}

}  // namespace

pid_t startProcess(const Launch& launch) {
    std::vector<std::string> words = launch.argv;
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int feed[2] = {-1, -1};
    if (launch.stdinBytes) {
        // The child may stop reading before the end: a write then fails
        // instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(pipe(feed), 0);
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (feed[1] >= 0) {
            close(feed[1]);
        }
        if (!setUpChild(launch, feed[0])) {
            _exit(127);
        }
        if (launch.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(126);
        }
        execv(launch.program.c_str(), argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0) << "fork failed";
    if (launch.stdinBytes) {
        close(feed[0]);
        const std::string& bytes = *launch.stdinBytes;
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t put = write(feed[1], bytes.data() + done, bytes.size() - done);
            if (put <= 0) {
                break;  // the child stopped reading
            }
            done += static_cast<std::size_t>(put);
        }
        close(feed[1]);
    }
    return pid;
}

void waitForChild(pid_t pid, RunResult& result) {
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
}

RunResult finishProcess(pid_t pid, const fs::path& console) {
    RunResult result;
    waitForChild(pid, result);
    result.out = readText(console / "out");
    result.err = readText(console / "err");
    return result;
}

Pty::Pty() { ok = openpty(&master, &slave, nullptr, nullptr, nullptr) == 0; }

Pty::~Pty() {
    closeSlave();
    if (master >= 0) {
        close(master);
    }
}

void Pty::closeSlave() {
    if (slave >= 0) {
        close(slave);
        slave = -1;
    }
}

std::string Pty::drain(bool untilHangUp) const {
    if (!untilHangUp) {
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(master, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return text;  // EAGAIN when polling, EIO once the other side hung up
        }
    }
}

}  // namespace vemo::cli_test

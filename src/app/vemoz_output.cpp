/*
 * Writes an output under a temporary name and gives it the final one only after its mode and times
 * are set and the descriptor has closed without error. create() installs the signal handlers and
 * publishes the temporary path, the caller writes to fd(), and commit() or discard() withdraws the
 * path. The path and its flag are process-wide, so they cover one pending output at a time.
 */
#include "app/vemoz_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "app/progress.h"

namespace vemo::app {
namespace {

// Signals whose default action ends the process.
constexpr int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGPIPE, SIGALRM,
                                 SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF, SIGXCPU};

// The temporary file to remove when a fatal signal arrives. The handler
// reads these and nothing else; the path is set before the flag.
const char* volatile gTemporary = nullptr;
volatile std::sig_atomic_t gRemoveOnSignal = 0;

// All of kFatalSignals are blocked while this runs, so a second one cannot interrupt the removal.
// Raising the same signal again lets the parent see which signal ended the process.
extern "C" void onFatalSignal(int signal) {
    progressClear();
    if (gRemoveOnSignal != 0) {
        unlink(gTemporary);
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);  // delivered with the default action once this returns
}

void catchFatalSignals() {
    static bool caught = false;
    if (caught) {
        return;
    }
    caught = true;
    for (const int signal : kFatalSignals) {
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;  // a signal ignored at start (nohup) stays ignored
        }
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        for (const int other : kFatalSignals) {
            sigaddset(&action.sa_mask, other);
        }
        sigaction(signal, &action, nullptr);
    }
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

void prepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        // open takes the lowest free descriptor, and lower ones are already filled: with 1 closed,
        // /dev/null lands on 1 itself.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
    signal(SIGXFSZ, SIG_IGN);
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

int PendingOutput::create(const char* path, const struct stat* source) {
    discard();
    final_ = path;
    const std::size_t slash = final_.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    // "out/a.bin" gives "out/.a.bin.XXXXXX": staying in the same directory keeps rename within one
    // file system.
    std::string pattern = directory + "." + base + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    catchFatalSignals();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    temporary_ = name.data();
    // This points into temporary_, so that string must not change while the flag is set; commit()
    // and discard() lower the flag before clearing it.
    gTemporary = temporary_.c_str();
    gRemoveOnSignal = 1;
    fd_ = fd;
    haveSource_ = source != nullptr;
    if (haveSource_) {
        source_ = *source;
    }
    return 0;
}

int PendingOutput::commit() {
    int error = 0;
    if (haveSource_) {
        const timespec times[2] = {source_.st_atim, source_.st_mtim};
        // The times come after all data, since a later write would move the modification time; a
        // caller writing through a FILE must flush it first.
        if (fchmod(fd_, source_.st_mode & 0777) != 0 || futimens(fd_, times) != 0) {
            error = errno;
        }
    } else if (fchmod(fd_, 0666 & ~currentUmask()) != 0) {
        error = errno;
    }
    // close may be the first call to report a failed write. fd_ is reset even then, so discard()
    // cannot close it twice.
    if (close(fd_) != 0 && error == 0) {
        error = errno;
    }
    fd_ = -1;
    if (error == 0 && rename(temporary_.c_str(), final_.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        discard();
        return error;
    }
    gRemoveOnSignal = 0;
    temporary_.clear();
    return 0;
}

void PendingOutput::discard() {
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        gRemoveOnSignal = 0;
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

}  // namespace vemo::app

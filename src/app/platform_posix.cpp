// The platform layer on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "app/platform.h"

namespace vemo::app {
namespace {

// Signals whose default action ends the process and that reach it from
// outside: a user, a terminal, a timer, a resource limit, a closed pipe.
// SIGXFSZ is ignored instead (see prepareProcess). The signals of the
// program's own faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
// SIGSYS) keep their default action, so that a fault still dumps core where
// it happened and sanitizers keep their reports.
constexpr int kFatalSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE,   SIGALRM, SIGTERM,
    SIGUSR1,   SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// A new file is readable and writable by all, less the umask, as the shell
// creates one.
constexpr mode_t kNewFileMode = 0666;
// Links followed before the output is refused, as the kernel's own limit.
constexpr int kMaxLinks = 40;
// Bytes of the final name kept in the temporary file's name.
constexpr std::size_t kNameBytesKept = 64;
constexpr int kTemporaryNameTries = 100;

// Folders are opened to look names up in them, which needs no right to read
// them where the system can say so: a folder that may only be passed through
// serves as well as it does to a path.
#if defined(O_PATH)
constexpr int kLookupFolder = O_PATH;
#elif defined(O_SEARCH)
constexpr int kLookupFolder = O_SEARCH;
#else
constexpr int kLookupFolder = O_RDONLY;
#endif

// The temporary file that the handler removes, by its name in its folder,
// or null. Changed only while the fatal signals are blocked, so the handler
// never sees half a change.
std::string gTemporary;
const char* volatile gRemoveOnSignal = nullptr;
volatile int gRemoveFolder = -1;
void (*volatile gCleanup)() noexcept = nullptr;

sigset_t fatalSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kFatalSignals) {
        sigaddset(&set, signal);
    }
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
#endif
    return set;
}

// Blocks the fatal signals for its lifetime: what it guards happens either
// wholly before a signal's handler runs or wholly after.
class SignalsHeld {
public:
    SignalsHeld() {
        const sigset_t fatal = fatalSignalSet();
        sigprocmask(SIG_BLOCK, &fatal, &previous);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &previous, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous{};
};

// Runs the cleanup, removes the unfinished output, then dies of the same
// signal, so the parent sees what ended the run. Only async-signal-safe
// calls.
extern "C" void onFatalSignal(int signal) {
    if (gCleanup != nullptr) {
        gCleanup();
    }
    if (gRemoveOnSignal != nullptr) {
        unlinkat(gRemoveFolder, gRemoveOnSignal, 0);
    }
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    // Blocked while this handler runs: delivered with the default action
    // as soon as it returns.
    raise(signal);
}

void catchSignal(int signal) {
    struct sigaction previous {};
    // Only a signal left at its default: one ignored when the run started
    // (nohup, a background job) stays ignored, and a handler that a tool
    // installed before main (a profiler, a sanitizer) stays in place.
    if (sigaction(signal, nullptr, &previous) != 0 || (previous.sa_flags & SA_SIGINFO) != 0 ||
        previous.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    action.sa_mask = fatalSignalSet();
    sigaction(signal, &action, nullptr);
}

// Installs the handler for every fatal signal, once.
void catchFatalSignals() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    for (const int signal : kFatalSignals) {
        catchSignal(signal);
    }
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        catchSignal(signal);
    }
#endif
}

// Sets or clears (with an empty name) the file the handler removes, by its
// name in the folder `folder`. Call with the signals held.
void setRemoveOnSignal(int folder, const std::string& name) {
    gRemoveOnSignal = nullptr;
    gTemporary = name;
    gRemoveFolder = folder;
    gRemoveOnSignal = gTemporary.empty() ? nullptr : gTemporary.c_str();
}

// Removes the temporary file of `output`, if any, and forgets it; then lets
// go of its folder.
void removeTemporary(OutputFile& output) {
    if (!output.temporaryPath.empty()) {
        const SignalsHeld held;
        unlinkat(output.folder, output.temporaryPath.c_str(), 0);
        setRemoveOnSignal(-1, {});
        output.temporaryPath.clear();
    }
    if (output.folder >= 0) {
        close(output.folder);
        output.folder = -1;
    }
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The directory part of `path` with its final slash ("" for a bare name).
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The path that `path` finally names once every symbolic link in its last
// component is followed. False when a link cannot be read or the links go
// round.
bool followLinks(const char* path, std::string& target) {
    target = path;
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return true;
        }
        if (hops == kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        std::string link(static_cast<std::size_t>(status.st_size) + 1, '\0');
        const ssize_t length = readlink(target.c_str(), link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            return false;
        }
        link.resize(static_cast<std::size_t>(length));
        if (link.front() != '/') {
            link.insert(0, directoryOf(target));
        }
        target = link;
    }
}

// Six characters for a temporary name, different at every call.
std::string uniqueSuffix() {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                      (static_cast<std::uint64_t>(getpid()) << 32) ^
                      (++counter * 0x9E3779B97F4A7C15u);
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += kLetters[x % (sizeof kLetters - 1)];
        x /= sizeof kLetters - 1;
    }
    return suffix;
}

bool attachStream(OutputFile& output, int fd) {
    output.stream = fdopen(fd, "wb");
    if (output.stream == nullptr) {
        close(fd);
        return false;
    }
    return true;
}

// Creates the new file that will replace `target` in `folder`, in that
// folder (so that the rename stays within one file system), exclusively
// (never an existing file, nor one that a link points to) and with `mode`
// less the umask. The output keeps a descriptor of the folder of its own.
bool createTemporary(OutputFile& output, const Folder& folder, const std::string& target,
                     mode_t mode) {
    const std::string name = target.substr(0, kNameBytesKept);
    if (name.empty() || target.find('/') != std::string::npos) {
        errno = EISDIR;
        return false;
    }
    const int kept = fcntl(folder.descriptor, F_DUPFD_CLOEXEC, 3);
    if (kept < 0) {
        return false;
    }
    output.folder = kept;
    output.finalPath = target;
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        std::string candidate = ".";
        candidate.append(name).append(".").append(uniqueSuffix());
        int fd = -1;
        {
            const SignalsHeld held;
            fd = openat(kept, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC,
                        mode);
            if (fd >= 0) {
                output.temporaryPath = candidate;
                setRemoveOnSignal(kept, candidate);
            }
        }
        if (fd >= 0) {
            if (!attachStream(output, fd)) {
                removeTemporary(output);
                return false;
            }
            return true;
        }
        if (errno != EEXIST) {
            const int error = errno;
            removeTemporary(output);
            errno = error;
            return false;
        }
    }
    removeTemporary(output);
    errno = EEXIST;
    return false;
}

// Fills in `input` from what the open `stream` is.
bool describe(std::FILE* stream, InputFile& input) {
    struct stat status {};
    if (fstat(fileno(stream), &status) != 0) {
        return false;
    }
    input.stream = stream;
    input.regular = S_ISREG(status.st_mode);
    input.permissions = status.st_mode & 0777;
    input.owner = static_cast<std::uint32_t>(status.st_uid);
    input.group = static_cast<std::uint32_t>(status.st_gid);
    input.setIdOrSticky = (status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0;
    input.size = static_cast<std::uint64_t>(status.st_size);
    input.device = static_cast<std::uint64_t>(status.st_dev);
    input.index = static_cast<std::uint64_t>(status.st_ino);
    input.accessed = {status.st_atim.tv_sec, status.st_atim.tv_nsec};
    input.modified = {status.st_mtim.tv_sec, status.st_mtim.tv_nsec};
    return true;
}

timespec timeOf(const FileTime& time) {
    timespec converted{};
    converted.tv_sec = static_cast<time_t>(time.seconds);
    converted.tv_nsec = static_cast<long>(time.nanoseconds);
    return converted;
}

// Opens the device or pipe `entry`, found at `name` in `folder` itself, for
// writing in place. O_NOFOLLOW and the identity check keep a link or a file
// put there since from being written instead; the run waits in open for a
// pipe's reader, as a shell's redirection does.
bool openInPlace(const Folder& folder, const char* name, const struct stat& entry,
                 OutputFile& output) {
    const int fd = openat(folder.descriptor, name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !sameFile(opened, entry) || S_ISREG(opened.st_mode)) {
        close(fd);
        errno = EEXIST;
        return false;
    }
    output.terminal = isatty(fd) != 0;
    return attachStream(output, fd);
}

}  // namespace

char** commandLineArguments(int /*argc*/, char** argv) noexcept { return argv; }

bool prepareProcess() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free descriptor: this one, as those below are open.
            if (open("/dev/null", O_RDWR) != fd) {
                return false;
            }
        }
    }
    // Past the limit a write then fails with EFBIG, an i/o error like any
    // other, and the unfinished output is removed.
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

Folder::~Folder() {
    if (descriptor >= 0) {
        close(descriptor);
    }
}

bool openParent(const char* path, Folder& folder, std::string& name) noexcept {
    const std::string whole = path;
    if (whole.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::size_t slash = whole.rfind('/');
    std::string directory;
    if (slash == std::string::npos || slash + 1 == whole.size()) {
        name = whole;
    } else {
        directory = whole.substr(0, slash + 1);
        name = whole.substr(slash + 1);
    }
    const int fd =
        open(directory.empty() ? "." : directory.c_str(), kLookupFolder | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (folder.descriptor >= 0) {
        close(folder.descriptor);
    }
    folder.descriptor = fd;
    folder.path = directory;
    return true;
}

bool openFolder(const Folder& parent, const char* name, Folder& folder) noexcept {
    const int fd = openat(parent.descriptor, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    if (folder.descriptor >= 0) {
        close(folder.descriptor);
    }
    folder.descriptor = fd;
    folder.path = parent.path + name;
    if (folder.path.back() != '/') {
        folder.path += '/';
    }
    return true;
}

bool folderEntries(const Folder& folder, std::vector<std::string>& names) noexcept {
    names.clear();
    const int fd = openat(folder.descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = fd >= 0 ? fdopendir(fd) : nullptr;
    if (entries == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
        errno = 0;
    }
    const int error = errno;
    closedir(entries);
    errno = error;
    std::sort(names.begin(), names.end());
    return error == 0;
}

bool pathKind(const Folder& folder, const char* name, bool followLink, PathKind& kind) noexcept {
    struct stat status {};
    if (fstatat(folder.descriptor, name, &status, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    kind = S_ISLNK(status.st_mode)   ? PathKind::kLink
           : S_ISDIR(status.st_mode) ? PathKind::kFolder
           : S_ISREG(status.st_mode) ? PathKind::kRegular
                                     : PathKind::kOther;
    return true;
}

bool openInput(const char* path, InputFile& input) noexcept {
    input = {};
    std::FILE* stream = std::fopen(path, "rb");
    if (stream == nullptr) {
        return false;
    }
    if (!describe(stream, input)) {
        std::fclose(stream);
        return false;
    }
    return true;
}

bool openInput(const Folder& folder, const char* name, bool followLink, bool expectRegular,
               InputFile& input) noexcept {
    input = {};
    const int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW) |
                      (expectRegular ? O_NONBLOCK : 0);
    const int fd = openat(folder.descriptor, name, flags);
    if (fd < 0) {
        return false;
    }
    std::FILE* stream = nullptr;
    if (!expectRegular || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        stream = fdopen(fd, "rb");
    }
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    if (!describe(stream, input)) {
        const int error = errno;
        std::fclose(stream);
        errno = error;
        return false;
    }
    return true;
}

bool inputUnchanged(const InputFile& input, const Folder& folder, const char* name) noexcept {
    struct stat now {};
    struct stat named {};
    return input.regular && fstat(fileno(input.stream), &now) == 0 &&
           static_cast<std::uint64_t>(now.st_size) == input.size &&
           now.st_mtim.tv_sec == input.modified.seconds &&
           now.st_mtim.tv_nsec == input.modified.nanoseconds &&
           fstatat(folder.descriptor, name, &named, 0) == 0 && sameFile(now, named);
}

bool openStandardInput(InputFile& input) noexcept {
    input = {};
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
        return false;
    }
    std::FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        close(fd);
        return false;
    }
    if (!describe(stream, input)) {
        std::fclose(stream);
        return false;
    }
    return true;
}

bool removeFile(const Folder& folder, const char* name) noexcept {
    return unlinkat(folder.descriptor, name, 0) == 0;
}

bool isTerminal(StandardStream stream) noexcept {
    return isatty(stream == StandardStream::kInput ? STDIN_FILENO : STDOUT_FILENO) != 0;
}

bool startedClosed(StandardStream stream) noexcept {
    return fcntl(stream == StandardStream::kInput ? STDIN_FILENO : STDOUT_FILENO, F_GETFD) < 0 &&
           errno == EBADF;
}

bool isTerminalDescriptor(int fd) noexcept { return isatty(fd) != 0; }

unsigned onlineProcessors() noexcept {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool regularFileSize(std::FILE* stream, std::uint64_t& size) noexcept {
    const int fd = fileno(stream);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

void writeDescriptor(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        const ssize_t put = write(fd, text, length);
        if (put <= 0) {
            return;
        }
        text += put;
        length -= static_cast<std::size_t>(put);
    }
}

bool isStandardOutput(const InputFile& input) noexcept {
    struct stat output {};
    return input.regular && fstat(STDOUT_FILENO, &output) == 0 &&
           static_cast<std::uint64_t>(output.st_dev) == input.device &&
           static_cast<std::uint64_t>(output.st_ino) == input.index;
}

bool copyAttributes(const InputFile& input, const OutputFile& output) noexcept {
    const int fd = fileno(output.stream);
    const timespec times[2] = {timeOf(input.accessed), timeOf(input.modified)};
    // Before the mode: a change of owner may clear bits. Only root may give
    // a file away; anyone may give it a group of their own. The owner is
    // kept where it can be, as gzip does: a refusal (EPERM, or EINVAL for an
    // id that a user namespace does not map) leaves the new file as it is.
    const bool kept =
        fchown(fd, static_cast<uid_t>(input.owner), static_cast<gid_t>(input.group)) == 0 ||
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(input.group)) == 0;
    static_cast<void>(kept);
    return fchmod(fd, static_cast<mode_t>(input.permissions & 0777)) == 0 &&
           futimens(fd, times) == 0;
}

bool isInputFile(const InputFile& input, const char* path) noexcept {
    struct stat target {};
    return input.regular && stat(path, &target) == 0 &&
           static_cast<std::uint64_t>(target.st_dev) == input.device &&
           static_cast<std::uint64_t>(target.st_ino) == input.index;
}

bool isInputFile(const InputFile& input, const Folder& folder, const char* name) noexcept {
    struct stat target {};
    return input.regular && fstatat(folder.descriptor, name, &target, 0) == 0 &&
           static_cast<std::uint64_t>(target.st_dev) == input.device &&
           static_cast<std::uint64_t>(target.st_ino) == input.index;
}

bool namesStandardOutput(const char* path) noexcept {
    struct stat named {};
    struct stat standardOutput {};
    return stat(path, &named) == 0 && fstat(STDOUT_FILENO, &standardOutput) == 0 &&
           sameFile(named, standardOutput);
}

bool openOutput(const Folder& folder, const char* name, const InputFile& input, OutputFile& output,
                ExistingEntry existing) noexcept {
    output = {};
    if (*name == '\0') {
        errno = ENOENT;
        return false;
    }
    catchFatalSignals();
    struct stat named {};
    struct stat standardOutput {};
    if (existing != ExistingEntry::kReplace && fstatat(folder.descriptor, name, &named, 0) == 0 &&
        fstat(STDOUT_FILENO, &standardOutput) == 0 && sameFile(named, standardOutput)) {
        output.finalPath = name;
        output.terminal = isatty(STDOUT_FILENO) != 0;
        const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        return fd >= 0 && attachStream(output, fd);
    }
    struct stat entry {};
    if (fstatat(folder.descriptor, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(entry.st_mode)) {
            errno = EISDIR;
            return false;
        }
        const bool device = !S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode);
        if (device && existing == ExistingEntry::kFollow) {
            // The data goes to it as it comes.
            output.finalPath = name;
            const int fd =
                openat(folder.descriptor, name, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
            output.terminal = fd >= 0 && isatty(fd) != 0;
            return fd >= 0 && attachStream(output, fd);
        }
        if (device && existing == ExistingEntry::kReplaceUnlessDevice) {
            output.finalPath = name;
            return openInPlace(folder, name, entry, output);
        }
    } else if (errno != ENOENT) {
        return false;
    }
    const mode_t mode =
        input.regular ? static_cast<mode_t>(input.permissions & 0777) : kNewFileMode;
    return createTemporary(output, folder, name, mode);
}

bool openOutput(const char* path, const InputFile& input, OutputFile& output,
                ExistingEntry existing) noexcept {
    output = {};
    if (*path == '\0') {
        errno = ENOENT;
        return false;
    }
    std::string target = path;
    if (existing == ExistingEntry::kFollow && !namesStandardOutput(path) &&
        !followLinks(path, target)) {
        return false;
    }
    // From here the name is looked up in its folder alone, which stays the
    // one the new file is made, renamed and removed in.
    Folder folder;
    std::string name;
    return openParent(target.c_str(), folder, name) &&
           openOutput(folder, name.c_str(), input, output, existing);
}

// Gives the new file its final name unless a file has taken that name:
// link() fails with EEXIST then, where rename() would replace it. Where the
// file system has no hard links, a rename after a last look is the best
// there is.
bool placeWithoutReplacing(const OutputFile& output) noexcept {
    const int folder = output.folder;
    const char* from = output.temporaryPath.c_str();
    const char* to = output.finalPath.c_str();
    if (linkat(folder, from, folder, to, 0) == 0) {
        unlinkat(folder, from, 0);
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    struct stat existing {};
    if (fstatat(folder, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return renameat(folder, from, folder, to) == 0;
}

bool skipOutput(std::FILE* stream, std::uint64_t bytes) noexcept {
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return fseeko(stream, static_cast<off_t>(bytes), SEEK_CUR) == 0;
}

bool skipInput(std::FILE* stream, std::uint64_t bytes) noexcept {
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return fseeko(stream, static_cast<off_t>(bytes), SEEK_CUR) == 0;
}

bool setOutputSize(std::FILE* stream, std::uint64_t size) noexcept {
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
}

bool completeOutput(OutputFile& output) noexcept {
    // Closing writes out what the stream still holds: it can fail too.
    bool ok = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (ok && !output.temporaryPath.empty()) {
        const SignalsHeld held;
        ok = output.replace ? renameat(output.folder, output.temporaryPath.c_str(), output.folder,
                                       output.finalPath.c_str()) == 0
                            : placeWithoutReplacing(output);
        if (ok) {
            setRemoveOnSignal(-1, {});
            output.temporaryPath.clear();
        }
    }
    const int error = errno;
    removeTemporary(output);
    errno = error;
    return ok;
}

void abandonOutput(OutputFile& output) noexcept {
    if (output.stream != nullptr) {
        std::fclose(output.stream);
        output.stream = nullptr;
    }
    removeTemporary(output);
}

void setSignalCleanup(void (*cleanup)() noexcept) noexcept { gCleanup = cleanup; }

void* allocateCodecMemory(std::size_t size) noexcept {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    // Whole huge pages: the context's 21.4 MiB would otherwise end in 1.4
    // MiB of small pages, some 360 faults more where it is faulted in.
    if (size > SIZE_MAX - (kHugePage - 1)) {
        return nullptr;
    }
    const std::size_t whole = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = nullptr;
    if (posix_memalign(&memory, kHugePage, whole) != 0) {
        return nullptr;
    }
#ifdef MADV_HUGEPAGE
    (void)madvise(memory, whole, MADV_HUGEPAGE);
#endif
    return memory;
}

void faultInMemory(void* memory, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
    // Only whole pages inside the memory: madvise needs a page-aligned
    // start, and a partial page at either end is shared with other data.
    const std::size_t head = (4096 - reinterpret_cast<std::uintptr_t>(memory) % 4096) % 4096;
    const std::size_t length = size > head ? (size - head) / 4096 * 4096 : 0;
    if (length != 0) {
        (void)madvise(static_cast<char*>(memory) + head, length, MADV_POPULATE_WRITE);
    }
#else
    (void)memory;
    (void)size;
#endif
}

unsigned usableProcessors() noexcept {
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 1 ? static_cast<unsigned>(count) : 1;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 1 ? static_cast<unsigned>(online) : 1;
}

struct HelperThread {
    pthread_t thread{};
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    void (*body)(HelperThread&, void*) noexcept = nullptr;
    void* argument = nullptr;
};

namespace {

extern "C" void* runHelper(void* opaque) {
    auto& helper = *static_cast<HelperThread*>(opaque);
    helper.body(helper, helper.argument);
    return nullptr;
}

}  // namespace

HelperThread* startHelper(void (*body)(HelperThread& helper, void* argument) noexcept,
                          void* argument) noexcept {
    auto* helper = new (std::nothrow) HelperThread;
    if (helper == nullptr) {
        return nullptr;
    }
    helper->body = body;
    helper->argument = argument;
    // The new thread starts with the mask of the one that creates it.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int started = pthread_create(&helper->thread, nullptr, runHelper, helper);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started != 0) {
        delete helper;
        return nullptr;
    }
    return helper;
}

void joinHelper(HelperThread* helper) noexcept {
    pthread_join(helper->thread, nullptr);
    pthread_cond_destroy(&helper->wake);
    pthread_mutex_destroy(&helper->lock);
    delete helper;
}

void lockHelper(HelperThread& helper) noexcept { pthread_mutex_lock(&helper.lock); }

void unlockHelper(HelperThread& helper) noexcept { pthread_mutex_unlock(&helper.lock); }

void waitHelper(HelperThread& helper) noexcept { pthread_cond_wait(&helper.wake, &helper.lock); }

void wakeHelpers(HelperThread& helper) noexcept { pthread_cond_broadcast(&helper.wake); }

void raiseBrokenPipe() noexcept { raise(SIGPIPE); }

bool isTerminalStream(std::FILE* stream) noexcept {
    const int fd = fileno(stream);
    return fd >= 0 && isatty(fd) != 0;
}

}  // namespace vemo::app

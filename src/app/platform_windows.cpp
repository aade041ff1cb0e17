// The platform layer on Windows.
//
// Paths arrive in UTF-8 (commandLineArguments converts the wide command
// line) and reach the system through its wide calls, so any file name works
// whatever the console's code page. A file is named by its volume serial
// number and file index, as a POSIX file is by its device and inode. An
// unfinished output is removed by the console control handler, which
// Windows runs on a thread of its own: a lock keeps it from deleting the new
// file while the main thread renames it into place.
//
// A Folder is its path here, and names in it are found through that path
// each time: what POSIX guards with descriptors of open folders (a folder
// swapped for a link or a junction midway through vemoz -r) is not guarded
// on Windows. A link to a folder is still never followed by the walk, as
// pathKind sees reparse points.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/platform.h"

namespace vemo::app {
namespace {

// Bytes of the final name kept in the temporary file's name.
constexpr std::size_t kNameBytesKept = 64;
constexpr int kTemporaryNameTries = 100;

// The temporary file that the control handler removes (empty for none),
// changed and read only under gLock.
SRWLOCK gLock = SRWLOCK_INIT;
std::wstring gRemoveOnInterrupt;
void (*volatile gCleanup)() noexcept = nullptr;

// Holds gLock for its lifetime.
class Held {
public:
    Held() { AcquireSRWLockExclusive(&gLock); }
    ~Held() { ReleaseSRWLockExclusive(&gLock); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// `text` (UTF-8) in UTF-16; false for bytes that are not UTF-8.
bool widen(const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    const int size = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (length <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(length));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                               length) == length;
}

std::string narrow(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    text.pop_back();  // the terminating zero
    return text;
}

// What names a file: its volume and its index on that volume.
struct Identity {
    DWORD volume = 0;
    std::uint64_t index = 0;
};

bool identityOf(HANDLE handle, Identity& identity) {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) {
        return false;
    }
    identity.volume = information.dwVolumeSerialNumber;
    identity.index =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

// Opens `path` without any access to its data, following links, for its
// identity and its final path; directories too.
HANDLE openForQuery(const std::wstring& path) {
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The identity of the disk file that `path` names, following links.
bool identityOfPath(const std::string& path, Identity& identity) {
    std::wstring wide;
    if (!widen(path, wide) || wide.empty()) {
        return false;
    }
    HANDLE handle = openForQuery(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool ok = GetFileType(handle) == FILE_TYPE_DISK && identityOf(handle, identity);
    CloseHandle(handle);
    return ok;
}

bool sameIdentity(const Identity& a, const Identity& b) {
    return a.volume == b.volume && a.index == b.index;
}

// Runs the cleanup and removes the unfinished output, then lets the default
// handler end the process (STATUS_CONTROL_C_EXIT), so the parent sees that
// the run was interrupted. The lock is kept: the main thread must not rename
// the file in the moments before the process ends.
BOOL WINAPI onControl(DWORD /*event*/) {
    if (gCleanup != nullptr) {
        gCleanup();
    }
    AcquireSRWLockExclusive(&gLock);
    if (!gRemoveOnInterrupt.empty()) {
        DeleteFileW(gRemoveOnInterrupt.c_str());
    }
    return FALSE;
}

// Installs the control handler, once. A Ctrl+C that the process was started
// to ignore (a new process group) stays ignored: Windows keeps that flag
// apart from the handlers.
void catchInterrupts() {
    static bool installed = false;
    if (!installed) {
        installed = SetConsoleCtrlHandler(onControl, TRUE) != 0;
    }
}

// Removes the temporary file of `output`, if any, and forgets it.
void removeTemporary(OutputFile& output) {
    if (output.temporaryPath.empty()) {
        return;
    }
    const Held held;
    DeleteFileW(gRemoveOnInterrupt.c_str());
    gRemoveOnInterrupt.clear();
    output.temporaryPath.clear();
}

// The directory part of `path` with its final separator ("" for a bare
// name); a drive's "C:" counts as a directory too.
std::string directoryOf(const std::string& path) {
    const std::size_t separator = path.find_last_of("/\\:");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

// Six characters for a temporary name, different at every call.
std::string uniqueSuffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    static std::uint64_t counter = 0;
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                      (++counter * 0x9E3779B97F4A7C15u);
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += kLetters[x % (sizeof kLetters - 1)];
        x /= sizeof kLetters - 1;
    }
    return suffix;
}

// A binary stdio stream that owns the descriptor `fd`, which is closed on
// failure.
bool attachDescriptor(OutputFile& output, int fd) {
    if (fd < 0) {
        return false;
    }
    output.stream = _fdopen(fd, "wb");
    if (output.stream == nullptr) {
        _close(fd);
        return false;
    }
    return true;
}

// The same for a handle, closed on failure.
bool attachStream(OutputFile& output, HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return false;
    }
    return attachDescriptor(output, fd);
}

// Creates the new file that will replace `target`, in its directory (so that
// the rename stays within one volume) and never over an existing file. It
// may be deleted while open, which the control handler does.
bool createTemporary(OutputFile& output, const std::string& target) {
    const std::string directory = directoryOf(target);
    const std::string name = target.substr(directory.size(), kNameBytesKept);
    if (name.empty()) {
        return false;
    }
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        std::string candidate = directory;
        candidate.append(".").append(name).append(".").append(uniqueSuffix());
        std::wstring wide;
        if (!widen(candidate, wide)) {
            return false;
        }
        HANDLE handle = INVALID_HANDLE_VALUE;
        {
            const Held held;
            handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (handle != INVALID_HANDLE_VALUE) {
                output.temporaryPath = candidate;
                gRemoveOnInterrupt = wide;
            }
        }
        if (handle != INVALID_HANDLE_VALUE) {
            if (!attachStream(output, handle)) {
                removeTemporary(output);
                return false;
            }
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return false;
}

// Passes the bytes of `stream` unchanged, if it has a descriptor.
void setBinary(std::FILE* stream) {
    const int fd = _fileno(stream);
    if (fd >= 0) {
        _setmode(fd, _O_BINARY);
    }
}

// The handle under a stream of the C runtime, which hands it over as an
// integer.
HANDLE handleOf(std::FILE* stream) {
    return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        _get_osfhandle(_fileno(stream)));
}

HANDLE standardHandle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::kInput ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
}

// A console, not any character device: the C runtime's _isatty holds NUL
// for a terminal too.
bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

// The errno value closest to a Windows error code.
int errnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        default: return EIO;
    }
}

// Windows counts time in 100-nanosecond ticks since 1601.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;

FileTime fileTimeFrom(const FILETIME& time) {
    const auto ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return {ticks / kTicksPerSecond - kSecondsFrom1601To1970, (ticks % kTicksPerSecond) * 100};
}

FILETIME fileTimeOf(const FileTime& time) {
    const auto ticks = static_cast<std::uint64_t>(
        (time.seconds + kSecondsFrom1601To1970) * kTicksPerSecond + time.nanoseconds / 100);
    FILETIME converted{};
    converted.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFF'FFFFu);
    converted.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return converted;
}

// Fills in `input` from what the open `stream` is. A pipe or a console is
// no regular file, nor is a file whose identity cannot be had.
void describe(std::FILE* stream, InputFile& input) {
    HANDLE handle = handleOf(stream);
    input.stream = stream;
    BY_HANDLE_FILE_INFORMATION information{};
    input.regular = GetFileType(handle) == FILE_TYPE_DISK &&
                    GetFileInformationByHandle(handle, &information) != 0;
    if (!input.regular) {
        return;
    }
    // Windows keeps no permission bits; a new output gets the directory's.
    input.permissions = 0;
    input.size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    input.device = information.dwVolumeSerialNumber;
    input.index =
        (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    input.accessed = fileTimeFrom(information.ftLastAccessTime);
    input.modified = fileTimeFrom(information.ftLastWriteTime);
}

// True when the device `handle`, opened on `path` for writing, is a
// console. GetConsoleMode needs read access, which a handle opened to write
// lacks, so a second handle with both is asked.
bool isConsole(const std::wstring& path, HANDLE handle) {
    if (GetFileType(handle) != FILE_TYPE_CHAR) {
        return false;
    }
    HANDLE both =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (both == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD mode = 0;
    const bool console = GetConsoleMode(both, &mode) != 0;
    CloseHandle(both);
    return console;
}

}  // namespace

char** commandLineArguments(int argc, char** argv) noexcept {
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr || count != argc) {
        if (wide != nullptr) {
            LocalFree(wide);
        }
        return argv;
    }
    arguments.clear();
    for (int i = 0; i < count; ++i) {
        arguments.push_back(narrow(wide[i]));
    }
    LocalFree(wide);
    pointers.clear();
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    return pointers.data();
}

bool prepareProcess() noexcept {
    // A process started without standard handles needs nothing here: the C
    // runtime gives such a stream the descriptor -2 rather than a free one,
    // so no file opened later takes its place, and writes to it fail
    // unseen, as they would vanish on the null device. (It cannot be
    // reopened on NUL: freopen fails on a stream without a descriptor.)
    //
    // Bytes pass unchanged: compressed data through standard output, and
    // messages that end in a line feed alone, as on every other system.
    setBinary(stdin);
    setBinary(stdout);
    setBinary(stderr);
    // A missing disk or a failing drive is an error code, never a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    return true;
}

bool openInput(const char* path, InputFile& input) noexcept {
    input = {};
    std::wstring wide;
    if (!widen(path, wide) || wide.empty()) {
        return false;
    }
    std::FILE* stream = _wfopen(wide.c_str(), L"rb");
    if (stream == nullptr) {
        return false;
    }
    describe(stream, input);
    return true;
}

namespace {

bool inputUnchangedAt(const InputFile& input, const char* path) {
    if (!input.regular) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    Identity named;
    if (GetFileInformationByHandle(handleOf(input.stream), &information) == 0 ||
        !identityOfPath(path, named)) {
        return false;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
    const FileTime modified = fileTimeFrom(information.ftLastWriteTime);
    return size == input.size && modified.seconds == input.modified.seconds &&
           modified.nanoseconds == input.modified.nanoseconds &&
           sameIdentity(named, {static_cast<DWORD>(input.device), input.index});
}

}  // namespace

bool openStandardInput(InputFile& input) noexcept {
    input = {};
    const int fd = _fileno(stdin) >= 0 ? _dup(_fileno(stdin)) : -1;
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr) {
        _close(fd);
        return false;
    }
    _setmode(fd, _O_BINARY);
    describe(stream, input);
    return true;
}

namespace {

bool kindOfPath(const char* path, bool followLink, PathKind& kind) {
    std::wstring wide;
    if (!widen(path, wide) || wide.empty()) {
        errno = ENOENT;
        return false;
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        errno = errnoOf(GetLastError());
        return false;
    }
    if (!followLink && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        kind = PathKind::kLink;
        return true;
    }
    HANDLE handle = openForQuery(wide);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return false;
    }
    // A device or a pipe, or a disk file that tells nothing of itself, is
    // neither a folder nor a regular file.
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(handle, &information) == 0) {
        kind = PathKind::kOther;
    } else {
        kind = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder
                                                                              : PathKind::kRegular;
    }
    CloseHandle(handle);
    return true;
}

bool entriesOfPath(const char* path, std::vector<std::string>& names) {
    names.clear();
    std::wstring pattern;
    if (!widen(path, pattern) || pattern.empty()) {
        errno = ENOENT;
        return false;
    }
    pattern += L"\\*";
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        errno = errnoOf(GetLastError());
        return false;
    }
    do {
        const std::string name = narrow(found.cFileName);
        if (!name.empty() && name != "." && name != "..") {
            names.push_back(name);
        }
    } while (FindNextFileW(search, &found) != 0);
    const DWORD error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        errno = errnoOf(error);
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

bool removePath(const char* path) {
    std::wstring wide;
    if (!widen(path, wide) || wide.empty()) {
        errno = ENOENT;
        return false;
    }
    return _wunlink(wide.c_str()) == 0;
}

// The path of `name` in `folder`.
std::string pathIn(const Folder& folder, const char* name) { return folder.path + name; }

}  // namespace

Folder::~Folder() = default;

bool openParent(const char* path, Folder& folder, std::string& name) noexcept {
    const std::string whole = path;
    if (whole.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::size_t separator = whole.find_last_of("/\\:");
    if (separator == std::string::npos || separator + 1 == whole.size()) {
        folder.path.clear();
        name = whole;
    } else {
        folder.path = whole.substr(0, separator + 1);
        name = whole.substr(separator + 1);
    }
    return true;
}

bool openFolder(const Folder& parent, const char* name, Folder& folder) noexcept {
    const std::string path = pathIn(parent, name);
    PathKind kind = PathKind::kOther;
    if (!kindOfPath(path.c_str(), false, kind)) {
        return false;
    }
    if (kind != PathKind::kFolder) {
        errno = ENOTDIR;
        return false;
    }
    folder.path = path;
    if (folder.path.find_last_of("/\\") + 1 != folder.path.size()) {
        folder.path += '/';
    }
    return true;
}

bool folderEntries(const Folder& folder, std::vector<std::string>& names) noexcept {
    return entriesOfPath(folder.path.empty() ? "." : folder.path.c_str(), names);
}

bool pathKind(const Folder& folder, const char* name, bool followLink, PathKind& kind) noexcept {
    return kindOfPath(pathIn(folder, name).c_str(), followLink, kind);
}

bool openInput(const Folder& folder, const char* name, bool followLink, bool expectRegular,
               InputFile& input) noexcept {
    (void)expectRegular;  // opening a named pipe here never waits for its writer
    const std::string path = pathIn(folder, name);
    PathKind kind = PathKind::kOther;
    if (!followLink && kindOfPath(path.c_str(), false, kind) && kind == PathKind::kLink) {
        errno = ELOOP;
        return false;
    }
    return openInput(path.c_str(), input);
}

bool inputUnchanged(const InputFile& input, const Folder& folder, const char* name) noexcept {
    return inputUnchangedAt(input, pathIn(folder, name).c_str());
}

bool removeFile(const Folder& folder, const char* name) noexcept {
    return removePath(pathIn(folder, name).c_str());
}

bool isTerminal(StandardStream stream) noexcept { return isConsole(standardHandle(stream)); }

bool startedClosed(StandardStream stream) noexcept {
    HANDLE handle = standardHandle(stream);
    return handle == nullptr || handle == INVALID_HANDLE_VALUE;
}

bool isTerminalDescriptor(int fd) noexcept {
    return isConsole(
        reinterpret_cast<HANDLE>(_get_osfhandle(fd)));  // NOLINT(performance-no-int-to-ptr)
}

unsigned onlineProcessors() noexcept {
    const DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool regularFileSize(std::FILE* stream, std::uint64_t& size) noexcept {
    HANDLE handle = handleOf(stream);
    LARGE_INTEGER bytes{};
    if (GetFileType(handle) != FILE_TYPE_DISK || GetFileSizeEx(handle, &bytes) == 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

void writeDescriptor(int fd, const char* text, std::size_t length) noexcept {
    while (length > 0) {
        // The C runtime's write counts in unsigned int; what is drawn is short.
        const int put = _write(fd, text, static_cast<unsigned>(length));
        if (put <= 0) {
            return;
        }
        text += put;
        length -= static_cast<std::size_t>(put);
    }
}

bool isStandardOutput(const InputFile& input) noexcept {
    HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    Identity current;
    return input.regular && standardOutput != nullptr && standardOutput != INVALID_HANDLE_VALUE &&
           GetFileType(standardOutput) == FILE_TYPE_DISK && identityOf(standardOutput, current) &&
           sameIdentity(current, {static_cast<DWORD>(input.device), input.index});
}

bool copyAttributes(const InputFile& input, const OutputFile& output) noexcept {
    // Windows keeps no permission bits; the times are all there is to copy.
    const FILETIME accessed = fileTimeOf(input.accessed);
    const FILETIME modified = fileTimeOf(input.modified);
    if (SetFileTime(handleOf(output.stream), nullptr, &accessed, &modified) == 0) {
        errno = errnoOf(GetLastError());
        return false;
    }
    return true;
}

bool isInputFile(const InputFile& input, const char* path) noexcept {
    Identity named;
    return input.regular && identityOfPath(path, named) &&
           sameIdentity(named, {static_cast<DWORD>(input.device), input.index});
}

bool isInputFile(const InputFile& input, const Folder& folder, const char* name) noexcept {
    return isInputFile(input, pathIn(folder, name).c_str());
}

bool namesStandardOutput(const char* path) noexcept {
    HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    Identity named;
    Identity current;
    return standardOutput != nullptr && standardOutput != INVALID_HANDLE_VALUE &&
           GetFileType(standardOutput) == FILE_TYPE_DISK && identityOf(standardOutput, current) &&
           identityOfPath(path, named) && sameIdentity(named, current);
}

bool openOutput(const char* path, const InputFile& input, OutputFile& output,
                ExistingEntry existing) noexcept {
    (void)input;
    output = {};
    std::wstring wide;
    if (!widen(path, wide) || wide.empty()) {
        return false;
    }
    catchInterrupts();
    if (existing != ExistingEntry::kReplace && namesStandardOutput(path)) {
        output.finalPath = path;
        return attachDescriptor(output, _dup(_fileno(stdout)));
    }
    output.finalPath = path;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool link =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        errno = EISDIR;
        return false;
    }
    if (link && existing == ExistingEntry::kFollow) {
        // A symbolic link: its target is replaced and the link stays.
        HANDLE handle = openForQuery(wide);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        wchar_t target[MAX_PATH * 4];
        const DWORD length =
            GetFinalPathNameByHandleW(handle, target, MAX_PATH * 4, FILE_NAME_NORMALIZED);
        CloseHandle(handle);
        if (length == 0 || length >= MAX_PATH * 4) {
            return false;
        }
        output.finalPath = narrow(target);
    }
    // With kReplace nothing at the name is opened: MoveFileExW renames the
    // new file over the entry itself, a link included, and a device name
    // such as NUL cannot be replaced, so the run fails there.
    if (existing == ExistingEntry::kReplace ||
        (link && existing == ExistingEntry::kReplaceUnlessDevice)) {
        return createTemporary(output, output.finalPath);
    }
    // A device or a pipe (NUL, CON, a named pipe): the data goes to it as it
    // comes.
    HANDLE existingHandle =
        CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (existingHandle != INVALID_HANDLE_VALUE) {
        if (GetFileType(existingHandle) != FILE_TYPE_DISK) {
            output.terminal = isConsole(wide, existingHandle);
            return attachStream(output, existingHandle);
        }
        CloseHandle(existingHandle);
    } else if (GetLastError() == ERROR_PATH_NOT_FOUND || GetLastError() == ERROR_INVALID_NAME) {
        return false;
    }
    return createTemporary(output, output.finalPath);
}

// The file is not marked sparse, so what is passed over is written as zeros
// by the system: the same bytes, without the holes.
bool skipOutput(std::FILE* stream, std::uint64_t bytes) noexcept {
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    return _fseeki64(stream, static_cast<__int64>(bytes), SEEK_CUR) == 0;
}

bool skipInput(std::FILE* stream, std::uint64_t bytes) noexcept {
    if (bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return _fseeki64(stream, static_cast<__int64>(bytes), SEEK_CUR) == 0;
}

bool setOutputSize(std::FILE* stream, std::uint64_t size) noexcept {
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        errno = EFBIG;
        return false;
    }
    const errno_t error = _chsize_s(_fileno(stream), static_cast<__int64>(size));
    errno = error;
    return error == 0;
}

bool completeOutput(OutputFile& output) noexcept {
    // Closing writes out what the stream still holds: it can fail too.
    bool ok = std::fclose(output.stream) == 0;
    output.stream = nullptr;
    if (ok && !output.temporaryPath.empty()) {
        std::wstring finalPath;
        const Held held;
        ok = widen(output.finalPath, finalPath) &&
             MoveFileExW(gRemoveOnInterrupt.c_str(), finalPath.c_str(),
                         output.replace ? MOVEFILE_REPLACE_EXISTING : 0) != 0;
        if (!ok && GetLastError() == ERROR_ALREADY_EXISTS) {
            errno = EEXIST;
        }
        if (ok) {
            gRemoveOnInterrupt.clear();
            output.temporaryPath.clear();
        }
    }
    removeTemporary(output);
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

bool openOutput(const Folder& folder, const char* name, const InputFile& input, OutputFile& output,
                ExistingEntry existing) noexcept {
    return openOutput(pathIn(folder, name).c_str(), input, output, existing);
}

void* allocateCodecMemory(std::size_t size) noexcept {
    // Committed pages, 64 KiB aligned; large pages need a privilege that
    // ordinary accounts lack.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void faultInMemory(void* /*memory*/, std::size_t /*size*/) noexcept {}

unsigned usableProcessors() noexcept {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 1 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1;
}

// Windows delivers no signal to a thread: the console control handler runs
// on a thread of its own, so a helper needs no mask.
struct HelperThread {
    HANDLE thread = nullptr;
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE wake = CONDITION_VARIABLE_INIT;
    void (*body)(HelperThread&, void*) noexcept = nullptr;
    void* argument = nullptr;
};

namespace {

// Through _beginthreadex, so that the C library's state of the thread is set
// up for the stdio calls it makes.
unsigned __stdcall runHelper(void* opaque) {
    auto& helper = *static_cast<HelperThread*>(opaque);
    helper.body(helper, helper.argument);
    return 0;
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
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, runHelper, helper, 0, nullptr);
    if (thread == 0) {
        delete helper;
        return nullptr;
    }
    helper->thread = reinterpret_cast<HANDLE>(thread);  // NOLINT(performance-no-int-to-ptr)
    return helper;
}

void joinHelper(HelperThread* helper) noexcept {
    WaitForSingleObject(helper->thread, INFINITE);
    CloseHandle(helper->thread);
    delete helper;
}

void lockHelper(HelperThread& helper) noexcept { AcquireSRWLockExclusive(&helper.lock); }

void unlockHelper(HelperThread& helper) noexcept { ReleaseSRWLockExclusive(&helper.lock); }

void waitHelper(HelperThread& helper) noexcept {
    SleepConditionVariableSRW(&helper.wake, &helper.lock, INFINITE, 0);
}

void wakeHelpers(HelperThread& helper) noexcept { WakeAllConditionVariable(&helper.wake); }

void raiseBrokenPipe() noexcept {}

bool isTerminalStream(std::FILE* stream) noexcept {
    const int fd = _fileno(stream);
    return fd >= 0 && isTerminalDescriptor(fd);
}

}  // namespace vemo::app

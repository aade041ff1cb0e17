// What the programs need of the operating system, in one place: standard
// descriptors, terminals, fatal signals, file identity and outputs that
// replace a file only once they are complete.
//
// The interface names no type of any one system, so that each system has its
// own implementation file beside this header (platform_posix.cpp for POSIX,
// platform_windows.cpp for Windows).
// The library never uses any of this: it only reads and writes the streams
// it is handed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vemo::app {

// The program's arguments in UTF-8, to be used instead of `argv`; they live
// as long as the process. On Windows `argv` is in the ANSI code page, which
// cannot spell every file name, so they are taken from the wide command line
// instead; elsewhere they are `argv` itself.
char** commandLineArguments(int argc, char** argv) noexcept;

// Makes the process safe to start from anywhere; call it first in main.
// Opens the null device on any of standard input, output and error that is
// closed, so that no file the program opens later takes their place and
// receives its messages (Windows keeps them apart by itself). Has a write
// past the file-size limit fail as an error instead of killing the process.
// Sets the standard streams to binary where text mode would change bytes.
// False when the null device cannot be opened: the process must then stop
// without writing anything.
bool prepareProcess() noexcept;

// A moment as seconds since 1970 and the nanoseconds past them.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
};

// An input opened for reading.
struct InputFile {
    std::FILE* stream = nullptr;
    bool regular = false;           // a regular file, not a pipe or a device
    std::uint32_t permissions = 0;  // of a regular file: its rwx bits, 9 of them (none on Windows)
    std::uint32_t owner = 0;        // the user and group that own it (none on Windows)
    std::uint32_t group = 0;
    bool setIdOrSticky = false;  // the setuid, setgid or sticky bit is set (never on Windows)
    std::uint64_t size = 0;      // of a regular file, in bytes
    std::uint64_t device = 0;    // with `index`, names the file itself,
    std::uint64_t index = 0;     // whatever path or link reached it
    FileTime accessed;           // of a regular file: when it was last read
    FileTime modified;           // and written
};

// A folder held open while the names in it are used. Each name is looked up
// in the folder itself, never again through the path that led to it, so that
// whoever may write in a parent cannot swap the folder for a symbolic link
// midway and send the run's reads, new files and removals elsewhere. On
// Windows it is the path alone, and that guard is not kept (see
// platform_windows.cpp).
struct Folder {
    Folder() = default;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();  // closes it

    int descriptor = -1;  // POSIX: the open folder
    std::string path;     // the path that led to it, for messages: "" or ending in a separator
};

// Opens the folder that holds the last component of `path` (any links on the
// way followed: a path typed out is taken as it reads) and sets `name` to
// that component. A path that ends in a separator is taken whole, in the
// working folder. False, with errno set, when that folder cannot be opened.
bool openParent(const char* path, Folder& folder, std::string& name) noexcept;

// Opens the folder `name` in `parent` to read its names, never through a
// symbolic link: a link there fails (ENOTDIR or ELOOP) whatever it leads to.
bool openFolder(const Folder& parent, const char* name, Folder& folder) noexcept;

// The names in `folder`, but "." and "..", sorted by their bytes. False,
// with errno set, when the folder cannot be read.
bool folderEntries(const Folder& folder, std::vector<std::string>& names) noexcept;

// What a path names.
enum class PathKind { kLink, kFolder, kRegular, kOther };

// The kind of what `name` in `folder` is: with `followLink`, of what a
// symbolic link leads to; without, the link itself. False, with errno set,
// when it cannot be examined (it does not exist, for one).
bool pathKind(const Folder& folder, const char* name, bool followLink, PathKind& kind) noexcept;

// Opens `path` for reading. False, with nothing open, when it cannot.
bool openInput(const char* path, InputFile& input) noexcept;

// Opens `name` in `folder` for reading; a symbolic link there is followed
// only with `followLink` (otherwise the open fails with ELOOP). With
// `expectRegular`, the open never waits: a FIFO put in place of the regular
// file that was looked at opens at once, for the caller to find it is not
// regular. False, with errno set and nothing open, when it cannot.
bool openInput(const Folder& folder, const char* name, bool followLink, bool expectRegular,
               InputFile& input) noexcept;

// True when the regular file `input`, still open, has the size and the
// modification time it had when it was opened, and `name` in `folder` (a
// symbolic link followed) still names it. False for anything else: such a
// file was written, cut short or put in another's place while it was read,
// and what was read is not what is there now.
bool inputUnchanged(const InputFile& input, const Folder& folder, const char* name) noexcept;

// Standard input as an input of its own, on a duplicate of its descriptor,
// so that closing the stream leaves standard input in place. False, with
// nothing open, when it cannot be duplicated.
bool openStandardInput(InputFile& input) noexcept;

// Removes the file `name` in `folder`. False, with errno set, when it cannot.
bool removeFile(const Folder& folder, const char* name) noexcept;

enum class StandardStream { kInput, kOutput };

// True when the standard stream is a terminal (on Windows, a console).
bool isTerminal(StandardStream stream) noexcept;

// True when the process was started with the standard stream closed. Ask
// before prepareProcess, which puts the null device in its place.
bool startedClosed(StandardStream stream) noexcept;

// For a display of its own on any descriptor, such as the progress line.

// True when the descriptor `fd` is a terminal (on Windows, a console).
bool isTerminalDescriptor(int fd) noexcept;

// The processors online, at least 1.
unsigned onlineProcessors() noexcept;

// The size in bytes of what `stream` reads, when it is a regular file; false
// for a pipe or a device, or when the stream cannot be examined.
bool regularFileSize(std::FILE* stream, std::uint64_t& size) noexcept;

// Writes all of `text` to the descriptor `fd`, giving up at the first error.
// Uses only what a signal handler may.
void writeDescriptor(int fd, const char* text, std::size_t length) noexcept;

// True when standard output is the regular file `input` itself.
bool isStandardOutput(const InputFile& input) noexcept;

// True when `path` exists and is the regular file `input`: the same path, a
// different spelling of it, a hard link or a symbolic link to it.
bool isInputFile(const InputFile& input, const char* path) noexcept;
// The same of `name` in `folder`.
bool isInputFile(const InputFile& input, const Folder& folder, const char* name) noexcept;

// True when `path` names the file that standard output already is: the
// system's names for it (/dev/stdout, /dev/fd/1) or the path of the file,
// pipe or terminal it was opened on. Such an output shares its file with the
// program's messages, which then belong on standard error.
bool namesStandardOutput(const char* path) noexcept;

// The stream a run writes its result to, and how the result reaches its
// final name.
struct OutputFile {
    std::FILE* stream = nullptr;
    // Both paths are names in `folder` on POSIX, which holds that folder
    // open while the new file exists; whole paths on Windows.
    std::string finalPath;      // where the result goes (with kFollow, a symbolic link followed)
    std::string temporaryPath;  // written instead of `finalPath`; empty when in place
    int folder = -1;            // POSIX: the folder of both, open while the new file is
    bool terminal = false;      // written in place on a terminal (on Windows, a console)
    // False: a file that takes `finalPath` while the run goes on is kept, and
    // completeOutput fails with EEXIST instead of replacing it.
    bool replace = true;
};

// What openOutput does with an entry that is already at the output's name.
enum class ExistingEntry {
    // A symbolic link is followed, so the link stays and its target is
    // replaced; the file standard output is, a device or a pipe is written
    // in place. What vemo does with its output argument.
    kFollow,
    // Nothing there is opened or followed: a link, a device, a pipe or a
    // file at the name gives way to the new file, which is renamed over the
    // entry itself. An output that vemoz names after its input: whoever can
    // put a link or a pipe in that folder cannot steer the data elsewhere
    // or stall the run.
    kReplace,
    // As kReplace, except that a device or a pipe that is itself at the
    // name (not through a link), and the file standard output is, are
    // written in place: an output named on purpose, as vemoz's -o.
    kReplaceUnlessDevice,
};

// Opens the output of a run on `path`. A regular file (new or existing) is
// written to a new file created beside it and only takes its name when
// completeOutput succeeds; until then an existing file keeps its bytes, and
// a fatal signal (on Windows, a console interrupt) removes the new file
// before the process dies of it. What `existing` says is done with a
// symbolic link, a device or a pipe at the name; whatever is written in
// place is never removed. The file standard output is (see
// namesStandardOutput) is written through that descriptor, so an output
// appended to by the shell stays appended to.
// A new file gets the permissions of a regular `input` (less the umask), or
// the usual default for a new file when `input` is a pipe or a device; on
// Windows, the default of its directory.
// False, with nothing created, when the output cannot be opened; with
// errno EISDIR for a folder at the name.
// One output is open at a time.
bool openOutput(const char* path, const InputFile& input, OutputFile& output,
                ExistingEntry existing = ExistingEntry::kFollow) noexcept;
// The same for the output `name` in `folder`: the new file is made, renamed
// into place and removed in that folder, whatever becomes of its path.
bool openOutput(const Folder& folder, const char* name, const InputFile& input, OutputFile& output,
                ExistingEntry existing) noexcept;

// Gives the new file of `output` the owner and group (where this process may:
// a user who is not root keeps the file, as with gzip), the permission bits
// (on Windows, none) and the times of the regular file `input`. Call it once the data is written
// out, as writing would change the times again. False, with errno set, when
// they cannot be set.
bool copyAttributes(const InputFile& input, const OutputFile& output) noexcept;

// Moves the position of the output `stream` `bytes` further on without
// writing, so that what is passed over reads as zeros: a hole where the
// file system keeps them. False, with errno set, when it cannot.
bool skipOutput(std::FILE* stream, std::uint64_t bytes) noexcept;

// Moves the position of the input `stream`, a regular file, `bytes` further
// on without reading them. False, with errno set, when it cannot.
bool skipInput(std::FILE* stream, std::uint64_t bytes) noexcept;

// Sets the size of the regular file written by `stream`, already flushed, to
// `size` bytes: a file ending in a hole gets its last zeros. False, with
// errno set, when it cannot.
bool setOutputSize(std::FILE* stream, std::uint64_t size) noexcept;

// Closes the output and gives the result its final name. False when closing
// (writing out what the stream holds) or renaming fails; the new file is
// then removed.
bool completeOutput(OutputFile& output) noexcept;

// Closes the output of a failed run and removes the new file, if any.
void abandonOutput(OutputFile& output) noexcept;

// Sets the function that the handler of a fatal signal calls first, before
// removing an unfinished output; it may use only what a signal handler may.
void setSignalCleanup(void (*cleanup)() noexcept) noexcept;

// Memory for the codec's context, which the programs own (vemo_init_context)
// so that its pages can be faulted in ahead of the codec.

// `size` bytes aligned for a context (to 2 MiB on POSIX systems, and
// offered for huge pages where the system has them, as vemo_create_context
// does); null when they cannot be had. Never freed: the memory lives as
// long as the process.
void* allocateCodecMemory(std::size_t size) noexcept;

// Has the system provide every page of the `size` bytes at `memory` now, on
// the calling thread, without changing what they hold; nothing where the
// system cannot. A codec that first touches a page of its context waits
// while the system clears it (on a virtual machine, about as long as a
// tenth of a decode of its 21 MiB): on a helper thread, the clearing
// overlaps the codec's work instead.
void faultInMemory(void* memory, std::size_t size) noexcept;

// The programs' own second thread, which reads or writes a stream while the
// codec works on the main thread.

// How many processors this process may run on, at least 1. With one, a
// helper thread would only take turns with the codec, so none is started.
unsigned usableProcessors() noexcept;

// A helper thread and the lock and condition it shares with the thread that
// started it. Every signal is blocked in the helper, so that signals reach
// the main thread alone and its handlers behave as in a program of one
// thread; a write to a closed pipe fails there with EPIPE instead of
// raising SIGPIPE (see raiseBrokenPipe).
struct HelperThread;

// Runs `body(helper, argument)` on a new helper thread. Null, with nothing
// started, when no thread can be had.
HelperThread* startHelper(void (*body)(HelperThread& helper, void* argument) noexcept,
                          void* argument) noexcept;

// Waits for the body of `helper` to return, then frees it.
void joinHelper(HelperThread* helper) noexcept;

void lockHelper(HelperThread& helper) noexcept;
void unlockHelper(HelperThread& helper) noexcept;
// With the lock held: releases it until wakeHelpers is called (or for no
// reason; callers check their condition again), then takes it back.
void waitHelper(HelperThread& helper) noexcept;
// Wakes every thread waiting on `helper`.
void wakeHelpers(HelperThread& helper) noexcept;

// Raises in the calling thread the signal a write to a closed pipe raises
// where the system has one (SIGPIPE), for a write that failed with EPIPE in
// a helper thread: the process then ends, or goes on, as it would have had
// the write been its own. Does nothing elsewhere.
void raiseBrokenPipe() noexcept;

// True when `stream` writes to a terminal (on Windows, a console).
bool isTerminalStream(std::FILE* stream) noexcept;

}  // namespace vemo::app

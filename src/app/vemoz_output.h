// Files for vemoz: outputs that appear only when complete, and the process
// set-up they rely on.
#pragma once

#include <sys/stat.h>

#include <string>

namespace vemo::app {

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no
// file opened later takes their place, and makes a write past the file-size
// limit fail (EFBIG) instead of killing the process.
void prepareProcess();

// True when the two are the same regular file (device and inode).
bool sameFile(const struct stat& a, const struct stat& b);

// An output file written under a temporary name beside its final one and
// renamed over it only when complete. A fatal signal, discard() or a failed
// commit() removes the temporary file and nothing else.
class PendingOutput {
public:
    PendingOutput() = default;
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() { discard(); }

    // Creates the temporary file for `path`. With `source`, commit() gives the
    // output its permission bits and times; without, the output has the
    // usual 0666 less the umask. Returns 0 or the errno.
    int create(const char* path, const struct stat* source);

    // The descriptor to write the data to.
    int fd() const { return fd_; }

    // Closes the file and renames it over the final name. Returns 0 or the
    // errno of the step that failed; after a failure nothing is left.
    int commit();

    void discard();

private:
    int fd_ = -1;
    std::string temporary_;
    std::string final_;
    struct stat source_ {};
    bool haveSource_ = false;
};

}  // namespace vemo::app

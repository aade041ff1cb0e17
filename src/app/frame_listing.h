// What vemoz -l tells of a frame without decoding it: its blocks' sizes and
// checks, read from the blocks' heads and the frame's end, and the two held
// against each other (doc/format.md, "The frame").
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace vemo::app {

// The byte a frame begins with; a plain stream begins with 0x00.
inline constexpr int kFrameFirstByte = 0xB5;

struct ListedBlock {
    bool stored = false;           // kept as it is, not coded
    std::uint64_t compressed = 0;  // its bytes in the frame: tag, check and payload
    std::uint64_t size = 0;        // its uncompressed bytes
    std::uint32_t check = 0;       // the low 32 bits of the XXH64 of those bytes
};

struct ListedFrame {
    std::uint64_t compressed = 0;  // the whole frame's bytes
    std::uint64_t size = 0;        // its content's
    std::vector<ListedBlock> blocks;
};

enum class ListResult { kOk, kDamaged, kReadError };

// Reads the frame that `input` holds from where it stands, its first byte
// included, and leaves the stream just after it. The payloads are passed
// over, with a seek when `seekable` (a regular file), else read and
// dropped; only the heads and the end are read. kDamaged when the frame is
// cut short or its parts disagree (its content check, which needs the
// data, is not verified); kReadError, with errno, when reading fails.
ListResult listFrame(std::FILE* input, bool seekable, ListedFrame& frame);

}  // namespace vemo::app

// Constants and field codes of the frame, doc/format.md ("The frame"):
//   header:  magic B5 56 4D 46, version 1, flags 0
//   blocks:  tag (payload size << 2 | kind), 4-byte check, payload
//   end:     tag (block count << 2 | kUnitEnd), per block its tag and its
//            size, the 8-byte content check when there are two blocks or
//            more, and the end's length written to be read backwards.
// Numbers are unsigned LEB128 of the fewest bytes; checks are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzp/stream_format.h"

namespace vemo::frame {

inline constexpr std::uint8_t kMagic[4] = {0xB5, 0x56, 0x4D, 0x46};
inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::uint32_t kHeaderSize = 6;

// The two low bits of a tag.
inline constexpr std::uint32_t kUnitEnd = 0;
inline constexpr std::uint32_t kUnitCoded = 1;
inline constexpr std::uint32_t kUnitStored = 2;

inline constexpr std::uint32_t kBlockCheckSize = 4;
inline constexpr std::uint32_t kContentCheckSize = 8;

// A block holds what one plain block holds.
inline constexpr std::uint32_t kMaxBlockSize = lzp::kBlockSize;
// Blocks in one frame (1 TiB of content); a longer content goes on in the
// next frame. Bounds the index a reader checks and a writer keeps.
inline constexpr std::uint32_t kMaxBlocks = std::uint32_t{1} << 16;

// The longest numbers: a tag or a size of a block (below 2^28) takes at
// most four bytes, a tag of the end (below 2^19) three, the end's length
// (below 2^21) three.
inline constexpr std::uint32_t kMaxNumberSize = 4;
// A block's tag and check: what a block adds to its payload at most.
inline constexpr std::uint32_t kMaxBlockHead = kMaxNumberSize + kBlockCheckSize;
// The end of a frame at most: its tag, two numbers per block, the content
// check and its length.
inline constexpr std::uint64_t kMaxEndSize =
    3 + std::uint64_t{kMaxBlocks} * 2 * kMaxNumberSize + kContentCheckSize + 3;

inline constexpr std::uint32_t tag(std::uint32_t size, std::uint32_t kind) {
    return size << 2 | kind;
}

// Bytes of `value` as a number.
inline constexpr std::uint32_t numberSize(std::uint64_t value) {
    std::uint32_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Writes `value` at `out` and returns the byte after it.
inline std::uint8_t* putNumber(std::uint8_t* out, std::uint64_t value) {
    while (value >= 0x80) {
        *out++ = static_cast<std::uint8_t>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// Writes `value` so that it reads from its last byte backwards: the last
// byte holds the low seven bits, and each byte with its high bit set has
// one more before it. Returns the byte after it.
inline std::uint8_t* putBackwardNumber(std::uint8_t* out, std::uint64_t value) {
    const std::uint32_t size = numberSize(value);
    for (std::uint32_t i = size; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>((value & 0x7F) | (i != 0 ? 0x80 : 0));
        value >>= 7;
    }
    return out + size;
}

inline void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline std::uint64_t getLittleEndian(const std::uint8_t* in, std::uint32_t size) {
    std::uint64_t value = 0;
    for (std::uint32_t i = size; i-- > 0;) {
        value = value << 8 | in[i];
    }
    return value;
}

// Reads a number from the `available` bytes at `in` into `value`: returns
// its size in bytes, or 0 when it is cut short by `available`, longer than
// kMaxNumberSize bytes or longer than it needs to be (damage, where the
// bytes are all there).
inline std::uint32_t getNumber(const std::uint8_t* in, std::size_t available,
                               std::uint32_t& value) {
    value = 0;
    for (std::uint32_t i = 0; i < kMaxNumberSize && i < available; ++i) {
        value |= static_cast<std::uint32_t>(in[i] & 0x7F) << (7 * i);
        if ((in[i] & 0x80) == 0) {
            return in[i] != 0 || i == 0 ? i + 1 : 0;
        }
    }
    return 0;
}

// Reads the end length that the `size` bytes at `in` end with, read
// backwards, into `value`: returns its size in bytes, or 0 when it does not
// fit in `size` bytes or three. A reader of a seekable file finds a frame's
// end `value` bytes before this field, and the frame's start from the index.
inline std::uint32_t getBackwardNumber(const std::uint8_t* in, std::size_t size,
                                       std::uint64_t& value) {
    value = 0;
    for (std::uint32_t i = 0; i < 3 && i < size; ++i) {
        const std::uint8_t byte = in[size - 1 - i];
        value |= std::uint64_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// Takes `out` the start of a frame: writes its header, returns the byte after.
inline std::uint8_t* putHeader(std::uint8_t* out) {
    for (const std::uint8_t byte : kMagic) {
        *out++ = byte;
    }
    *out++ = kVersion;
    *out++ = 0;
    return out;
}

}  // namespace vemo::frame

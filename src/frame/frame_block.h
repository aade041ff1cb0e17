// One block of a frame, coded or decoded on its own: each is a pure job of
// a Codec and caller's memory, so that blocks can go to separate workers,
// each with a Codec of its own, and their results be put in order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame_format.h"
#include "lzp/lzp_codec.h"
#include "vemo/vemo.h"

namespace vemo::frame {

// XXH64 with seed 0 of `size` bytes; a block's check is its low 32 bits.
std::uint64_t blockHash(const std::uint8_t* bytes, std::size_t size);

// A running XXH64 with seed 0, kept without allocation.
struct Hasher {
    alignas(8) std::uint8_t state[96];

    void reset();
    void add(const void* bytes, std::size_t size);
    std::uint64_t digest() const;
};

// The most bytes encodeBlock writes for a block of `size` bytes.
inline constexpr std::uint64_t blockBound(std::uint64_t size) { return size + kMaxBlockHead; }

// A block as encodeBlock wrote it: its `size` bytes (tag, check, payload)
// start `offset` bytes into the output, `tag` and the block's own length go
// to the index, and `hash` (the whole XXH64) into the content check.
struct EncodedBlock {
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t tag;
    std::uint64_t hash;
    // The block's bytes are all in the output (else only `size` is known).
    bool fits;
};

// Encodes the `size` bytes at `in` (1 to kMaxBlockSize; `in` may be
// codec.block itself) as one block at `out`, which has room for `capacity`
// bytes: coded, with a fresh coder and fresh tables, when that is shorter
// than the bytes themselves, else stored. The coding stops once its output
// passes `size` bytes, so no output needs more than blockBound(size); with
// less room, the block's size is still measured and `fits` tells whether it
// was written. Uses codec.writer (and codec.reader not at all); leaves
// codec.block holding the block's bytes.
EncodedBlock encodeBlock(lzp::Codec& codec, const std::uint8_t* in, std::uint32_t size,
                         std::uint8_t* out, std::size_t capacity);

// A block's tag and check as its head gives them.
struct BlockHead {
    std::uint32_t kind;  // kUnitCoded or kUnitStored
    std::uint32_t size;  // payload bytes
    std::uint32_t check;
};

// Whether `tag` names a block of a size the format allows: a coded payload
// of 1 to kMaxBlockSize - 1 bytes (it is shorter than its block) or a
// stored one of 1 to kMaxBlockSize.
bool validBlockTag(std::uint32_t tag);

// A block's bytes, once their check matched.
struct DecodedBlock {
    vemo_result result;         // VEMO_OK or VEMO_DAMAGED
    const std::uint8_t* bytes;  // codec.block, or the stored payload itself
    std::uint32_t size;
    std::uint64_t hash;
};

// Decodes the block of `head` whose payload is the head.size bytes at
// `payload`, and checks it: VEMO_DAMAGED, with no bytes, unless the payload
// is a whole plain stream of one block longer than the payload, or a stored
// one, whose XXH64 has the check as its low 32 bits. Uses codec.reader.
DecodedBlock decodeBlock(lzp::Codec& codec, const BlockHead& head, const std::uint8_t* payload);

// As decodeBlock, for a payload that codec.reader holds from where it
// stands (a source or memory): reads a coded payload through the plain
// decoder and a stored one into codec.block. The reader is then just past
// the payload when the block is whole.
DecodedBlock readBlock(lzp::Codec& codec, const BlockHead& head);

}  // namespace vemo::frame

// Frames between memory regions, one block after another on the calling
// thread, and the decoding of a plain stream or frames, told apart by
// their first byte; the pieces of a frame that the other coders share.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frame/frame_block.h"
#include "lzp/lzp_codec.h"
#include "vemo/vemo.h"

namespace vemo::frame {

// What a frame writer keeps of the blocks written so far: their tags and
// lengths for the index, and the content check over their hashes.
struct FrameIndex {
    std::uint32_t count = 0;
    Hasher content;
    std::uint32_t tags[kMaxBlocks];
    std::uint32_t lengths[kMaxBlocks];

    void reset();
    // Takes the block of `length` bytes that encodeBlock wrote as `block`.
    void add(const EncodedBlock& block, std::uint32_t length);
    // The bytes of the frame's end.
    std::uint64_t endSize() const;
    // Writes the end at `out` (room for endSize() bytes).
    void putEnd(std::uint8_t* out) const;
};

// The most bytes a frame (or, past kMaxBlocks blocks, the frames) of
// `size` input bytes takes: UINT64_MAX when that passes 64 bits.
std::uint64_t frameBound(std::uint64_t size);

// Writes the `size` bytes at `input` as frames at `output`, with room for
// `capacity` bytes; `*written` gets the frames' size, also when they do not
// fit (VEMO_OUTPUT_FULL). Uses codec.writer and codec.block.
vemo_result compressBuffer(lzp::Codec& codec, FrameIndex& index, const std::uint8_t* input,
                           std::size_t size, std::uint8_t* output, std::size_t capacity,
                           std::uint64_t* written);

// Bytes of the memory in which a frame's block is coded before it goes out
// (blockBound(kMaxBlockSize), and room for the end).
std::size_t stagingSize();

// Restores the data of codec.reader into codec.writer and flushes it: one
// plain stream, or frames back to back (a content of more than kMaxBlocks
// blocks takes several), to the reader's end. A block reaches the writer
// only once its check matched. VEMO_DAMAGED for damage anywhere, as the
// plain decoder tells it and wherever a frame's bytes disagree with each
// other; read and write failures take precedence. `index` is working
// memory.
vemo_result decompress(lzp::Codec& codec, FrameIndex& index);

}  // namespace vemo::frame

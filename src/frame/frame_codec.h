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

// Frames written into a caller's buffer of `capacity` bytes. Once a part
// does not fit, nothing more is stored and the parts are only counted, so
// that `at` ends as the size the frames need.
struct BufferFrames {
    BufferFrames(std::uint8_t* to, std::size_t room) : output(to), capacity(room) {}

    std::uint8_t* output;
    std::size_t capacity;
    std::uint64_t at = 0;
    bool fits = true;

    std::size_t room() const { return fits && at < capacity ? capacity - at : std::size_t{0}; }
    // Where the next `bytes` go, or nullptr once the frames do not fit.
    std::uint8_t* put(std::uint64_t bytes) {
        fits = fits && room() >= bytes;
        at += bytes;
        return fits ? output + (at - bytes) : nullptr;
    }
    // A frame's header, with `index` reset for its blocks.
    void startFrame(FrameIndex& index);
    // Before each block: a frame that holds kMaxBlocks blocks ends, and the
    // next begins.
    void beforeBlock(FrameIndex& index);
    void endFrame(const FrameIndex& index);
    // Ends the last frame: VEMO_OK, or VEMO_OUTPUT_FULL, with `*written`
    // the size the frames need either way.
    vemo_result finish(const FrameIndex& index, std::uint64_t* written);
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

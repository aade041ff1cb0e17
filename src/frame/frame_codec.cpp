/*
 * Cuts a buffer into blocks of at most kMaxBlockSize bytes joined into frames, and turns frames,
 * or a plain stream, back into bytes. Both directions fill a FrameIndex as blocks pass: the
 * encoder writes it out as the frame's end, and the decoder hands it to checkEnd along with the
 * end it meets. The index therefore has to be reset at each frame's start and given its blocks in
 * order. Encoding goes on after the output is full, so that block sizes are still counted.
 */
#include "frame/frame_codec.h"

#include <cstring>

#include "frame/frame_reading.h"

namespace vemo::frame {
namespace {

using coding::ByteReader;

// Decodes one frame from its first byte, delivering each block once its
// check matched, then checks the end against the blocks.
vemo_result decodeFrame(lzp::Codec& codec, FrameIndex& index) {
    ByteReader& in = codec.reader;
    if (!readHeader(in)) {
        return VEMO_DAMAGED;
    }
    index.reset();
    std::uint32_t unitTag = 0;
    for (;;) {
        if (!getNumber(in, unitTag)) {
            return VEMO_DAMAGED;
        }
        if ((unitTag & 3) == kUnitEnd) {
            break;
        }
        std::uint8_t check[kBlockCheckSize];
        // The count is tested before decoding because FrameIndex::add stores into its arrays
        // without a bound test of its own.
        if (!validBlockTag(unitTag) || index.count == kMaxBlocks ||
            !getBytes(in, check, kBlockCheckSize)) {
            return VEMO_DAMAGED;
        }
        const BlockHead head{unitTag & 3, unitTag >> 2,
                             static_cast<std::uint32_t>(getLittleEndian(check, kBlockCheckSize))};
        const DecodedBlock block = readBlock(codec, head);
        if (block.result != VEMO_OK) {
            return VEMO_DAMAGED;
        }
        if (block.size > codec.writer.room()) {
            return VEMO_OUTPUT_FULL;  // none of the block is stored
        }
        codec.writer.writeBlock(block.bytes, block.size);
        if (codec.writer.failed) {
            return VEMO_WRITE_ERROR;
        }
        // The index takes just the tag and the hash from this, so offset and size can stay 0.
        index.add({0, 0, unitTag, block.hash, true}, block.size);
    }
    // The end tag is already consumed, so its length is taken off to get back to where the end
    // begins.
    const std::uint64_t endStart = in.consumed() - numberSize(unitTag);
    return checkEnd(in, index, unitTag, endStart);
}

}  // namespace

void FrameIndex::reset() {
    count = 0;
    content.reset();
}

// The caller keeps count below kMaxBlocks. The content check runs over the blocks' 8-byte hashes,
// not over their bytes.
void FrameIndex::add(const EncodedBlock& block, std::uint32_t length) {
    tags[count] = block.tag;
    lengths[count] = length;
    ++count;
    std::uint8_t hash[8];
    putLittleEndian(hash, block.hash, sizeof hash);
    content.add(hash, sizeof hash);
}

// Has to mirror putEnd field by field, since endFrame reserves this many bytes and putEnd writes
// without a limit. The closing number leaves itself out: after 20 bytes it holds 20.
std::uint64_t FrameIndex::endSize() const {
    std::uint64_t size = numberSize(tag(count, kUnitEnd));
    for (std::uint32_t i = 0; i < count; ++i) {
        size += numberSize(tags[i]) + numberSize(lengths[i]);
    }
    if (count >= 2) {
        size += kContentCheckSize;
    }
    return size + numberSize(size);
}

void FrameIndex::putEnd(std::uint8_t* out) const {
    std::uint8_t* const start = out;
    out = putNumber(out, tag(count, kUnitEnd));
    for (std::uint32_t i = 0; i < count; ++i) {
        out = putNumber(out, tags[i]);
        out = putNumber(out, lengths[i]);
    }
    if (count >= 2) {
        putLittleEndian(out, content.digest(), kContentCheckSize);
        out += kContentCheckSize;
    }
    putBackwardNumber(out, static_cast<std::uint64_t>(out - start));
}

std::uint64_t frameBound(std::uint64_t size) {
    // Far more than the few bytes a frame adds a block; any size below it
    // leaves the sum within 64 bits.
    if (size > UINT64_MAX - (std::uint64_t{1} << 40)) {
        return UINT64_MAX;
    }
    // Rounds up: kMaxBlockSize + 1 bytes make 2 blocks. The frame count can be one too high
    // (exactly kMaxBlocks blocks give 2) but is never 0, as an empty input still gets a header and
    // an end.
    const std::uint64_t blocks = (size + kMaxBlockSize - 1) / kMaxBlockSize;
    const std::uint64_t frames = blocks / kMaxBlocks + 1;
    // A block's head and its two numbers in the index; a frame's header,
    // end tag, content check and end length.
    return size + blocks * (kMaxBlockHead + 2 * kMaxNumberSize) +
           frames * (kHeaderSize + 3 + kContentCheckSize + 3);
}

void BufferFrames::startFrame(FrameIndex& index) {
    index.reset();
    if (std::uint8_t* header = put(kHeaderSize)) {
        putHeader(header);
    }
}

// Runs before a block, not after one, so an input of exactly kMaxBlocks blocks ends without an
// extra empty frame.
void BufferFrames::beforeBlock(FrameIndex& index) {
    if (index.count == kMaxBlocks) {
        endFrame(index);
        startFrame(index);
    }
}

void BufferFrames::endFrame(const FrameIndex& index) {
    if (std::uint8_t* end = put(index.endSize())) {
        index.putEnd(end);
    }
}

vemo_result BufferFrames::finish(const FrameIndex& index, std::uint64_t* written) {
    endFrame(index);
    *written = at;
    return fits ? VEMO_OK : VEMO_OUTPUT_FULL;
}

vemo_result compressBuffer(lzp::Codec& codec, FrameIndex& index, const std::uint8_t* input,
                           std::size_t size, std::uint8_t* output, std::size_t capacity,
                           std::uint64_t* written) {
    BufferFrames frames{output, capacity};
    frames.startFrame(index);
    for (std::size_t done = 0; done < size;) {
        const std::size_t rest = size - done;
        const auto length = static_cast<std::uint32_t>(rest < kMaxBlockSize ? rest : kMaxBlockSize);
        frames.beforeBlock(index);
        std::uint8_t* out = frames.room() != 0 ? output + frames.at : nullptr;
        const EncodedBlock block = encodeBlock(codec, input + done, length, out, frames.room());
        // A coded block whose head is shorter than kMaxBlockHead starts past `out`; a head 1 byte
        // shorter gives offset 1. Closing the gap moves overlapping bytes, hence memmove.
        if (out != nullptr && block.fits && block.offset != 0) {
            std::memmove(out, out + block.offset, block.size);
        }
        // Once false, fits stays false, while the position still advances by the measured size.
        frames.fits = frames.fits && block.fits;
        frames.at += block.size;
        index.add(block, length);
        done += length;
    }
    return frames.finish(index, written);
}

// Room for a whole block or a frame's end, whichever is larger, but not both at once.
std::size_t stagingSize() {
    constexpr std::uint64_t kBlock = blockBound(kMaxBlockSize);
    return static_cast<std::size_t>(kBlock > kMaxEndSize ? kBlock : kMaxEndSize);
}

vemo_result decompress(lzp::Codec& codec, FrameIndex& index) {
    ByteReader& in = codec.reader;
    vemo_result result = VEMO_OK;
    if (startsFrame(in)) {
        while (result == VEMO_OK && startsFrame(in)) {
            result = decodeFrame(codec, index);
        }
    } else {
        result = lzp::decodeStream(codec);
    }
    // Bytes left over after a good decode count as damage; an earlier error is kept as it is.
    if (result == VEMO_OK && !in.atEnd()) {
        result = VEMO_DAMAGED;
    }
    codec.writer.flush();
    return lzp::decodingResult(codec, result);
}

}  // namespace vemo::frame

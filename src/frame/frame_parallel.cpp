// The calling thread does all reading and writing, so the callbacks and the
// progress function stay on it, as the one-thread forms promise; a worker
// touches only its own Codec and the slot it was given. At most two blocks
// per worker are in flight: the slots bound the memory, and a worker finds
// its next block waiting while the calling thread writes the last.
#include "frame/frame_parallel.h"

#include <cstring>

#include "frame/frame_reading.h"

namespace vemo::frame {
namespace {

using coding::ByteReader;
using lzp::PoolSlot;
using lzp::WorkerPool;

void encodeJob(lzp::Codec& codec, PoolSlot& slot, const void* /*data*/) noexcept {
    const EncodedBlock block =
        encodeBlock(codec, slot.input, static_cast<std::uint32_t>(slot.inputSize), slot.output,
                    static_cast<std::size_t>(blockBound(kMaxBlockSize)));
    slot.bytes = slot.output + block.offset;
    slot.outputSize = block.size;
    slot.code = block.tag;
    slot.hash = block.hash;
    slot.result = VEMO_OK;
}

// A coded block is decoded into the worker's own block buffer, which its
// next block reuses: its bytes move to the slot. A stored block is its own
// payload.
void decodeJob(lzp::Codec& codec, PoolSlot& slot, const void* /*data*/) noexcept {
    const BlockHead head{slot.code & 3, slot.code >> 2, slot.check};
    const DecodedBlock block = decodeBlock(codec, head, slot.input);
    slot.result = block.result;
    slot.outputSize = block.result == VEMO_OK ? block.size : 0;
    slot.hash = block.hash;
    slot.bytes = slot.input;
    if (block.result == VEMO_OK && block.bytes != slot.input) {
        std::memcpy(slot.output, block.bytes, block.size);
        slot.bytes = slot.output;
    }
}

// Writes the oldest block in flight, as the one-thread decoder writes a
// block it has just checked; its failure otherwise.
vemo_result deliverOldest(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool) {
    PoolSlot& slot = *lzp::waitOldest(pool);
    vemo_result result = slot.result;
    if (result == VEMO_OK) {
        if (slot.outputSize > codec.writer.room()) {
            result = VEMO_OUTPUT_FULL;  // none of the block is stored
        } else {
            codec.writer.writeBlock(slot.bytes, slot.outputSize);
            if (codec.writer.failed) {
                result = VEMO_WRITE_ERROR;
            } else {
                index.add({0, 0, slot.code, slot.hash, true},
                          static_cast<std::uint32_t>(slot.outputSize));
            }
        }
    }
    lzp::release(pool, slot);
    return result;
}

// Writes every block in flight in order, up to the first that fails; the
// rest are dropped unwritten.
vemo_result deliverAll(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool) {
    vemo_result result = VEMO_OK;
    while (result == VEMO_OK && lzp::inFlight(pool)) {
        result = deliverOldest(codec, index, pool);
    }
    lzp::drain(pool);
    return result;
}

// The blocks read before the damage at `result` are intact or not on their
// own: they are written first, as the one-thread decoder would have written
// them before reading on, and the earliest failure is the one reported.
vemo_result stop(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool, vemo_result result) {
    const vemo_result earlier = deliverAll(codec, index, pool);
    return earlier != VEMO_OK ? earlier : result;
}

vemo_result decodeFrame(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool) {
    ByteReader& in = codec.reader;
    if (!readHeader(in)) {
        return VEMO_DAMAGED;
    }
    index.reset();
    std::uint32_t blocksRead = 0;
    std::uint32_t unitTag = 0;
    for (;;) {
        if (!getNumber(in, unitTag)) {
            return stop(codec, index, pool, VEMO_DAMAGED);
        }
        if ((unitTag & 3) == kUnitEnd) {
            break;
        }
        std::uint8_t check[kBlockCheckSize];
        if (!validBlockTag(unitTag) || blocksRead == kMaxBlocks ||
            !getBytes(in, check, kBlockCheckSize)) {
            return stop(codec, index, pool, VEMO_DAMAGED);
        }
        PoolSlot* slot = lzp::nextFree(pool);
        while (slot == nullptr) {
            const vemo_result result = deliverOldest(codec, index, pool);
            if (result != VEMO_OK) {
                lzp::drain(pool);  // nothing after a failed block comes out
                return result;
            }
            slot = lzp::nextFree(pool);
        }
        const std::uint32_t size = unitTag >> 2;
        if (!getBytes(in, slot->input, size)) {
            return stop(codec, index, pool, VEMO_DAMAGED);
        }
        slot->inputSize = size;
        slot->code = unitTag;
        slot->check = static_cast<std::uint32_t>(getLittleEndian(check, kBlockCheckSize));
        lzp::submit(pool, *slot);
        ++blocksRead;
    }
    const std::uint64_t endStart = in.consumed() - numberSize(unitTag);
    const vemo_result delivered = deliverAll(codec, index, pool);
    if (delivered != VEMO_OK) {
        return delivered;
    }
    return checkEnd(in, index, unitTag, endStart);
}

}  // namespace

vemo_result compressStream(lzp::Codec& codec, FrameIndex& index, std::uint8_t* staging, Sink& sink,
                           WorkerPool& pool) {
    lzp::beginJobs(pool, encodeJob, nullptr);
    startFrame(index, staging, sink);
    bool inputEnded = false;
    for (;;) {
        PoolSlot* slot = inputEnded || sink.failed ? nullptr : lzp::nextFree(pool);
        if (slot != nullptr) {
            slot->inputSize = codec.reader.readBlock(slot->input, kMaxBlockSize);
            if (slot->inputSize == 0) {
                inputEnded = true;
            } else {
                lzp::submit(pool, *slot);
            }
            continue;
        }
        if (!lzp::inFlight(pool)) {
            break;
        }
        PoolSlot& done = *lzp::waitOldest(pool);
        if (!sink.failed) {
            if (index.count == kMaxBlocks) {
                endFrame(index, staging, sink);
                startFrame(index, staging, sink);
            }
            sink.put(done.bytes, done.outputSize);
            index.add({0, static_cast<std::uint32_t>(done.outputSize), done.code, done.hash, true},
                      static_cast<std::uint32_t>(done.inputSize));
        }
        lzp::release(pool, done);
    }
    endFrame(index, staging, sink);
    if (codec.reader.failed) {
        return VEMO_READ_ERROR;
    }
    return sink.failed ? VEMO_WRITE_ERROR : VEMO_OK;
}

vemo_result decompress(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool) {
    ByteReader& in = codec.reader;
    lzp::beginJobs(pool, decodeJob, nullptr);
    vemo_result result = VEMO_OK;
    if (startsFrame(in)) {
        while (result == VEMO_OK && startsFrame(in)) {
            result = decodeFrame(codec, index, pool);
        }
    } else {
        result = lzp::decodeStream(codec);
    }
    if (result == VEMO_OK && !in.atEnd()) {
        result = VEMO_DAMAGED;
    }
    codec.writer.flush();
    return lzp::decodingResult(codec, result);
}

vemo_result decompressConcatenated(lzp::Codec& codec, FrameIndex& index, WorkerPool& pool) {
    ByteReader& in = codec.reader;
    lzp::beginJobs(pool, decodeJob, nullptr);
    vemo_result result = in.atEnd() ? VEMO_DAMAGED : VEMO_OK;
    while (result == VEMO_OK) {
        result = startsFrame(in) ? decodeFrame(codec, index, pool) : lzp::decodeStream(codec);
        if (result != VEMO_OK || in.atEnd()) {
            break;
        }
    }
    codec.writer.flush();
    return lzp::decodingResult(codec, result);
}

}  // namespace vemo::frame

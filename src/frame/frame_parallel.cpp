// The calling thread does all reading and writing, so the callbacks and the
// progress function stay on it, as the one-thread forms promise; a worker
// touches only its own Codec and the slot it was given. At most two blocks
// per worker are in flight: the slots bound the memory, and a worker finds
// its next block waiting while the calling thread writes the last.
#include "frame/frame_parallel.h"

#include <cassert>
#include <cstring>

#include "frame/frame_reading.h"

namespace vemo::frame {
namespace {

using coding::ByteReader;
using lzp::PoolSlot;
using lzp::WorkerPool;

// Codes the slot's inputSize bytes at `input` into its output.
void encodeSlot(lzp::Codec& codec, PoolSlot& slot, const std::uint8_t* input) {
    const EncodedBlock block =
        encodeBlock(codec, input, static_cast<std::uint32_t>(slot.inputSize), slot.output,
                    static_cast<std::size_t>(blockBound(kMaxBlockSize)));
    slot.bytes = slot.output + block.offset;
    slot.outputSize = block.size;
    slot.code = block.tag;
    slot.hash = block.hash;
    slot.result = VEMO_OK;
}

void encodeJob(lzp::Codec& codec, PoolSlot& slot, const void* /*data*/) noexcept {
    encodeSlot(codec, slot, slot.input);
}

// As encodeJob, for a block read straight from the caller's input, which
// is `data`; the slot's tag is where the block starts in it.
void encodeFromJob(lzp::Codec& codec, PoolSlot& slot, const void* data) noexcept {
    encodeSlot(codec, slot, static_cast<const std::uint8_t*>(data) + slot.tag);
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

std::size_t left(const vemo_in_buffer& in) { return in.size - in.pos; }

// Moves up to `size` bytes from `from` to the window; returns how many.
std::uint32_t give(vemo_out_buffer& out, const std::uint8_t* from, std::size_t size) {
    const std::size_t room = out.size - out.pos;
    const std::size_t now = size < room ? size : room;
    if (now != 0) {
        std::memcpy(static_cast<std::uint8_t*>(out.dst) + out.pos, from, now);
        out.pos += now;
    }
    return static_cast<std::uint32_t>(now);
}

// The oldest coded block goes out next, after the end of a full frame and
// the next one's header when it begins a frame.
void startGiving(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
                 PoolSlot& slot) {
    if (index.count == kMaxBlocks) {
        index.putEnd(staging);
        const std::uint64_t size = index.endSize();
        index.reset();
        encoder.stageAt = 0;
        encoder.stageEnd = static_cast<std::uint32_t>(putHeader(staging + size) - staging);
    }
    index.add({0, static_cast<std::uint32_t>(slot.outputSize), slot.code, slot.hash, true},
              static_cast<std::uint32_t>(slot.inputSize));
    encoder.giving = &slot;
    encoder.given = 0;
}

// Takes the slot the next input goes into; with every slot in flight, waits
// for the oldest block and starts handing it out instead: false then.
bool takeSlot(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
              WorkerPool& pool) {
    encoder.filling = lzp::nextFree(pool);
    encoder.filled = 0;
    if (encoder.filling == nullptr) {
        startGiving(index, staging, encoder, *lzp::waitOldest(pool));
        return false;
    }
    return true;
}

}  // namespace

vemo_result compressBuffer(FrameIndex& index, const std::uint8_t* input, std::size_t size,
                           std::uint8_t* output, std::size_t capacity, std::uint64_t* written,
                           WorkerPool& pool) {
    lzp::beginJobs(pool, encodeFromJob, input);
    BufferFrames frames{output, capacity};
    frames.startFrame(index);
    std::size_t handed = 0;
    for (;;) {
        PoolSlot* slot = handed < size ? lzp::nextFree(pool) : nullptr;
        if (slot != nullptr) {
            const std::size_t rest = size - handed;
            slot->tag = handed;
            slot->inputSize = rest < kMaxBlockSize ? rest : kMaxBlockSize;
            handed += slot->inputSize;
            lzp::submit(pool, *slot);
            if (handed == size) {
                lzp::endOfBlocks(pool);
            }
            continue;
        }
        if (!lzp::inFlight(pool)) {
            break;
        }
        PoolSlot& done = *lzp::waitOldest(pool);
        frames.beforeBlock(index);
        if (std::uint8_t* out = frames.put(done.outputSize)) {
            std::memcpy(out, done.bytes, done.outputSize);
        }
        index.add({0, static_cast<std::uint32_t>(done.outputSize), done.code, done.hash, true},
                  static_cast<std::uint32_t>(done.inputSize));
        lzp::release(pool, done);
    }
    return frames.finish(index, written);
}

void useForEncoding(WorkerPool& pool) { lzp::beginJobs(pool, encodeJob, nullptr); }

void useForDecoding(WorkerPool& pool) { lzp::beginJobs(pool, decodeJob, nullptr); }

vemo_result pushFrames(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
                       WorkerPool& pool, vemo_in_buffer& in, vemo_out_buffer& out, vemo_end end) {
    if (refusesPush(encoder, in, end)) {
        return VEMO_INVALID;
    }
    encoder.finishing = end == VEMO_FINISH;
    for (;;) {
        encoder.stageAt += give(out, staging + encoder.stageAt, encoder.stageEnd - encoder.stageAt);
        if (encoder.stageAt != encoder.stageEnd) {
            return VEMO_PENDING;
        }
        if (encoder.ended) {
            return VEMO_OK;
        }
        if (encoder.giving != nullptr) {
            PoolSlot& slot = *encoder.giving;
            encoder.given += give(out, slot.bytes + encoder.given, slot.outputSize - encoder.given);
            if (encoder.given != slot.outputSize) {
                return VEMO_PENDING;
            }
            lzp::release(pool, slot);
            encoder.giving = nullptr;
            continue;
        }
        if (encoder.filling == nullptr && left(in) != 0 &&
            !takeSlot(index, staging, encoder, pool)) {
            continue;  // every slot is in flight: the oldest goes out first
        }
        if (encoder.filling != nullptr) {
            const std::size_t wanted = kMaxBlockSize - encoder.filled;
            const std::size_t now = wanted < left(in) ? wanted : left(in);
            std::memcpy(encoder.filling->input + encoder.filled,
                        static_cast<const std::uint8_t*>(in.src) + in.pos, now);
            in.pos += now;
            encoder.filled += static_cast<std::uint32_t>(now);
        }
        const bool inputTaken = left(in) == 0;
        const bool ending = inputTaken && (end == VEMO_FLUSH || encoder.finishing);
        if (ending && encoder.filled == 0) {
            encoder.filling = nullptr;  // taken by gatherRoom for input that never came
        }
        if (encoder.filling != nullptr && (encoder.filled == kMaxBlockSize || ending)) {
            encoder.filling->inputSize = encoder.filled;
            lzp::submit(pool, *encoder.filling);
            encoder.filling = nullptr;
            encoder.lastCoded = inputTaken && encoder.finishing;
            continue;
        }
        // A flush and the finish hand out every block; else only those
        // already coded go out, and the workers go on between calls.
        if (ending && encoder.finishing) {
            lzp::endOfBlocks(pool);  // the workers left may help the last blocks
        }
        PoolSlot* done = ending ? lzp::waitOldest(pool) : lzp::oldestIfDone(pool);
        if (done != nullptr) {
            startGiving(index, staging, encoder, *done);
            continue;
        }
        if (inputTaken && encoder.finishing) {
            index.putEnd(staging);
            encoder.stageAt = 0;
            encoder.stageEnd = static_cast<std::uint32_t>(index.endSize());
            encoder.ended = true;
            continue;
        }
        return VEMO_PENDING;
    }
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

std::uint8_t* gatherRoom(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
                         WorkerPool& pool, std::size_t* room) {
    *room = 0;
    if (encoder.finishing || encoder.stageAt != encoder.stageEnd || encoder.giving != nullptr) {
        return nullptr;
    }
    if (encoder.filling == nullptr && !takeSlot(index, staging, encoder, pool)) {
        return nullptr;
    }
    *room = kMaxBlockSize - encoder.filled;
    return *room != 0 ? encoder.filling->input + encoder.filled : nullptr;
}

void gathered(PushFrameEncoder& encoder, std::size_t size) {
    assert(encoder.filling != nullptr && size <= kMaxBlockSize - encoder.filled);
    encoder.filled += static_cast<std::uint32_t>(size);
}

}  // namespace vemo::frame

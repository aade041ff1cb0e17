/*
 * Codes and decodes frames in pieces: a call moves bytes between an input and an output window
 * and, when either runs out, returns with its place kept in the encoder or decoder, even in
 * mid-number. Encoding gathers a block, codes it into staging and empties staging before putting
 * anything else there. Decoding walks through steps: header, then tag, check and payload per
 * block, then the end, compared with the FrameIndex built from the blocks handed out. With a
 * worker pool, payloads go into slots and blocks come back oldest first; without one, codec.block
 * holds the current block. The matching begin function must run first.
 */
#include "frame/frame_push.h"

#include <cassert>
#include <cstring>

namespace vemo::frame {
namespace {

// Needs pos <= size: the subtraction is unsigned and would wrap to a huge count.
std::size_t left(const vemo_in_buffer& in) { return in.size - in.pos; }
std::size_t room(const vemo_out_buffer& out) { return out.size - out.pos; }

const std::uint8_t* at(const vemo_in_buffer& in) {
    return static_cast<const std::uint8_t*>(in.src) + in.pos;
}

// Moves up to `size` bytes from `from` to the window; returns how many.
std::size_t give(vemo_out_buffer& out, const std::uint8_t* from, std::size_t size) {
    const std::size_t now = size < room(out) ? size : room(out);
    // An empty window may have a null dst, which memcpy must not be given even for zero bytes.
    if (now != 0) {
        std::memcpy(static_cast<std::uint8_t*>(out.dst) + out.pos, from, now);
        out.pos += now;
    }
    return now;
}

// Marks bytes begin to end of staging as the next output. The 32-bit fields are wide enough: the
// longest frame end is about 512 KiB, even with a header behind it.
void stage(PushFrameEncoder& encoder, std::uint32_t begin, std::uint64_t end) {
    encoder.stageAt = begin;
    encoder.stageEnd = static_cast<std::uint32_t>(end);
}

// Reads a number a byte at a time: true once whole; `bad` for one longer
// than needed or than kMaxNumberSize bytes.
bool numberByte(PushFrameDecoder& decoder, std::uint8_t byte, bool& bad) {
    // Seven bits a byte, lowest first: 0x85 0x01 gives 5, then 5 + (1 << 7) = 133, the tag of a
    // coded block of 33 payload bytes. number and numberBytes live in the decoder, so the two
    // bytes may come in different calls; the caller zeroes both between numbers.
    decoder.number |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * decoder.numberBytes);
    ++decoder.numberBytes;
    if ((byte & 0x80) == 0) {
        // A last byte of zero adds nothing, so 0x80 0x00 is a padded zero and bad, while a single
        // 0x00 is the proper zero.
        bad = byte == 0 && decoder.numberBytes > 1;
        return true;
    }
    // A fourth byte that still announces another is too long. Returning true along with bad ends
    // the caller's loop at that byte.
    bad = decoder.numberBytes == kMaxNumberSize;
    return bad;
}

// Gathers a fixed field of `size` bytes in decoder.field: true once whole.
bool gather(PushFrameDecoder& decoder, vemo_in_buffer& in, std::uint32_t size) {
    // fieldSize must be 0 when a field begins and is kept while the field is incomplete, so a
    // later call with the same size goes on where this one stopped.
    const std::size_t wanted = size - decoder.fieldSize;
    const std::size_t now = wanted < left(in) ? wanted : left(in);
    std::memcpy(decoder.field + decoder.fieldSize, at(in), now);
    in.pos += now;
    // Counts towards the end's length, which the kLength step needs. For the header and block
    // checks the count has no use, since kTag restarts it at the first byte of each tag.
    decoder.endBytes += now;
    decoder.fieldSize += static_cast<std::uint32_t>(now);
    return decoder.fieldSize == size;
}

// What a decoder with workers does with the oldest block in flight.
enum class Taken : std::uint8_t { kNone, kBlock, kDamaged };

// Takes the oldest block in flight to hand out, once done (waiting for it
// when `wait`): kNone when there is none, or it is not done and the call
// does not wait; kDamaged, with every block after it dropped, when its check
// failed.
Taken takeOldest(PushFrameDecoder& decoder, lzp::WorkerPool& pool, bool wait) {
    lzp::PoolSlot* slot = wait ? lzp::waitOldest(pool) : lzp::oldestIfDone(pool);
    if (slot == nullptr) {
        return Taken::kNone;
    }
    // The failed slot goes back first, then drain drops the later blocks, so that nothing after a
    // damaged block is handed out.
    if (slot->result != VEMO_OK) {
        lzp::release(pool, *slot);
        lzp::drain(pool);
        return Taken::kDamaged;
    }
    // The block is not copied here: the caller goes round its loop, whose head empties giving into
    // the output before any step runs. That is also why giving is null whenever this is called.
    decoder.giving = slot;
    decoder.delivered = 0;
    return Taken::kBlock;
}

// Where the input ran out: VEMO_OK when a block decoded meanwhile is to be
// handed out first, else VEMO_PENDING (VEMO_DAMAGED for a damaged block).
vemo_result starved(PushFrameDecoder& decoder, lzp::WorkerPool* pool, bool wait) {
    if (pool == nullptr) {
        return VEMO_PENDING;
    }
    // VEMO_OK leaves the step as it was, with its partly read number or field, so after the block
    // has gone out the same step resumes.
    switch (takeOldest(decoder, *pool, wait)) {
        case Taken::kNone: return VEMO_PENDING;
        case Taken::kBlock: return VEMO_OK;
        case Taken::kDamaged: return VEMO_DAMAGED;
    }
    return VEMO_PENDING;
}

// Damage after blocks still in flight: they were read before it, so they
// go out first, as without workers, and the damage is reported after them.
vemo_result damaged(PushFrameDecoder& decoder, lzp::WorkerPool* pool) {
    if (pool == nullptr || (decoder.giving == nullptr && !lzp::inFlight(*pool))) {
        return VEMO_DAMAGED;
    }
    // kFailing reads no more input; it hands out the blocks in flight one by one and then reports
    // the damage. The VEMO_OK tells the caller to stay in its loop.
    decoder.step = FrameStep::kFailing;
    return VEMO_OK;
}

}  // namespace

// Stages the header instead of writing it, as no output window exists yet; the first push hands it
// out. An empty input that is finished therefore still gives a whole frame: header and an end that
// counts 0 blocks.
void beginPushFrames(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder) {
    encoder = PushFrameEncoder{};
    index.reset();
    stage(encoder, 0, static_cast<std::uint32_t>(putHeader(staging) - staging));
}

// Returns VEMO_OK only once a finished frame's end is handed out. VEMO_PENDING means that the
// output window is full or that the input is used up, and the caller comes back with more of
// either.
vemo_result pushFrames(lzp::Codec& codec, FrameIndex& index, std::uint8_t* staging,
                       PushFrameEncoder& encoder, vemo_in_buffer& in, vemo_out_buffer& out,
                       vemo_end end) {
    // Refused before any state changes or input is taken.
    if (refusesPush(encoder, in, end)) {
        return VEMO_INVALID;
    }
    encoder.finishing = end == VEMO_FINISH;
    for (;;) {
        encoder.stageAt += static_cast<std::uint32_t>(
            give(out, staging + encoder.stageAt, encoder.stageEnd - encoder.stageAt));
        // The code below writes to staging from its start, so all staged bytes must be out before
        // it runs.
        if (encoder.stageAt != encoder.stageEnd) {
            return VEMO_PENDING;
        }
        if (encoder.ended) {
            return VEMO_OK;
        }
        const std::size_t wanted = kMaxBlockSize - encoder.filled;
        const std::size_t now = wanted < left(in) ? wanted : left(in);
        if (now != 0) {
            std::memcpy(codec.block + encoder.filled, at(in), now);
            in.pos += now;
            encoder.filled += static_cast<std::uint32_t>(now);
        }
        const bool inputTaken = left(in) == 0;
        const bool ending = inputTaken && (end == VEMO_FLUSH || encoder.finishing);
        // A full block is coded at once, a shorter one only at a flush or finish. The test for
        // filled != 0 keeps a flush with nothing gathered from writing an empty block.
        if (encoder.filled == kMaxBlockSize || (encoder.filled != 0 && ending)) {
            // Tested only with a block waiting, so content of exactly kMaxBlocks blocks stays one
            // frame with no empty frame after it. filled is untouched here: the waiting block is
            // coded on a later round, once the end and header are out.
            if (index.count == kMaxBlocks) {
                // The frame is full: its end, and the next frame's header.
                index.putEnd(staging);
                // The size must be taken before reset clears the block count it depends on. The
                // next header lies directly behind the end, so both go out as one stretch of
                // staging.
                const std::uint64_t size = index.endSize();
                index.reset();
                stage(encoder, 0, static_cast<std::uint64_t>(putHeader(staging + size) - staging));
                continue;
            }
            encoder.lastCoded = inputTaken && encoder.finishing;
            const EncodedBlock block =
                encodeBlock(codec, codec.block, encoder.filled, staging, stagingSize());
            index.add(block, encoder.filled);
            encoder.filled = 0;
            // The coded block may begin some way into staging, so the stretch to hand out starts
            // at its offset, not at 0.
            stage(encoder, block.offset, std::uint64_t{block.offset} + block.size);
            continue;
        }
        if (inputTaken && encoder.finishing) {
            index.putEnd(staging);
            stage(encoder, 0, index.endSize());
            encoder.ended = true;
            continue;
        }
        // A completed flush ends here too, with everything gathered so far handed out.
        return VEMO_PENDING;
    }
}

// Run before each frame, not just the first. The slot pointers are dropped without a release,
// which loses nothing after a frame that reached kDone: kDrain has by then emptied the pool.
// Fields not set here are set by the step that first uses them.
void beginPushFrameDecoding(FrameIndex& index, PushFrameDecoder& decoder) {
    decoder.step = FrameStep::kHeader;
    decoder.fieldSize = 0;
    decoder.number = decoder.numberBytes = 0;
    decoder.filling = nullptr;
    decoder.giving = nullptr;
    decoder.blocksRead = 0;
    index.reset();
}

// Returns VEMO_OK at the end of one frame, VEMO_PENDING when it needs more input or output room,
// and VEMO_DAMAGED when bytes disagree. The same pool, or none, must be passed for a whole frame,
// because the step reached depends on it.
vemo_result pushFrameDecoding(lzp::Codec& codec, FrameIndex& index, PushFrameDecoder& decoder,
                              vemo_in_buffer& in, vemo_out_buffer& out, lzp::WorkerPool* pool) {
    // Taken once at entry: it tells a call that brought no input from one that has used its input
    // up. Only the former waits for a worker when a field or payload is incomplete.
    const bool noInput = left(in) == 0;
    for (;;) {
        // A slot is given out, gathered or drained only with workers.
        if (decoder.giving != nullptr && pool != nullptr) {
            lzp::PoolSlot& slot = *decoder.giving;
            decoder.delivered += static_cast<std::uint32_t>(
                give(out, slot.bytes + decoder.delivered, slot.outputSize - decoder.delivered));
            if (decoder.delivered != slot.outputSize) {
                return VEMO_PENDING;
            }
            // Added once the whole block is out, so the index lists blocks in output order. It
            // reads the slot and so must come before the release, after which the slot can be
            // filled again.
            index.add({0, 0, slot.code, slot.hash, true},
                      static_cast<std::uint32_t>(slot.outputSize));
            lzp::release(*pool, slot);
            decoder.giving = nullptr;
        }
        // Blocks read: without workers each is handed out before the next
        // tag is read.
        const std::uint32_t blocks = pool != nullptr ? decoder.blocksRead : index.count;
        switch (decoder.step) {
            case FrameStep::kHeader:
                if (!gather(decoder, in, kHeaderSize)) {
                    return VEMO_PENDING;
                }
                if (std::memcmp(decoder.field, kMagic, sizeof kMagic) != 0 ||
                    decoder.field[4] != kVersion || decoder.field[5] != 0) {
                    return VEMO_DAMAGED;
                }
                decoder.step = FrameStep::kTag;
                break;
            case FrameStep::kTag: {
                // numberBytes is 0 only before a tag's first byte. Restarting endBytes here makes
                // it count from the tag itself, which is right if the tag turns out to be the
                // end's.
                if (decoder.numberBytes == 0) {
                    decoder.endBytes = 0;
                    decoder.number = 0;
                }
                bool bad = false;
                bool whole = false;
                while (!whole && left(in) != 0) {
                    whole = numberByte(decoder, *at(in), bad);
                    ++in.pos;
                    ++decoder.endBytes;
                }
                if (bad) {
                    const vemo_result result = damaged(decoder, pool);
                    if (result != VEMO_OK) {
                        return result;
                    }
                    break;
                }
                if (!whole) {
                    const vemo_result result = starved(decoder, pool, noInput);
                    if (result != VEMO_OK) {
                        return result;
                    }
                    break;
                }
                decoder.tag = decoder.number;
                decoder.numberBytes = 0;
                decoder.fieldSize = 0;
                if ((decoder.tag & 3) == kUnitEnd) {
                    // The end's tag carries the block count: 2 blocks give 2 << 2 | 0 = 8. With
                    // workers the count is of blocks submitted, as some may not have reached the
                    // index yet.
                    if (decoder.tag >> 2 != blocks) {
                        const vemo_result result = damaged(decoder, pool);
                        if (result != VEMO_OK) {
                            return result;
                        }
                        break;
                    }
                    decoder.entry = 0;
                    decoder.number = 0;
                    // With workers the index is complete only after the last block has been handed
                    // out, so kDrain has to come before the comparison.
                    decoder.step = pool != nullptr ? FrameStep::kDrain : FrameStep::kIndex;
                    break;
                }
                // The index arrays have kMaxBlocks entries, so one block more must be turned away
                // before it is read.
                if (!validBlockTag(decoder.tag) || blocks == kMaxBlocks) {
                    const vemo_result result = damaged(decoder, pool);
                    if (result != VEMO_OK) {
                        return result;
                    }
                    break;
                }
                decoder.step = FrameStep::kCheck;
                break;
            }
            case FrameStep::kCheck:
                if (!gather(decoder, in, kBlockCheckSize)) {
                    const vemo_result result = starved(decoder, pool, noInput);
                    if (result != VEMO_OK) {
                        return result;
                    }
                    break;
                }
                decoder.head = {
                    decoder.tag & 3, decoder.tag >> 2,
                    static_cast<std::uint32_t>(getLittleEndian(decoder.field, kBlockCheckSize))};
                decoder.payloadLeft = decoder.head.size;
                decoder.length = 0;
                if (pool != nullptr) {
                    decoder.step = FrameStep::kGather;
                } else if (decoder.head.kind == kUnitCoded) {
                    lzp::beginDecompression(codec, decoder.plain);
                    decoder.step = FrameStep::kCoded;
                } else {
                    decoder.step = FrameStep::kStored;
                }
                break;
            case FrameStep::kStored: {
                const std::size_t now =
                    decoder.payloadLeft < left(in) ? decoder.payloadLeft : left(in);
                // A stored payload is the block's content, so it is gathered directly where
                // kDeliver hands it out from.
                std::memcpy(codec.block + decoder.length, at(in), now);
                in.pos += now;
                decoder.length += static_cast<std::uint32_t>(now);
                decoder.payloadLeft -= static_cast<std::uint32_t>(now);
                if (decoder.payloadLeft != 0) {
                    return VEMO_PENDING;
                }
                decoder.hash = blockHash(codec.block, decoder.length);
                // The check is the low 32 bits of the hash; the hash as a whole goes on to the
                // index for the content check.
                if (static_cast<std::uint32_t>(decoder.hash) != decoder.head.check) {
                    return VEMO_DAMAGED;
                }
                decoder.delivered = 0;
                decoder.step = FrameStep::kDeliver;
                break;
            }
            case FrameStep::kCoded: {
                // The plain decoder sees the payload alone.
                vemo_in_buffer payload{
                    in.src, left(in) < decoder.payloadLeft ? in.size : in.pos + decoder.payloadLeft,
                    in.pos};
                std::uint32_t length = 0;
                // With in.pos 10, in.size 100 and 30 payload bytes left, payload ends at 40, which
                // keeps the plain decoder from taking the next tag as its own.
                const vemo_result result =
                    lzp::pushDecodeHeld(codec, decoder.plain, payload, &length);
                decoder.payloadLeft -= static_cast<std::uint32_t>(payload.pos - in.pos);
                in.pos = payload.pos;
                if (result == VEMO_DAMAGED) {
                    return VEMO_DAMAGED;
                }
                if (result == VEMO_PENDING) {
                    // The plain stream wants more bytes. If the payload has none left, it was cut
                    // short; otherwise the rest comes with the next window.
                    return decoder.payloadLeft == 0 ? VEMO_DAMAGED : VEMO_PENDING;
                }
                // The stream ends with the payload, with the encoder's flush,
                // and is longer than its payload.
                if (decoder.payloadLeft != 0 || codec.coder.decoder.offset != 1 ||
                    length <= decoder.head.size) {
                    return VEMO_DAMAGED;
                }
                decoder.length = length;
                decoder.hash = blockHash(codec.block, length);
                if (static_cast<std::uint32_t>(decoder.hash) != decoder.head.check) {
                    return VEMO_DAMAGED;
                }
                decoder.delivered = 0;
                decoder.step = FrameStep::kDeliver;
                break;
            }
            case FrameStep::kGather: {
                // The gathered payload lives in a slot, so a call without the pool cannot go on
                // from here.
                if (pool == nullptr) {
                    return VEMO_INVALID;
                }
                if (decoder.filling == nullptr) {
                    decoder.filling = lzp::nextFree(*pool);
                    if (decoder.filling == nullptr) {
                        // Every slot is in flight: the oldest goes out first.
                        if (takeOldest(decoder, *pool, true) == Taken::kDamaged) {
                            return VEMO_DAMAGED;
                        }
                        break;
                    }
                }
                lzp::PoolSlot& slot = *decoder.filling;
                const std::size_t now =
                    decoder.payloadLeft < left(in) ? decoder.payloadLeft : left(in);
                std::memcpy(slot.input + decoder.length, at(in), now);
                in.pos += now;
                decoder.length += static_cast<std::uint32_t>(now);
                decoder.payloadLeft -= static_cast<std::uint32_t>(now);
                if (decoder.payloadLeft != 0) {
                    // The rest of the payload comes first: a worker may be
                    // free for it, and a block handed out now would be
                    // written before the rest is read.
                    if (!noInput) {
                        return VEMO_PENDING;
                    }
                    // Hands out one block per round and returns here until none is in flight; then
                    // the result is VEMO_PENDING.
                    const vemo_result result = starved(decoder, pool, true);
                    if (result != VEMO_OK) {
                        return result;
                    }
                    break;
                }
                // Also reached with nothing copied, when gathered() completed the payload between
                // two calls. The fields must be set before submit, since the worker decodes from
                // code and check.
                slot.inputSize = decoder.length;
                slot.code = decoder.tag;
                slot.check = decoder.head.check;
                lzp::submit(*pool, slot);
                decoder.filling = nullptr;
                ++decoder.blocksRead;
                decoder.step = FrameStep::kTag;
                break;
            }
            case FrameStep::kDrain:
            case FrameStep::kFailing:
                if (pool == nullptr) {
                    return VEMO_INVALID;
                }
                // One block per round: the loop's head hands it out and releases it before the
                // next is taken. When none is left, kFailing reports its damage and kDrain goes on
                // to the index.
                switch (takeOldest(decoder, *pool, true)) {
                    case Taken::kBlock: break;
                    case Taken::kDamaged: return VEMO_DAMAGED;
                    case Taken::kNone:
                        if (decoder.step == FrameStep::kFailing) {
                            return VEMO_DAMAGED;
                        }
                        decoder.step = FrameStep::kIndex;
                        break;
                }
                break;
            case FrameStep::kDeliver:
                decoder.delivered += static_cast<std::uint32_t>(
                    give(out, codec.block + decoder.delivered, decoder.length - decoder.delivered));
                if (decoder.delivered != decoder.length) {
                    return VEMO_PENDING;
                }
                // codec.block is free for the next payload from here on. Adding the block now also
                // raises index.count, which is the number of blocks read when there are no
                // workers.
                index.add({0, 0, decoder.tag, decoder.hash, true}, decoder.length);
                decoder.step = FrameStep::kTag;
                break;
            case FrameStep::kIndex: {
                bool bad = false;
                // Even entries are tags and odd ones lengths: entry 5 is the length of block 2.
                // Each number is compared as soon as it is whole, and with no blocks the loop is
                // skipped.
                while (decoder.entry < 2 * index.count && left(in) != 0) {
                    if (numberByte(decoder, *at(in), bad) && !bad) {
                        const std::uint32_t i = decoder.entry / 2;
                        const std::uint32_t expected =
                            decoder.entry % 2 == 0 ? index.tags[i] : index.lengths[i];
                        bad = decoder.number != expected;
                        ++decoder.entry;
                        // Cleared only after a whole number; one cut short by the window keeps its
                        // bits for the next call.
                        decoder.number = decoder.numberBytes = 0;
                    }
                    ++in.pos;
                    ++decoder.endBytes;
                    if (bad) {
                        return VEMO_DAMAGED;
                    }
                }
                if (decoder.entry < 2 * index.count) {
                    return VEMO_PENDING;
                }
                decoder.fieldSize = 0;
                decoder.step = index.count >= 2 ? FrameStep::kContent : FrameStep::kLength;
                break;
            }
            case FrameStep::kContent:
                if (!gather(decoder, in, kContentCheckSize)) {
                    return VEMO_PENDING;
                }
                // The digest covers the hashes of the blocks in the order they were added, so it
                // also ties the blocks to their sequence.
                if (getLittleEndian(decoder.field, kContentCheckSize) != index.content.digest()) {
                    return VEMO_DAMAGED;
                }
                decoder.fieldSize = 0;
                decoder.step = FrameStep::kLength;
                break;
            case FrameStep::kLength: {
                // The end's length is known by now: its bytes are compared.
                std::uint8_t expected[kMaxNumberSize];
                // gather adds the bytes of this field to endBytes as well, so they are taken off
                // again: for an end of 200 bytes with one length byte already read, 201 - 1 = 200.
                // Its expected bytes are then 0x01 0xC8 on every call.
                const std::uint64_t endLength = decoder.endBytes - decoder.fieldSize;
                const auto size =
                    static_cast<std::uint32_t>(putBackwardNumber(expected, endLength) - expected);
                if (!gather(decoder, in, size)) {
                    return VEMO_PENDING;
                }
                if (std::memcmp(decoder.field, expected, size) != 0) {
                    return VEMO_DAMAGED;
                }
                decoder.step = FrameStep::kDone;
                break;
            }
            // Bytes after the frame stay unread in the window, for the caller to start another
            // frame with.
            case FrameStep::kDone: return VEMO_OK;
        }
    }
}

// Lets the caller read payload bytes straight into a slot. It gives room only in the middle of a
// block's payload and while no finished block is being handed out; otherwise *room is 0 and the
// result null.
std::uint8_t* gatherRoom(PushFrameDecoder& decoder, lzp::WorkerPool& pool, std::size_t* room) {
    *room = 0;
    if (decoder.step != FrameStep::kGather || decoder.giving != nullptr) {
        return nullptr;
    }
    if (decoder.filling == nullptr) {
        // The slot stays in filling, so the next push goes on with it and does not take a second
        // one.
        decoder.filling = lzp::nextFree(pool);
        if (decoder.filling == nullptr) {
            return nullptr;  // the push waits for the oldest block first
        }
    }
    *room = decoder.payloadLeft;
    // The room ends with the payload, so the next tag cannot land in the slot. Once the payload is
    // whole, *room is 0 until a push submits it.
    return decoder.filling->input + decoder.length;
}

// Counts bytes the caller has put at the pointer from gatherRoom. It does not submit a completed
// block: the next push does, even one without input.
void gathered(PushFrameDecoder& decoder, std::size_t size) {
    assert(decoder.filling != nullptr && size <= decoder.payloadLeft);
    decoder.length += static_cast<std::uint32_t>(size);
    decoder.payloadLeft -= static_cast<std::uint32_t>(size);
}

}  // namespace vemo::frame

// Frames through the push calls: the caller's windows in, the caller's
// windows out, each call doing what they allow. The bytes are those of
// the buffer calls, with one more way to end a block: a flush.
#pragma once

#include <cstdint>

#include "frame/frame_codec.h"
#include "lzp/lzp_codec.h"
#include "lzp/lzp_push.h"
#include "lzp/worker_pool.h"
#include "vemo/vemo.h"

namespace vemo::frame {

struct PushFrameEncoder {
    std::uint32_t filled = 0;   // bytes of codec.block gathered
    std::uint32_t stageAt = 0;  // the staged bytes not yet handed out
    std::uint32_t stageEnd = 0;
    bool finishing = false;  // VEMO_FINISH was given
    bool lastCoded = false;  // the block that ends the input is coded
    bool ended = false;      // the end is staged
    // With workers: the slot gathering input, and the oldest coded block,
    // being handed out.
    lzp::PoolSlot* filling = nullptr;
    lzp::PoolSlot* giving = nullptr;
    std::uint32_t given = 0;
};

// Starts frames: the header is staged in `staging` (stagingSize() bytes).
void beginPushFrames(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder);

// Whether a frame compression push with these arguments is VEMO_INVALID:
// an `end` not listed, VEMO_CONTINUE or VEMO_FLUSH after VEMO_FINISH, or
// input once the block that ends it is coded. Both encoders, with workers
// and without, refuse the same calls.
inline bool refusesPush(const PushFrameEncoder& encoder, const vemo_in_buffer& in, vemo_end end) {
    return (end != VEMO_CONTINUE && end != VEMO_FINISH && end != VEMO_FLUSH) ||
           (encoder.finishing && end != VEMO_FINISH) ||
           ((encoder.lastCoded || encoder.ended) && in.pos != in.size);
}

// One push: VEMO_OK once the input is finished and the frame handed out,
// VEMO_PENDING otherwise, VEMO_INVALID for VEMO_CONTINUE or VEMO_FLUSH
// after VEMO_FINISH or an `end` not listed, and for input handed in once
// the block that ends it is coded. A flush ends the block under way, once
// it holds a byte.
vemo_result pushFrames(lzp::Codec& codec, FrameIndex& index, std::uint8_t* staging,
                       PushFrameEncoder& encoder, vemo_in_buffer& in, vemo_out_buffer& out,
                       vemo_end end);

// Where the reader of one frame stands.
enum class FrameStep : std::uint8_t {
    kHeader,
    kTag,      // a block's tag, or the end's
    kCheck,    // a block's check
    kStored,   // a stored payload, gathered into codec.block
    kCoded,    // a coded payload, decoded into codec.block and held
    kDeliver,  // a checked block, handed out
    kGather,   // with workers: a payload, gathered into a slot
    kDrain,    // with workers: every block handed out before the end
    kFailing,  // with workers: the blocks before damage handed out first
    kIndex,    // the end's entries
    kContent,  // the content check
    kLength,   // the end's length
    kDone,
};

struct PushFrameDecoder {
    FrameStep step = FrameStep::kHeader;
    std::uint8_t field[kMaxNumberSize + kContentCheckSize];  // a fixed field
    std::uint32_t fieldSize = 0;                             // bytes of it so far
    std::uint32_t number = 0;  // a number being read, and its bytes so far
    std::uint32_t numberBytes = 0;
    std::uint32_t tag = 0;
    BlockHead head{};
    std::uint32_t payloadLeft = 0;
    std::uint32_t length = 0;  // of the block in codec.block
    std::uint32_t delivered = 0;
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;     // the index's numbers read
    std::uint64_t endBytes = 0;  // of the end, from its tag
    lzp::PushDecoder plain;
    // With workers: the slot gathering a payload, the oldest block decoded
    // and checked, being handed out, and the blocks read so far.
    lzp::PoolSlot* filling = nullptr;
    lzp::PoolSlot* giving = nullptr;
    std::uint32_t blocksRead = 0;
};

void beginPushFrameDecoding(FrameIndex& index, PushFrameDecoder& decoder);

// One push of a frame, which begins at the window: VEMO_OK once the frame
// is read to its last byte and every byte delivered, with in.pos right
// after it; VEMO_PENDING for more input or room; VEMO_DAMAGED at damage,
// with nothing of the damaged block delivered.
//
// With `pool` (whose jobs useForDecoding set) each payload is gathered
// into a slot and decoded by a worker while the next is read, and the
// blocks go out in order once checked: a call waits for a worker only when
// every slot is in flight, at the frame's end, and when it brings no input
// at all (so that a caller whose input has ended gets every block read).
// The bytes delivered and the results are those without workers; only
// when they come out differs.
vemo_result pushFrameDecoding(lzp::Codec& codec, FrameIndex& index, PushFrameDecoder& decoder,
                              vemo_in_buffer& in, vemo_out_buffer& out,
                              lzp::WorkerPool* pool = nullptr);

// The callback calls read a payload straight into the slot that gathers
// it rather than through a window that pushFrameDecoding would copy: the
// room where the payload's next bytes go (null unless a decoder with
// workers gathers a payload and has a slot for it), and then how many
// bytes were put there. The room is what is left of the payload: a caller
// leaves its last bytes to the window, so that the push that ends the
// payload also has the bytes after it.
std::uint8_t* gatherRoom(PushFrameDecoder& decoder, lzp::WorkerPool& pool, std::size_t* room);
void gathered(PushFrameDecoder& decoder, std::size_t size);

}  // namespace vemo::frame

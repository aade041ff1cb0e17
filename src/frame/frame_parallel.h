// Frames coded by a context's workers: the calling thread reads blocks and
// hands them out in order, the workers code or decode and check them side
// by side, and the calling thread writes the results in the same order. The
// bytes written and read are exactly those of frame_codec.h's one-thread
// forms, whatever the number of workers; so are the results, and the output
// a failure leaves.
#pragma once

#include <cstdint>

#include "frame/frame_codec.h"
#include "frame/frame_push.h"
#include "lzp/lzp_codec.h"
#include "lzp/worker_pool.h"
#include "vemo/vemo.h"

namespace vemo::frame {

// As decompress (frame_codec.h), with every frame's blocks decoded and
// checked by `pool`'s workers; a plain stream is decoded on the calling
// thread.
vemo_result decompress(lzp::Codec& codec, FrameIndex& index, lzp::WorkerPool& pool);

// As compressBuffer, with the blocks coded by `pool`'s workers straight
// from `input` and copied to `output` in order.
vemo_result compressBuffer(FrameIndex& index, const std::uint8_t* input, std::size_t size,
                           std::uint8_t* output, std::size_t capacity, std::uint64_t* written,
                           lzp::WorkerPool& pool);

// Sets the jobs of `pool` for the push calls below and pushFrameDecoding;
// no block may be in flight.
void useForEncoding(lzp::WorkerPool& pool);
void useForDecoding(lzp::WorkerPool& pool);

// As pushFrames (after beginPushFrames), with each block gathered into a
// slot of `pool` and coded by a worker while the next is gathered: the
// coded blocks go out in order. A call waits for a worker only when every
// slot is in flight and at VEMO_FLUSH or VEMO_FINISH, which hand out every
// block; else it hands out only the blocks already coded. So the work of a
// call is bounded by the slots: up to one block's coding per slot.
vemo_result pushFrames(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
                       lzp::WorkerPool& pool, vemo_in_buffer& in, vemo_out_buffer& out,
                       vemo_end end);

// The callback calls read straight into the slot being gathered rather
// than through a window that pushFrames would copy: the room where the
// next input goes (null while the encoder takes none: while it hands out
// staged bytes or a block, once finishing, and with a full slot, which the
// next push submits), and then how many bytes were put there. With every
// slot in flight, asking for room waits for the oldest block and starts
// handing it out, which the pushes that follow, with no input, complete.
std::uint8_t* gatherRoom(FrameIndex& index, std::uint8_t* staging, PushFrameEncoder& encoder,
                         lzp::WorkerPool& pool, std::size_t* room);
void gathered(PushFrameEncoder& encoder, std::size_t size);

}  // namespace vemo::frame

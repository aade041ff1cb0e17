// Frames coded by a context's workers: the calling thread reads blocks and
// hands them out in order, the workers code or decode and check them side
// by side, and the calling thread writes the results in the same order. The
// bytes written and read are exactly those of frame_codec.h's one-thread
// forms, whatever the number of workers; so are the results, and the output
// a failure leaves.
#pragma once

#include <cstdint>

#include "frame/frame_codec.h"
#include "lzp/lzp_codec.h"
#include "lzp/worker_pool.h"
#include "vemo/vemo.h"

namespace vemo::frame {

// Writes everything codec.reader holds as frames into `sink`, the blocks
// coded by `pool`'s workers; `staging` (stagingSize() bytes) holds the
// frames' headers and ends. Returns VEMO_OK, VEMO_READ_ERROR or
// VEMO_WRITE_ERROR.
vemo_result compressStream(lzp::Codec& codec, FrameIndex& index, std::uint8_t* staging, Sink& sink,
                           lzp::WorkerPool& pool);

// As decompress (frame_codec.h), with every frame's blocks decoded and
// checked by `pool`'s workers; a plain stream is decoded on the calling
// thread. decompressConcatenated reads any number (at least one) of plain
// streams and frames back to back, in any order.
vemo_result decompress(lzp::Codec& codec, FrameIndex& index, lzp::WorkerPool& pool);
vemo_result decompressConcatenated(lzp::Codec& codec, FrameIndex& index, lzp::WorkerPool& pool);

}  // namespace vemo::frame

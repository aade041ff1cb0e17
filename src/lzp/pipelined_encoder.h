// The plain stream's encoder on two threads: a worker of the pool parses a
// block (the predictor's lookups and the match lengths) while the calling
// thread codes what the parse found, so that the parse's waits on memory
// overlap the coding. The bytes are those of compress().
#pragma once

#include <cstddef>

#include "lzp/lzp_codec.h"
#include "lzp/worker_pool.h"
#include "vemo/vemo.h"

namespace vemo::lzp {

// The bytes of the ring of match records that a pipelined block uses.
inline constexpr std::size_t kRingBytes = std::size_t{1} << 20;

// compress(codec), with the parse of each block on one of `pool`'s
// workers, its records passed through `ring` (kRingBytes, aligned for
// 32-bit words); reads, writes and progress stay on the calling thread.
// The same results as compress(), and the same bytes.
vemo_result compressPipelined(Codec& codec, WorkerPool& pool, void* ring);

}  // namespace vemo::lzp

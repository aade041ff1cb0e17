// The plain stream's encoder on two threads: a worker of the pool parses a
// block (the predictor's lookups and the match lengths) while the calling
// thread codes what the parse found, so that the parse's waits on memory
// overlap the coding. The bytes are those of compress().
#pragma once

#include <cstddef>

#include "lzp/lzp_codec.h"
#include "lzp/lzp_push.h"
#include "lzp/worker_pool.h"
#include "vemo/vemo.h"

namespace vemo::lzp {

// The ring of match records between the two threads and what guards it:
// one for any number of workers, as only one block is parsed at a time.
struct ParseRing;

// A ring, or nullptr when memory or its lock cannot be had.
ParseRing* createRing() noexcept;
void destroyRing(ParseRing* ring) noexcept;

// Bytes createRing allocates.
std::size_t ringMemory() noexcept;

// compress(codec), with the parse of each block on one of `pool`'s
// workers, its records passed through `ring`; reads, writes and progress
// stay on the calling thread. The same results as compress(), and the same
// bytes.
vemo_result compressPipelined(Codec& codec, WorkerPool& pool, ParseRing& ring);

// The push encoder's share (lzp_push.cpp). Once a block is gathered:
// starts its parse on a worker and returns true, or returns false for a
// block the calling thread codes alone; for a parse started while the
// block was gathered (gatheredForParse), tells it the block's length and
// returns true. The parse empties the predictor for the block and ends it
// (startBlock, endBlock) itself.
bool startParse(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder);

// While a block is gathered, after bytes were added to it: once enough
// are in for the block to be parsed on a worker whatever its length,
// starts the parse on the bytes gathered, and later tells it of more. The
// parse reads only those, so that it overlaps the rest of the gathering.
void gatheredForParse(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder);

// Codes from the parse's records what EncodeChunk's walk (lzp_push.cpp)
// would code from encoder.p on, with the same bound on the bytes written;
// waits for the parse where it has not got that far. At the block's end,
// waits until the worker is done with the block.
void codeParsed(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder);

// From the walk of a block that codec (a pool's worker, Codec::helpers)
// codes alone, at a position p between two tokens: asks an idle worker of
// the pool to parse the rest of the `length` bytes in codec.block from p,
// the predictor as the walk left it. True when one took it; the walk then
// leaves the rest to codeHandedOver and touches the predictor no more.
bool handParse(Codec& codec, std::uint32_t p, std::uint32_t length) noexcept;

// Codes the rest of the block from the position handParse handed over at,
// as the walk would have with the exclusion `excluded` it had there, from
// the records of the parse; ends the block. Once the writer has drained
// more than `stopPast` bytes the parse is stopped and the rest not coded.
// Returns once the helper has let go of the codec.
void codeHandedOver(Codec& codec, std::uint32_t excluded, std::uint64_t stopPast);

// Stops a parse that a push left under way and waits for its worker, so
// that the codec may be used again; nothing when no parse is under way.
void abandonParse(WorkerPool& pool, ParseRing& ring, PushEncoder& encoder) noexcept;

}  // namespace vemo::lzp

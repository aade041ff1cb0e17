// The parse writes a record for every match, {position, length, length
// table, excluded byte}, into a ring of chunks; a position without a record
// is a literal. The coder walks the block from record to record, coding the
// literals between from the block itself, which both threads only read while
// the block is coded. A chunk is handed over under the mutex once full, or
// once its records cover kChunkStretch positions, so that a block with few
// matches still reaches the coder in pieces; the lock is taken twice a
// chunk on each side, a few thousand positions apart. The ring is the
// context's, one for any number of workers: only one block is parsed at a
// time.
#include "lzp/pipelined_encoder.h"

#include <cassert>
#include <cstdint>

#include "coding/forms.h"
#include "coding/machine.h"
#include "lzp/block_walk.h"
#include "system/system_thread.h"

namespace vemo::lzp {
namespace {

// A match: where it begins and, in the top byte, the byte after its source,
// which the literal right after it cannot be; its length and, in the top
// bit, whether its length table is the order-2 one.
struct MatchRecord {
    std::uint32_t position;
    std::uint32_t length;
};

constexpr std::uint32_t kOrder2Bit = std::uint32_t{1} << 31;
static_assert(kBlockSize <= kOrder2Bit && kBlockSize <= (std::uint32_t{1} << 24),
              "a position fits 24 bits and a length 31");

constexpr std::uint32_t kChunkCount = 32;
constexpr std::uint32_t kChunkRecords =
    static_cast<std::uint32_t>(kRingBytes / kChunkCount / sizeof(MatchRecord));
// Positions at most in one chunk (a match may end past them).
constexpr std::uint32_t kChunkStretch = std::uint32_t{1} << 16;

// A block shorter than this is coded on the calling thread alone: handing
// it to a worker and back would cost about as much as the parse saves.
constexpr std::uint32_t kPipelineFloor = std::uint32_t{1} << 14;

struct Chunk {
    std::uint32_t count = 0;
    // Every position below `end` is parsed: the chunk's matches, and
    // literals between and after them.
    std::uint32_t end = 0;
    bool full = false;
};

// What the two threads share while a block is coded; the block and its
// length are set before the parse starts and not changed until it ends.
struct Pipeline {
    Codec* codec = nullptr;
    MatchRecord* records = nullptr;
    std::uint32_t length = 0;
    system::Mutex mutex;
    system::Condition filled;
    system::Condition emptied;
    Chunk chunks[kChunkCount];
};

// What the pool's job is given, which it may only read.
struct PipelineLink {
    Pipeline* pipeline;
};

void markFull(Pipeline& pipe, Chunk& chunk, std::uint32_t count, std::uint32_t end) {
    const system::Locked held(pipe.mutex);
    chunk.count = count;
    chunk.end = end;
    chunk.full = true;
    system::signal(pipe.filled);
}

// The parse of the whole block, the predictor's lookups and updates in the
// order the single-thread walk makes them (EncoderWalk), with its reads
// ahead; only the coding is left out.
struct Parse {
    MatchPredictor& predictor;
    const std::uint8_t* block;
    std::uint32_t length;
    std::uint32_t p;

    // Returns the record for a match at p, which it passes; 0 and p + 1 for
    // a literal (no record has a length below kMinMatch).
    template <bool kNearEnd>
    VEMO_ALWAYS_INLINE MatchRecord step() {
        const std::uint32_t context = contextBefore(block, p);
        std::uint32_t lengthTable;
        const std::uint32_t q =
            predictor.lookupAndUpdate(block, p, context, order4Hash(context), lengthTable);
        if (!kNearEnd || p + kSlotAhead < length) {
            predictor.prefetch(block, p + kSlotAhead);
            predictor.prefetchPrediction(block, p + kBytesAhead);
        }
        std::uint32_t len;
        if constexpr (kNearEnd) {
            len = agreement(block, q, p, length);
        } else {
            const std::uint64_t here = coding::loadWord64(block + p);
            const std::uint64_t there = coding::loadWord64(block + q);
            len = here != there ? coding::firstDifferingByte(here, there)
                                : 8 + agreement(block, q + 8, p + 8, length);
        }
        if (len < kMinMatch) {
            ++p;
            return {0, 0};
        }
        if (p + len + kSlotAhead <= length) {
            for (std::uint32_t ahead = 0; ahead < kSlotAhead; ++ahead) {
                predictor.prefetch(block, p + len + ahead);
            }
        }
        const MatchRecord record{p | std::uint32_t{block[q + len]} << 24,
                                 len | (lengthTable == kLengthContextOrder2 ? kOrder2Bit : 0)};
        p += len;
        return record;
    }
};

void parseBlock(Pipeline& pipe) {
    Codec& codec = *pipe.codec;
    const std::uint32_t length = pipe.length;
    startBlock(codec);
    Parse parse{codec.predictor, codec.block, length,
                length < kFirstPredicted ? length : kFirstPredicted};
    std::uint32_t index = 0;
    do {
        Chunk& chunk = pipe.chunks[index];
        {
            const system::Locked held(pipe.mutex);
            while (chunk.full) {
                system::wait(pipe.emptied, pipe.mutex);
            }
        }
        MatchRecord* const records = pipe.records + std::size_t{index} * kChunkRecords;
        std::uint32_t count = 0;
        const std::uint32_t stretchEnd =
            length - parse.p > kChunkStretch ? parse.p + kChunkStretch : length;
        while (count < kChunkRecords && parse.p < stretchEnd) {
            const MatchRecord record = parse.p + kReadAhead < length ? parse.template step<false>()
                                                                     : parse.template step<true>();
            if (record.length != 0) {
                records[count++] = record;
            }
        }
        markFull(pipe, chunk, count, parse.p);
        index = (index + 1) % kChunkCount;
    } while (parse.p < length);
    endBlock(codec, length);
}

// The parse works on the calling thread's codec, not the worker's.
void parseJob(Codec& /*worker*/, PoolSlot& /*slot*/, const void* data) noexcept {
    parseBlock(*static_cast<const PipelineLink*>(data)->pipeline);
}

// The coding of a block from the parse's records, with the symbols, in the
// same order, of encodeBlockWith (lzp_codec.cpp).
template <class Forms>
struct CodeFromRecords {
    SymbolCoder& coder;
    coding::RangeEncoder state;
    const std::uint8_t* block;
    std::uint32_t p;
    std::uint32_t excluded = kNoExclusion;

    VEMO_ALWAYS_INLINE void literalsTo(std::uint32_t end) {
        for (; p < end; ++p) {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            const std::uint32_t before = block[p - 1];
            if (excluded == kNoExclusion) {
                coder.encodeWith<Forms>(state, before, block[p]);
            } else {
                coder.encodeExcludingWith<Forms>(state, before, block[p], excluded);
                excluded = kNoExclusion;
            }
        }
    }

    VEMO_ALWAYS_INLINE void match(MatchRecord record) {
        literalsTo(record.position & 0xFFFFFFu);
        const std::uint32_t len = record.length & ~kOrder2Bit;
        coder.encodeWith<Forms>(state, kFlagContext, kFlagMatch);
        encodeMatchLength<Forms>(
            coder, state,
            (record.length & kOrder2Bit) != 0 ? kLengthContextOrder2 : kLengthContextOrder4, len);
        excluded = record.position >> 24;
        p += len;
    }
};

struct CodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, Pipeline* shared) {
        Pipeline& pipe = *shared;
        SymbolCoder& coder = codec.coder;
        const std::uint8_t* block = codec.block;
        const std::uint32_t length = pipe.length;
        std::uint32_t p = 0;
        for (; p < kFirstPredicted && p < length; ++p) {
            coder.encode<Forms>(kFlagContext, kFlagLiteral);
            coder.encode<Forms>(0, block[p]);
        }
        CodeFromRecords<Forms> code{coder, coder.encoder, block, p};
        std::uint32_t index = 0;
        for (;;) {
            Chunk& chunk = pipe.chunks[index];
            {
                const system::Locked held(pipe.mutex);
                while (!chunk.full) {
                    system::wait(pipe.filled, pipe.mutex);
                }
            }
            const MatchRecord* records = pipe.records + std::size_t{index} * kChunkRecords;
            for (std::uint32_t i = 0; i < chunk.count; ++i) {
                code.match(records[i]);
            }
            code.literalsTo(chunk.end);
            {
                const system::Locked held(pipe.mutex);
                chunk.full = false;
                system::signal(pipe.emptied);
            }
            if (code.p >= length) {
                break;
            }
            index = (index + 1) % kChunkCount;
        }
        coder.encoder = code.state;
    }
};

// Codes the block in codec.block while a worker parses it; returns once the
// worker is done with the block, which may then be refilled.
void encodePipelined(Codec& codec, WorkerPool& pool, Pipeline& pipe, std::uint32_t length) {
    if (length < kPipelineFloor) {
        encodeWholeBlock(codec, length);
        return;
    }
    PoolSlot* slot = nextFree(pool);
    assert(slot != nullptr);
    pipe.length = length;
    for (Chunk& chunk : pipe.chunks) {
        chunk = Chunk{};
    }
    submit(pool, *slot);
    inForms<CodeBlock>(codec, &pipe);  // inForms copies its arguments
    release(pool, *waitOldest(pool));
}

struct Shared {
    WorkerPool* pool;
    Pipeline* pipeline;
};

bool makeSync(Pipeline& pipe) {
    if (!system::initMutex(pipe.mutex)) {
        return false;
    }
    if (system::initCondition(pipe.filled)) {
        if (system::initCondition(pipe.emptied)) {
            return true;
        }
        system::destroyCondition(pipe.filled);
    }
    system::destroyMutex(pipe.mutex);
    return false;
}

}  // namespace

vemo_result compressPipelined(Codec& codec, WorkerPool& pool, void* ring) {
    Pipeline pipe;
    if (!makeSync(pipe)) {
        return compress(codec);
    }
    pipe.codec = &codec;
    pipe.records = static_cast<MatchRecord*>(ring);
    const PipelineLink link{&pipe};
    beginJobs(pool, parseJob, &link, false);
    Shared shared{&pool, &pipe};
    const vemo_result result = compressWith(
        codec,
        [](Codec& blockCodec, std::uint32_t length, void* data) {
            const Shared& both = *static_cast<Shared*>(data);
            encodePipelined(blockCodec, *both.pool, *both.pipeline, length);
        },
        &shared);
    system::destroyCondition(pipe.emptied);
    system::destroyCondition(pipe.filled);
    system::destroyMutex(pipe.mutex);
    return result;
}

}  // namespace vemo::lzp

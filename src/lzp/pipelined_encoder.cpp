// The parse writes a record for every match, {position, length, length
// table, excluded byte}, into a ring of chunks; a position without a record
// is a literal. The coder walks the block from record to record, coding the
// literals between from the block itself, which both threads only read while
// the block is coded. A chunk is handed over under the mutex once full, or
// once its records cover kChunkStretch positions, so that a block with few
// matches still reaches the coder in pieces; the lock is taken twice a
// chunk on each side, a few thousand positions apart. The ring is the
// context's, one for any number of workers: only one block is parsed at a
// time. A push call may return while the parse goes on; the parse then
// waits for room in the ring, and a context used for anything else first
// stops it (abandonParse).
//
// A frame's worker coding a block alone hands the rest of its parse to an
// idle worker the same way (handParse), through a ring of its own: the
// parse goes on from where the walk stood, with the predictor as the walk
// left it, so the records are those the walk would have found.
#include "lzp/pipelined_encoder.h"

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <new>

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

// The ring: 1 MiB of records in 32 chunks.
constexpr std::size_t kRingBytes = std::size_t{1} << 20;
constexpr std::uint32_t kChunkCount = 32;
constexpr std::uint32_t kChunkRecords =
    static_cast<std::uint32_t>(kRingBytes / kChunkCount / sizeof(MatchRecord));
// Positions at most in one chunk (a match may end past them).
constexpr std::uint32_t kChunkStretch = std::uint32_t{1} << 16;

// A block shorter than this is coded on the calling thread alone: handing
// it to a worker and back would cost about as much as the parse saves.
constexpr std::uint32_t kPipelineFloor = std::uint32_t{1} << 14;

// A parse started while its block is gathered (gatheredForParse) parses on
// only once the gathering is this many bytes ahead of it: a parse that
// followed the reads more closely would be woken at every one of them.
constexpr std::uint32_t kGrowingStep = std::uint32_t{1} << 18;

struct Chunk {
    std::uint32_t count = 0;
    // Every position below `end` is parsed: the chunk's matches, and
    // literals between and after them.
    std::uint32_t end = 0;
    bool full = false;
};

}  // namespace

struct ParseRing {
    Codec* codec = nullptr;
    std::uint32_t length = 0;  // of the block being parsed, once `growing` is clear
    // Set while the block is still being gathered: only its first
    // `gathered` bytes may be read. Both under the mutex.
    bool growing = false;
    std::uint32_t gathered = 0;
    // Where the parse begins: 0 for a whole block, which it starts, else
    // the position a walk handed over at.
    std::uint32_t start = 0;
    // A handed-over parse is under way, or its worker has not yet let go of
    // the codec: set by handParse, cleared under the mutex by the helper.
    bool parsing = false;
    // Set by the calling thread, under the mutex: the parse ends at its
    // next chunk without going on.
    bool stopping = false;
    system::Mutex mutex;
    system::Condition filled;
    system::Condition emptied;
    Chunk chunks[kChunkCount];
    MatchRecord records[kChunkCount * kChunkRecords];
};

namespace {

void markFull(ParseRing& ring, Chunk& chunk, std::uint32_t count, std::uint32_t end) {
    const system::Locked held(ring.mutex);
    chunk.count = count;
    chunk.end = end;
    chunk.full = true;
    system::signal(ring.filled);
}

// The parse of the whole block, the predictor's lookups and updates in the
// order the single-thread walk makes them (parseAt), with its reads ahead;
// only the coding is left out.
struct Parse {
    MatchPredictor& predictor;
    const std::uint8_t* block;
    // The bytes that may be read: the block's length once `whole`, else
    // those gathered so far.
    std::uint32_t length;
    std::uint32_t p;
    bool whole = true;

    // Returns the record for a match at p, which it passes; 0 and p + 1 for
    // a literal (no record has a length below kMinMatch).
    template <bool kNearEnd>
    VEMO_ALWAYS_INLINE MatchRecord step() {
        const Found found = parseAt<kNearEnd>(predictor, block, length, p);
        const std::uint32_t len = found.length;
        if (len < kMinMatch) {
            ++p;
            return {0, 0};
        }
        const MatchRecord record{
            p | std::uint32_t{block[found.q + len]} << 24,
            len | (found.lengthTable == kLengthContextOrder2 ? kOrder2Bit : 0)};
        p += len;
        return record;
    }

    // step<false>() while the block is still gathered (!whole), at a p at
    // least kReadAhead before the bytes gathered: a match that reaches
    // them may go on past them, so it waits for more, or for the block's
    // end, and compares on. The records are those of the whole block.
    VEMO_ALWAYS_INLINE MatchRecord stepGrowing(ParseRing& ring) {
        const Found found = parseAt<false>(predictor, block, length, p);
        std::uint32_t len = found.length;
        if (len < kMinMatch) {
            ++p;
            return {0, 0};
        }
        while (p + len == length && !whole)
            [[unlikely]] {
                if (!awaitMore(ring)) {
                    break;  // stopped: no one reads the record
                }
                len += agreement(block, found.q + len, p + len, length);
            }
        const MatchRecord record{
            p | std::uint32_t{block[found.q + len]} << 24,
            len | (found.lengthTable == kLengthContextOrder2 ? kOrder2Bit : 0)};
        p += len;
        return record;
    }

    // Waits until more of the block is gathered, or all of it; false once
    // the parse is to stop.
    bool awaitMore(ParseRing& ring) {
        const system::Locked held(ring.mutex);
        while (ring.growing && ring.gathered == length && !ring.stopping) {
            system::wait(ring.emptied, ring.mutex);
        }
        take(ring);
        return !ring.stopping;
    }

    // The bytes that may be read now, with the mutex held.
    void take(const ParseRing& ring) {
        whole = !ring.growing;
        length = whole ? ring.length : ring.gathered;
    }
};

// A parse stopped part way leaves the predictor as it stands, not empty,
// so the next block resets it.
void parseBlock(ParseRing& ring) {
    Codec& codec = *ring.codec;
    Parse parse{codec.predictor, codec.block, 0, ring.start};
    if (parse.p == 0) {
        startBlock(codec);  // while a growing block is gathered
    }
    std::uint32_t index = 0;
    do {
        Chunk& chunk = ring.chunks[index];
        {
            const system::Locked held(ring.mutex);
            for (;;) {
                if (ring.stopping) {
                    return;
                }
                parse.take(ring);
                if (!chunk.full &&
                    (parse.whole || parse.length - parse.p >= kReadAhead + kGrowingStep)) {
                    break;
                }
                system::wait(ring.emptied, ring.mutex);
            }
        }
        const std::uint32_t length = parse.length;
        if (parse.p == 0) {
            parse.p = length < kFirstPredicted ? length : kFirstPredicted;
        }
        MatchRecord* const records = ring.records + std::size_t{index} * kChunkRecords;
        std::uint32_t count = 0;
        if (!parse.whole) {
            // Every read stays kReadAhead before the bytes gathered, but
            // for a match's, which stepGrowing extends.
            const std::uint32_t growingEnd = length - kReadAhead;
            const std::uint32_t stretchEnd =
                growingEnd - parse.p > kChunkStretch ? parse.p + kChunkStretch : growingEnd;
            while (count < kChunkRecords && parse.p < stretchEnd && !parse.whole) {
                const MatchRecord record = parse.stepGrowing(ring);
                if (record.length != 0) {
                    records[count++] = record;
                }
            }
            markFull(ring, chunk, count, parse.p);
            index = (index + 1) % kChunkCount;
            continue;
        }
        const std::uint32_t fastEnd = length > kReadAhead ? length - kReadAhead : 0;
        const std::uint32_t stretchEnd =
            length - parse.p > kChunkStretch ? parse.p + kChunkStretch : length;
        // Every read is checked only within kReadAhead of the block's end.
        const std::uint32_t uncheckedEnd = stretchEnd < fastEnd ? stretchEnd : fastEnd;
        while (count < kChunkRecords && parse.p < uncheckedEnd) {
            const MatchRecord record = parse.template step<false>();
            if (record.length != 0) {
                records[count++] = record;
            }
        }
        while (count < kChunkRecords && parse.p < stretchEnd) {
            const MatchRecord record =
                parse.p < fastEnd ? parse.template step<false>() : parse.template step<true>();
            if (record.length != 0) {
                records[count++] = record;
            }
        }
        markFull(ring, chunk, count, parse.p);
        index = (index + 1) % kChunkCount;
    } while (!parse.whole || parse.p < parse.length);
    endBlock(codec, parse.length);
}

// The parse works on the calling thread's codec, not the worker's.
void parseJob(Codec& /*worker*/, PoolSlot& /*slot*/, const void* data) noexcept {
    parseBlock(*static_cast<ParseRing*>(const_cast<void*>(data)));
}

// A handed-over parse, run by the worker that took it.
void helpParse(void* data) noexcept {
    ParseRing& ring = *static_cast<ParseRing*>(data);
    parseBlock(ring);
    const system::Locked held(ring.mutex);
    ring.parsing = false;
    system::signal(ring.filled);
}

// Waits until the parse has filled `chunk`.
void awaitFull(ParseRing& ring, const Chunk& chunk) {
    const system::Locked held(ring.mutex);
    while (!chunk.full) {
        system::wait(ring.filled, ring.mutex);
    }
}

void giveBack(ParseRing& ring, Chunk& chunk) {
    const system::Locked held(ring.mutex);
    chunk.full = false;
    system::signal(ring.emptied);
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
        // Only the literal right after a match excludes a byte.
        if (excluded != kNoExclusion && p < end) {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            coder.encodeExcludingWith<Forms>(state, block[p - 1], block[p], excluded);
            excluded = kNoExclusion;
            ++p;
        }
        for (; p < end; ++p) {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            coder.encodeWith<Forms>(state, block[p - 1], block[p]);
        }
    }

    // The match's flag and, unless kBounded finds more than kEscapesAtOnce
    // escapes in it, its length symbols; returns whether they are coded.
    template <bool kBounded = false>
    VEMO_ALWAYS_INLINE bool match(MatchRecord record, PushEncoder* pending = nullptr) {
        literalsTo(record.position & 0xFFFFFFu);
        const std::uint32_t len = record.length & ~kOrder2Bit;
        const std::uint32_t table =
            (record.length & kOrder2Bit) != 0 ? kLengthContextOrder2 : kLengthContextOrder4;
        coder.encodeWith<Forms>(state, kFlagContext, kFlagMatch);
        excluded = record.position >> 24;
        p += len;
        if (kBounded && len - kMinMatch >= kLengthEscape * kEscapesAtOnce) [[unlikely]] {
            pending->pendingRest = len - kMinMatch;
            pending->pendingTable = table;
            return false;
        }
        encodeMatchLength<Forms>(coder, state, table, len);
        return true;
    }
};

// Codes the parse's records chunk by chunk from the ring's first chunk on,
// to the block's end, or until `writer` has drained more than `stopPast`
// bytes: then returns true, and the parse is to be stopped.
template <class Forms>
VEMO_ALWAYS_INLINE bool codeChunks(CodeFromRecords<Forms>& code, ParseRing& ring,
                                   const coding::ByteWriter& writer, std::uint64_t stopPast) {
    std::uint32_t index = 0;
    for (;;) {
        Chunk& chunk = ring.chunks[index];
        awaitFull(ring, chunk);
        const MatchRecord* records = ring.records + std::size_t{index} * kChunkRecords;
        for (std::uint32_t i = 0; i < chunk.count; ++i) {
            code.match(records[i]);
        }
        code.literalsTo(chunk.end);
        giveBack(ring, chunk);
        if (code.p >= ring.length) {
            return false;
        }
        if (writer.delivered > stopPast) [[unlikely]] {
            return true;
        }
        index = (index + 1) % kChunkCount;
    }
}

struct CodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, ParseRing* shared) {
        ParseRing& ring = *shared;
        SymbolCoder& coder = codec.coder;
        const std::uint8_t* block = codec.block;
        const std::uint32_t length = ring.length;
        std::uint32_t p = 0;
        for (; p < kFirstPredicted && p < length; ++p) {
            coder.encode<Forms>(kFlagContext, kFlagLiteral);
            coder.encode<Forms>(0, block[p]);
        }
        CodeFromRecords<Forms> code{coder, coder.encoder, block, p};
        codeChunks(code, ring, codec.writer, UINT64_MAX);
        coder.encoder = code.state;
    }
};

// The coding of the rest of a block from position p on, whose parse a
// worker took over (handParse), up to the stop of encodeBlockWith: once
// the writer has drained more than `stopPast` bytes, the parse is stopped.
// Returns once the worker has let go of the codec.
struct CodeHandedOver {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, ParseRing* shared, std::uint32_t excluded,
                                       std::uint64_t stopPast) {
        ParseRing& ring = *shared;
        CodeFromRecords<Forms> code{codec.coder, codec.coder.encoder, codec.block, ring.start,
                                    excluded};
        const bool stopped = codeChunks(code, ring, codec.writer, stopPast);
        codec.coder.encoder = code.state;
        const system::Locked held(ring.mutex);
        if (stopped) {
            ring.stopping = true;
            system::broadcast(ring.emptied);
        }
        while (ring.parsing) {
            system::wait(ring.filled, ring.mutex);
        }
    }
};

// Sets the ring up for a parse of the `length` bytes in codec.block from
// `start` on (0: the whole block).
void prepareRing(Codec& codec, ParseRing& ring, std::uint32_t length, std::uint32_t start) {
    ring.codec = &codec;
    ring.length = length;
    ring.start = start;
    ring.stopping = false;
    ring.growing = false;
    for (Chunk& chunk : ring.chunks) {
        chunk = Chunk{};
    }
}

// Sets the ring up for a parse of the `length` bytes in codec.block and
// hands it to a worker; with `growing`, of a block whose first `length`
// bytes are gathered so far.
void submitParse(Codec& codec, WorkerPool& pool, ParseRing& ring, std::uint32_t length,
                 bool growing = false) {
    PoolSlot* slot = nextFree(pool);
    assert(slot != nullptr);
    prepareRing(codec, ring, growing ? 0 : length, 0);
    ring.growing = growing;
    ring.gathered = length;
    beginJobs(pool, parseJob, &ring, false);
    submit(pool, *slot);
}

// Codes the block in codec.block while a worker parses it; returns once the
// worker is done with the block, which may then be refilled.
void encodePipelined(Codec& codec, WorkerPool& pool, ParseRing& ring, std::uint32_t length) {
    if (length < kPipelineFloor) {
        encodeWholeBlock(codec, length);
        return;
    }
    submitParse(codec, pool, ring, length);
    inForms<CodeBlock>(codec, &ring);  // inForms copies its arguments
    release(pool, *waitOldest(pool));
}

struct Shared {
    WorkerPool* pool;
    ParseRing* ring;
};

// The index of the first of records[from, count) that begins at or past
// `stop`, or `count`: the records are in the order of their positions. One
// search a stretch instead of a comparison a record, which cost the coder
// more than a percent of its instructions.
std::uint32_t recordsBefore(const MatchRecord* records, std::uint32_t from, std::uint32_t count,
                            std::uint32_t stop) {
    while (from < count) {
        const std::uint32_t middle = from + (count - from) / 2;
        if ((records[middle].position & 0xFFFFFFu) < stop) {
            from = middle + 1;
        } else {
            count = middle;
        }
    }
    return from;
}

// Codes from the records up to kPushStretch positions on, the bound of
// EncodeChunk's walk: the literals before that point and every match that
// begins before it.
struct CodeParsed {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, ParseRing* shared, PushEncoder* encoder) {
        ParseRing& ring = *shared;
        const std::uint32_t length = encoder->filled;
        CodeFromRecords<Forms> code{codec.coder, codec.coder.encoder, codec.block, encoder->p,
                                    encoder->excluded};
        const std::uint32_t stop = length - code.p > kPushStretch ? code.p + kPushStretch : length;
        std::uint32_t index = encoder->chunk;
        std::uint32_t i = encoder->record;
        bool held = encoder->held;
        while (code.p < stop) {
            Chunk& chunk = ring.chunks[index];
            if (!held) {
                awaitFull(ring, chunk);
                held = true;
            }
            const MatchRecord* records = ring.records + std::size_t{index} * kChunkRecords;
            const std::uint32_t count = chunk.count;
            const std::uint32_t before =
                chunk.end <= stop ? count : recordsBefore(records, i, count, stop);
            bool whole = true;
            while (i < before && whole) {
                whole = code.template match<true>(records[i++], encoder);
            }
            if (!whole) {
                break;  // the length symbols are the caller's
            }
            if (i < count || chunk.end > stop) {
                code.literalsTo(stop);
                break;
            }
            code.literalsTo(chunk.end);
            giveBack(ring, chunk);
            held = false;
            i = 0;
            index = (index + 1) % kChunkCount;
        }
        codec.coder.encoder = code.state;
        encoder->p = code.p;
        encoder->excluded = code.excluded;
        encoder->chunk = index;
        encoder->record = i;
        encoder->held = held;
    }
};

bool makeSync(ParseRing& ring) {
    if (!system::initMutex(ring.mutex)) {
        return false;
    }
    if (system::initCondition(ring.filled)) {
        if (system::initCondition(ring.emptied)) {
            return true;
        }
        system::destroyCondition(ring.filled);
    }
    system::destroyMutex(ring.mutex);
    return false;
}

}  // namespace

ParseRing* createRing() noexcept {
    void* memory = std::malloc(sizeof(ParseRing));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* ring = new (memory) ParseRing;
    if (!makeSync(*ring)) {
        ring->~ParseRing();
        std::free(memory);
        return nullptr;
    }
    return ring;
}

void destroyRing(ParseRing* ring) noexcept {
    if (ring != nullptr) {
        system::destroyCondition(ring->emptied);
        system::destroyCondition(ring->filled);
        system::destroyMutex(ring->mutex);
        ring->~ParseRing();
        std::free(ring);
    }
}

std::size_t ringMemory() noexcept { return sizeof(ParseRing); }

vemo_result compressPipelined(Codec& codec, WorkerPool& pool, ParseRing& ring) {
    Shared shared{&pool, &ring};
    return compressWith(
        codec,
        [](Codec& blockCodec, std::uint32_t length, void* data) {
            const Shared& both = *static_cast<Shared*>(data);
            encodePipelined(blockCodec, *both.pool, *both.ring, length);
        },
        &shared);
}

bool startParse(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder) {
    if (encoder.parsed) {
        // Started while the block was gathered: its length is known now.
        const system::Locked held(ring.mutex);
        ring.length = encoder.filled;
        ring.growing = false;
        system::signal(ring.emptied);
        return true;
    }
    if (encoder.filled < kPipelineFloor) {
        return false;
    }
    submitParse(codec, pool, ring, encoder.filled);
    encoder.parsed = true;
    encoder.held = false;
    encoder.chunk = 0;
    encoder.record = 0;
    return true;
}

void gatheredForParse(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder) {
    if (encoder.parsed) {
        if (encoder.filled - ring.gathered >= kGrowingStep / 4) {
            const system::Locked held(ring.mutex);
            ring.gathered = encoder.filled;
            system::signal(ring.emptied);
        }
        return;
    }
    if (encoder.filled >= kPipelineFloor) {
        submitParse(codec, pool, ring, encoder.filled, true);
        encoder.parsed = true;
        encoder.held = false;
        encoder.chunk = 0;
        encoder.record = 0;
    }
}

void codeParsed(Codec& codec, WorkerPool& pool, ParseRing& ring, PushEncoder& encoder) {
    inForms<CodeParsed>(codec, &ring, &encoder);
    if (encoder.p == encoder.filled) {
        // The parse has marked its last chunk; it may still be ending the
        // block (endBlock).
        release(pool, *waitOldest(pool));
        encoder.held = false;
    }
}

bool handParse(Codec& codec, std::uint32_t p, std::uint32_t length) noexcept {
    ParseRing& ring = *codec.helpers.ring;
    prepareRing(codec, ring, length, p);
    ring.parsing = true;  // read by no one unless the task is taken
    if (askForHelp(*codec.helpers.pool, {helpParse, &ring})) {
        return true;
    }
    ring.parsing = false;
    return false;
}

void codeHandedOver(Codec& codec, std::uint32_t excluded, std::uint64_t stopPast) {
    inForms<CodeHandedOver>(codec, codec.helpers.ring, excluded, stopPast);
}

void abandonParse(WorkerPool& pool, ParseRing& ring, PushEncoder& encoder) noexcept {
    if (!encoder.parsed) {
        return;
    }
    if (inFlight(pool)) {
        {
            const system::Locked held(ring.mutex);
            ring.stopping = true;
            system::broadcast(ring.emptied);
        }
        drain(pool);
        ring.stopping = false;
    }
    encoder.parsed = false;
}

}  // namespace vemo::lzp

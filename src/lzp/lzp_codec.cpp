#include "lzp/lzp_codec.h"

#include <cassert>
#include <cstring>

#include "coding/forms.h"
#include "coding/machine.h"
#include "lzp/block_walk.h"

namespace vemo::lzp {
namespace {

vemo_result writerResult(const coding::ByteWriter& writer) {
    if (writer.failed) {
        return VEMO_WRITE_ERROR;
    }
    return writer.overflow ? VEMO_OUTPUT_FULL : VEMO_OK;
}

// Positions coded between two looks at the output of an encoding that
// stops early (compressBlock): a look costs nothing at this spacing.
constexpr std::uint32_t kStopStretch = std::uint32_t{1} << 16;

// A block's coding stops looking for a worker to take over its parse once
// fewer positions than this are left: a hand-over costs a thread's wake-up.
constexpr std::uint32_t kHandOverFloor = std::uint32_t{1} << 18;

// Where a block coded alone handed its parse over (handParse): the coding
// goes on from position p, with the exclusion the walk had there; p is 0
// for a block coded to its end.
struct HandedOver {
    std::uint32_t p;
    std::uint32_t excluded;
};

// Inlined into the block coders' entry points (EncodeBlock below), so that
// each is compiled for the target of its forms. Once the writer has drained
// more than `stopPast` bytes, the rest of the block is not coded. With
// `mayHandOver`, a look at the output also asks for a worker to take over
// the parse from there.
template <class Forms>
VEMO_ALWAYS_INLINE HandedOver encodeBlockWith(Codec& codec, std::uint32_t length,
                                              std::uint64_t stopPast, bool mayHandOver) {
    SymbolCoder& coder = codec.coder;
    const std::uint8_t* block = codec.block;
    startBlock(codec);
    std::uint32_t p = 0;
    for (; p < kFirstPredicted && p < length; ++p) {
        coder.encode<Forms>(kFlagContext, kFlagLiteral);
        coder.encode<Forms>(0, block[p]);
    }
    EncoderWalk<Forms> walk{coder, coder.encoder, codec.predictor, block, length, p, kNoExclusion};
    // The output is looked at once a stretch: the writer counts only what
    // it has drained, so the stop comes within a buffer's worth of bytes.
    while (walk.p + kReadAhead < length) {
        const std::uint32_t stretchEnd = length - kReadAhead - walk.p > kStopStretch
                                             ? walk.p + kStopStretch
                                             : length - kReadAhead;
        while (walk.p < stretchEnd) {
            walk.template step<false>();
        }
        if (codec.writer.delivered > stopPast) [[unlikely]] {
            coder.encoder = walk.state;
            endBlock(codec, length);
            return {0, kNoExclusion};
        }
        if (mayHandOver && length - walk.p > kHandOverFloor &&
            codec.helpers.handParse(codec, walk.p, length)) [[unlikely]] {
            coder.encoder = walk.state;
            return {walk.p, walk.excluded};
        }
    }
    while (walk.p < length) {
        walk.template step<true>();
    }
    coder.encoder = walk.state;
    endBlock(codec, length);
    return {0, kNoExclusion};
}

// What the decoding of a block gave: its first `length` bytes rest on the
// input. `complete`: the block was decoded to its end, its end mark or
// kBlockSize bytes, so that every table it used is named by a byte below
// `length`. A block stops short of its end where the input ran out, at a
// match past the block's end, or at the call's limit; the call ends there.
struct DecodedBlock {
    std::uint32_t length;
    bool complete;
    std::uint32_t written;  // of those bytes, the first already delivered
};

// With a sink, a block's bytes are delivered in steps of this many while
// it is decoded, not all once it ends: the sink's work on them (in the
// programs, a second thread's writes into the page cache) then overlaps
// the decoding of the rest, even for an input of one block.
constexpr std::uint32_t kWriteAheadStep = std::uint32_t{1} << 20;

// The decoder's walk over one block, each token one step: a literal, or a
// match's length and copy. As the encoder's, its state is local, the range
// decoder's included (symbol_coder.h).
//
// The order-4 slot of each coded position is asked for before its flag is
// decoded, and read only if the flag announces a match: a literal needs no
// prediction, and a load of a slot that misses the caches would hold up
// everything after it. The predictor's tables end up the same as with a
// lookup at every position (record).
template <class Forms>
struct DecoderWalk {
    Codec& codec;
    SymbolCoder& coder;
    coding::RangeDecoder state;
    MatchPredictor& predictor;
    std::uint8_t* block;
    // The block ends on kFlagEnd or once it holds `limit` bytes (at most
    // kBlockSize): below kBlockSize, a length of `limit` says only that the
    // block holds at least that many bytes, the rest of it left undecoded.
    std::uint32_t limit;
    // The length symbols of a match are decoded only as far as they can
    // matter. A match that reaches a limit below kBlockSize stops the call
    // (the output cannot hold it), so escapes that reach the limit are
    // enough; at kBlockSize, one whose escapes pass the room left in the
    // block is damage, told as soon as they pass it.
    std::uint32_t lengthBound;
    std::uint32_t p = 0;
    // Where the token being decoded began. Once a decode was refused
    // (cutShort: the input ran out) every later one is too, and the token
    // under way rests on invented input: the block's bytes end here.
    std::uint32_t tokenStart = 0;
    // context4 of position p and its hash, kept in registers: read back from
    // the block right after a byte store, the context would wait for the
    // store to complete.
    std::uint32_t context = 0;
    std::uint32_t hash = 0;
    std::uint32_t excluded = kNoExclusion;
    // Delivering ahead (writesAhead): the block's bytes below `written` are
    // delivered. The walk looks up from its tokens only at `pause`, the
    // limit or the next step's end, whichever comes first.
    bool writesAhead = false;
    std::uint32_t written = 0;
    std::uint32_t pause = 0;

    // Decodes the block, whose flag for position 0, not kFlagEnd, the
    // caller has decoded.
    VEMO_ALWAYS_INLINE DecodedBlock run() {
        startBlock(codec);
        if (!decodeHead()) {
            return finish(true);
        }
        // Only a limit of a few bytes stops here.
        if (p >= limit) [[unlikely]] {
            return finish(false);
        }
        context = contextBefore(block, p);
        pause = nextPause();
        std::uint32_t flag = predictedFlag();
        bool whole = true;
        while (flag != kFlagEnd) {
            if (flag == kFlagMatch) {
                if (!decodeMatch()) [[unlikely]] {
                    return damaged();
                }
            } else {
                decodeLiteral();
            }
            if (p >= pause) [[unlikely]] {
                if (p >= limit) {
                    whole = p == kBlockSize;
                    break;
                }
                if (!writeAhead()) {
                    whole = false;  // the sink takes nothing more
                    break;
                }
            }
            flag = predictedFlag();
        }
        return finish(whole);
    }

    std::uint32_t nextPause() const {
        return writesAhead && limit - p > kWriteAheadStep ? p + kWriteAheadStep : limit;
    }

    // Delivers the bytes decoded since the last delivery, as far as they
    // rest on the input; false when the sink failed.
    bool writeAhead() {
        const std::uint32_t end = restingEnd();
        codec.writer.writeBlock(block + written, end - written);
        written = end;
        pause = nextPause();
        return !codec.writer.failed;
    }

    // How far the block's bytes rest on the input: to p, or once a decode
    // was refused, to the start of the token under way.
    std::uint32_t restingEnd() const { return coder.cutShort ? tokenStart : p; }

    // Positions 0-3: any flag but kFlagEnd announces a literal in table 0.
    // False when the block ends among them.
    VEMO_ALWAYS_INLINE bool decodeHead() {
        for (;;) {
            block[p] = static_cast<std::uint8_t>(coder.decodeWith<Forms>(state, 0));
            ++p;
            if (p == kFirstPredicted) {
                return true;
            }
            tokenStart = restingEnd();
            if (coder.decodeWith<Forms>(state, kFlagContext) == kFlagEnd) {
                return false;
            }
        }
    }

    // The flag of the coded position p, its order-4 slot asked for first.
    VEMO_ALWAYS_INLINE std::uint32_t predictedFlag() {
        tokenStart = restingEnd();
        hash = order4Hash(context);
        predictor.prefetchSlot(hash);
        return coder.decodeWith<Forms>(state, kFlagContext);
    }

    // The match announced at p: its length, then the copy. False, with
    // nothing copied, when the length passes the room left in the block.
    VEMO_ALWAYS_INLINE bool decodeMatch() {
        std::uint32_t lengthContext;
        std::uint32_t predicted = predictor.lookupAndUpdate(block, p, context, hash, lengthContext);
        std::uint32_t length =
            decodeMatchLength<Forms>(coder, state, lengthContext, lengthBound - p);
        if (length > limit - p) [[unlikely]] {
            if (length > kBlockSize - p) {
                return false;
            }
            length = limit - p;  // the rest of the length is dropped
        }
        // Apart: the source lies wholly before the copy, and the next context is
        // read from its end, whose bytes are loaded already, not from bytes just stored.
        const std::uint32_t end = predicted + length;
        const bool apart = p - predicted >= length && end >= 4;
        if (apart) {
            context = contextBefore(block, end);
        }
        predicted = copyMatch(block, predicted, p, length);
        p += length;
        // predicted < p still, so the continuation byte is a decoded one.
        excluded = block[predicted];
        if (!apart) {
            context = contextBefore(block, p);
        }
        // The same bytes, after a match of 2 or 3 too: a predicted position shares
        // the two bytes before it with the coded one (a length cut to 1 fills the block).
        assert(!apart || length < kMinMatch || context == contextBefore(block, p));
        return true;
    }

    // The literal at p, recorded at its context, in the table of the byte
    // before; after a match, the continuation byte is excluded.
    VEMO_ALWAYS_INLINE void decodeLiteral() {
        predictor.record(context, hash, p);
        const std::uint32_t before = context >> 24;  // block[p - 1]
        const std::uint32_t literal =
            excluded == kNoExclusion ? coder.decodeWith<Forms>(state, before)
                                     : coder.decodeExcludingWith<Forms>(state, before, excluded);
        excluded = kNoExclusion;
        block[p] = static_cast<std::uint8_t>(literal);
        context = (context >> 8) | literal << 24;
        ++p;
    }

    // `whole`: the walk stopped at the block's end, not at the limit.
    DecodedBlock finish(bool whole) {
        endBlock(codec, p);
        return {restingEnd(), whole && !coder.cutShort, written};
    }

    // Every match ends within its block, so the stream is damaged. Stopped,
    // the decoder refuses the next symbol (the flag after this block), and
    // the stream ends as a cut one does. Position p was recorded by the
    // lookup.
    DecodedBlock damaged() {
        state.stopped = true;
        endBlock(codec, p + 1);
        return {p, false, written};
    }
};

// The block coders' two steps, each run with the forms that inForms
// chooses, which compiles it for their target (Forms::compiled).
struct EncodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static HandedOver run(Codec& codec, std::uint32_t length,
                                             std::uint64_t stopPast, bool mayHandOver) {
        return encodeBlockWith<Forms>(codec, length, stopPast, mayHandOver);
    }
};

// The walk on a local copy of the range decoder's state (symbol_coder.h),
// made inside the step, since a step compiled for another target is not
// inlined into its caller.
struct DecodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static DecodedBlock run(Codec& codec, std::uint32_t limit,
                                               bool writesAhead) {
        const std::uint32_t lengthBound = limit < kBlockSize ? limit - 1 : kBlockSize;
        DecoderWalk<Forms> walk{codec,       codec.coder, codec.coder.decoder, codec.predictor,
                                codec.block, limit,       lengthBound};
        walk.writesAhead = writesAhead;
        const DecodedBlock decoded = walk.run();
        codec.coder.decoder = walk.state;
        return decoded;
    }
};

void encodeBlock(Codec& codec, std::uint32_t length) {
    inForms<EncodeBlock>(codec, length, std::uint64_t{UINT64_MAX}, false);
}

// Decodes one block into codec.block, whose first flag, not kFlagEnd, is
// decoded already; with `writesAhead`, delivers its bytes to codec.writer
// as it goes (DecodedBlock::written).
DecodedBlock decodeBlock(Codec& codec, std::uint32_t limit, bool writesAhead = false) {
    return inForms<DecodeBlock>(codec, limit, writesAhead);
}

}  // namespace

bool avx2FormsRun() {
#ifdef VEMO_SIMD_X86
    return coding::x86::detectCpuFeatures().avx2Forms();
#else
    return false;
#endif
}

void encodeWholeBlock(Codec& codec, std::uint32_t length) { encodeBlock(codec, length); }

vemo_result compress(Codec& codec) {
    return compressWith(
        codec,
        [](Codec& blockCodec, std::uint32_t length, void*) { encodeBlock(blockCodec, length); },
        nullptr);
}

vemo_result compressWith(Codec& codec, BlockEncoder encode, void* data) {
    SymbolCoder& coder = codec.coder;
    coder.encoder.start(codec.writer);
    coder.init();
    std::uint32_t blocks = 0;
    std::uint32_t last = 0;
    for (;;) {
        const auto length =
            static_cast<std::uint32_t>(codec.reader.readBlock(codec.block, kBlockSize));
        if (length == 0) {
            break;
        }
        encode(codec, length, data);
        ++blocks;  // before any stop: endCall must know every table this call used
        last = length;
        if (codec.writer.failed) {
            break;  // the sink takes nothing more: reading on would be wasted
        }
    }
    endCall(codec, blocks, last);
    coder.encode(kFlagContext, kFlagEnd);
    coder.encoder.flush();
    codec.writer.flush();
    if (codec.reader.failed) {
        return VEMO_READ_ERROR;
    }
    return writerResult(codec.writer);
}

vemo_result decodeStream(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    // Every stream begins with 0x00, the encoder's first held byte, which no
    // carry can reach. The decoder never needs it, so a stream that begins
    // otherwise is not one of ours: refuse it before decoding anything.
    if (codec.reader.peek() > 0) {
        return VEMO_DAMAGED;
    }
    coder.decoder.start(codec.reader);
    coder.init();
    std::uint32_t flag = coder.decode(kFlagContext);
    std::uint32_t blocks = 0;
    DecodedBlock last{0, true, 0};
    // A sink takes the bytes as they come; a memory destination only whole
    // blocks that fit.
    const bool writesAhead = codec.writer.sink != nullptr;
    while (flag != kFlagEnd) {
        // A memory destination with room for less than a block stops the
        // block one byte past that room: the byte shows that the block does
        // not fit, and its bytes after that would be decoded for nothing
        // (a damaged stream can announce a whole block of matches in a few
        // bytes).
        const std::uint64_t room = codec.writer.room();
        const std::uint32_t limit =
            room < kBlockSize ? static_cast<std::uint32_t>(room) + 1 : kBlockSize;
        last = decodeBlock(codec, limit, writesAhead);
        ++blocks;
        // The room asked for again, not kept: where the block decoder is
        // inlined here, a value held across it costs its loop a register.
        if (last.length > codec.writer.room()) {
            return VEMO_OUTPUT_FULL;  // none of the block is stored
        }
        codec.writer.writeBlock(codec.block + last.written, last.length - last.written);
        if (codec.writer.failed) {
            return VEMO_WRITE_ERROR;  // nothing more can be delivered
        }
        flag = coder.decode(kFlagContext);
    }
    if (last.complete) {
        endCall(codec, blocks, last.length);
    }
    return coder.cutShort ? VEMO_DAMAGED : VEMO_OK;
}

vemo_result decodingResult(Codec& codec, vemo_result decoded) {
    if (codec.reader.failed) {
        return VEMO_READ_ERROR;
    }
    const vemo_result written = writerResult(codec.writer);
    return written != VEMO_OK ? written : decoded;
}

vemo_result decompress(Codec& codec) {
    vemo_result result = decodeStream(codec);
    // A well-formed stream is consumed exactly to its last byte.
    if (result == VEMO_OK && !codec.reader.atEnd()) {
        result = VEMO_DAMAGED;
    }
    codec.writer.flush();
    return decodingResult(codec, result);
}

void compressBlock(Codec& codec, std::uint32_t length, std::uint64_t stopPast) {
    SymbolCoder& coder = codec.coder;
    coder.encoder.start(codec.writer);
    coder.init();
    if (length != 0) {
        const HandedOver handed =
            inForms<EncodeBlock>(codec, length, stopPast, codec.helpers.handParse != nullptr);
        if (handed.p != 0) {
            codec.helpers.codeHandedOver(codec, handed.excluded, stopPast);
        }
    }
    endCall(codec, length != 0 ? 1 : 0, length);
    coder.encode(kFlagContext, kFlagEnd);
    coder.encoder.flush();
}

OneBlock decodeOneBlock(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    if (codec.reader.peek() != 0) {
        return {VEMO_DAMAGED, 0};
    }
    coder.decoder.start(codec.reader);
    coder.init();
    // The flush wrote low + 1, so a decoder that read every byte of the
    // stream ends with code - low = 1: the check that the coder's last bytes,
    // which no symbol depends on, are the ones the encoder wrote.
    if (coder.decode(kFlagContext) == kFlagEnd) {
        return {coder.cutShort || coder.decoder.offset != 1 ? VEMO_DAMAGED : VEMO_OK, 0};
    }
    const DecodedBlock block = decodeBlock(codec, kBlockSize);
    // After a full block the flag must be the end mark, not a second block;
    // after a shorter one the end mark was decoded already.
    const bool ended = coder.decode(kFlagContext) == kFlagEnd;
    if (!ended || !block.complete || coder.cutShort || coder.decoder.offset != 1) {
        return {VEMO_DAMAGED, block.length};
    }
    endCall(codec, 1, block.length);
    return {VEMO_OK, block.length};
}

}  // namespace vemo::lzp

#include "lzp/lzp_codec.h"

#include <cassert>
#include <cstring>

#include "coding/forms.h"
#include "coding/machine.h"

namespace vemo::lzp {
namespace {

using coding::SymbolCoder;

vemo_result writerResult(const coding::ByteWriter& writer) {
    if (writer.failed) {
        return VEMO_WRITE_ERROR;
    }
    return writer.overflow ? VEMO_OUTPUT_FULL : VEMO_OK;
}

using coding::loadWord64;

// Number of bytes from `position` that equal those from `predicted`, bounded
// by `length`; the source may overlap the bytes compared. Eight bytes at a
// time: the whole block is known to the encoder, so a word that reaches into
// the bytes being compared holds the same bytes a byte loop would read.
std::uint32_t agreement(const std::uint8_t* block, std::uint32_t predicted, std::uint32_t position,
                        std::uint32_t length) {
    std::uint32_t k = 0;
    while (position + k + 8 <= length) {
        const std::uint64_t a = loadWord64(block + predicted + k);
        const std::uint64_t b = loadWord64(block + position + k);
        if (a != b) {
            return k + coding::firstDifferingByte(a, b);
        }
        k += 8;
    }
    while (position + k < length && block[predicted + k] == block[position + k]) {
        ++k;
    }
    return k;
}

// Copies `length` bytes from `source` to `position` forward, with the result
// of a byte loop: a source d < 8 bytes back repeats its last d bytes, which
// is kept by copying from a distance that is a multiple of d and at least 8
// once that many bytes are written; a source 8 or more bytes back is copied
// a word at a time, each word reading only bytes already written. The last
// word may run up to seven bytes past the match; those bytes lie beyond every
// decoded byte and are written again before anything reads them. Returns the
// advanced source.
std::uint32_t copyMatch(std::uint8_t* block, std::uint32_t source, std::uint32_t position,
                        std::uint32_t length) {
    assert(source < position && position + length <= kBlockSize);
    const std::uint32_t distance = position - source;
    if (position + length + 7 > kBlockSize) {
        for (std::uint32_t i = 0; i < length; ++i) {
            block[position + i] = block[source + i];
        }
        return source + length;
    }
    std::uint32_t done = 0;
    std::uint32_t step = distance;
    if (distance < 8) {
        // Each byte written equals the one d back, hence the one k * d back,
        // as long as that one is not before the source: from position
        // + step - d on, the byte step back is a copy of it.
        step = distance * ((8 + distance - 1) / distance);
        const std::uint32_t head = step - distance < length ? step - distance : length;
        for (; done < head; ++done) {
            block[position + done] = block[source + done];
        }
    }
    for (; done < length; done += 8) {
        std::memcpy(block + position + done, block + position + done - step, 8);
    }
    return source + length;
}

// A block of at most this many bytes empties its own predictor slots when
// it ends, instead of leaving the next block to reset both tables: a small
// call then costs microseconds, not the 4.25 MiB of stores of a reset
// (measured: the two ways cost about the same for a block of 64 KiB).
constexpr std::uint32_t kForgetLimit = std::uint32_t{1} << 16;

// Empties the predictor for a new block, unless the last block has left it
// empty already.
void startBlock(Codec& codec) {
    if (!codec.predictorEmpty) {
        codec.predictor.reset();
    }
    codec.predictorEmpty = false;
}

// Called when a block ends, while codec.block still holds the bytes below
// `end` as they were coded and no position at or past `end` was recorded.
void endBlock(Codec& codec, std::uint32_t end) {
    if (end <= kForgetLimit) {
        codec.predictor.forget(codec.block, end);
        codec.predictorEmpty = true;
    }
}

// A call of one block of at most this many bytes sets the frequency tables
// it used back to their start values when it ends, so that the next call
// need not set all 258 (measured: the scan of the block for its literal
// contexts and the tables set back cost as much as setting all 258 at
// some 8 KiB).
constexpr std::uint32_t kRestoreLimit = std::uint32_t{1} << 12;

// After a call of `blocks` blocks, each coded to its end, the last `last`
// bytes long: when it was at most one small block, the literal tables it
// used are those of table 0 and of the block's bytes. A call whose last
// block stopped short does not come here, and leaves the tables to init().
void endCall(Codec& codec, std::uint32_t blocks, std::uint32_t last) {
    if (blocks <= 1 && last <= kRestoreLimit) {
        codec.coder.restore(codec.block, last);
    }
}

template <class Forms>
void encodeMatchLength(SymbolCoder& coder, coding::RangeEncoder& state, std::uint32_t context,
                       std::uint32_t length) {
    std::uint32_t rest = length - kMinMatch;
    while (rest >= kLengthEscape) {
        coder.encodeInWith<Forms>(state, context, kLengthEscape);
        rest -= kLengthEscape;
    }
    coder.encodeInWith<Forms>(state, context, rest);
}

// The length of a match that encodeMatchLength wrote in `context`: the sum
// of its symbols plus kMinMatch. Once the escapes alone pass `bound` (at
// most kBlockSize) the rest of them is left undecoded and the sum so far,
// above `bound`, returned: each escape adds 255, so the sum never wraps and
// the work spent on a damaged run of escapes is bounded by `bound`.
template <class Forms>
VEMO_ALWAYS_INLINE std::uint32_t decodeMatchLength(SymbolCoder& coder, coding::RangeDecoder& state,
                                                   std::uint32_t context, std::uint32_t bound) {
    std::uint32_t length = kMinMatch;
    std::uint32_t symbol = coder.decodeWith<Forms>(state, context);
    while (symbol == kLengthEscape) {
        length += kLengthEscape;
        if (length > bound) {
            return length;
        }
        symbol = coder.decodeWith<Forms>(state, context);
    }
    return length + symbol;
}

// How far ahead the encoder asks for the order-4 slot, and for the bytes
// a position will likely be predicted from. Each request has about six
// positions to arrive, which covers a slot or line from memory while other
// work loads it: measured side by side on a loaded machine, encode gained
// 10-27% on executables and system files, against the 4 and 2 of before,
// and nothing was lost on text, though the requests after each match cost
// it 7% more instructions.
constexpr std::uint32_t kSlotAhead = 12;
constexpr std::uint32_t kBytesAhead = 6;
// Below length - kReadAhead the encoder's reads ahead of a position stay
// within the block without a check: the eight bytes from the position and
// the context of the position kSlotAhead on.
constexpr std::uint32_t kReadAhead = kSlotAhead + 8;

// The encoder's walk over one block from position kFirstPredicted on: at
// every coded position a lookup and update, then a literal or a match.
// Its state, the range encoder's included, is local (symbol_coder.h).
template <class Forms>
struct EncoderWalk {
    SymbolCoder& coder;
    coding::RangeEncoder state;
    MatchPredictor& predictor;
    const std::uint8_t* block;
    std::uint32_t length;
    std::uint32_t p;
    std::uint32_t excluded;

    // Codes the coded position p and moves p past it. kNearEnd: p may be
    // within kReadAhead of the block end, and every read is checked.
    template <bool kNearEnd>
    VEMO_ALWAYS_INLINE void step() {
        const std::uint32_t context = contextBefore(block, p);
        std::uint32_t lengthTable;
        const std::uint32_t q =
            predictor.lookupAndUpdate(block, p, context, order4Hash(context), lengthTable);
        // After literals the next coded positions are p + 1, p + 2, ...: the
        // order-4 slot kSlotAhead positions on, and the bytes from which the
        // position kBytesAhead on will likely be predicted (its slot asked
        // for earlier), load while the positions between are coded.
        if (!kNearEnd || p + kSlotAhead < length) {
            predictor.prefetch(block, p + kSlotAhead);
            predictor.prefetchPrediction(block, p + kBytesAhead);
        }
        std::uint32_t len;
        std::uint32_t literal;
        if constexpr (kNearEnd) {
            len = agreement(block, q, p, length);
            literal = block[p];
        } else {
            // The first eight bytes in one comparison; most positions end there.
            const std::uint64_t here = loadWord64(block + p);
            const std::uint64_t there = loadWord64(block + q);
            literal = block[p];
            if (here != there) {
                len = coding::firstDifferingByte(here, there);
            } else {
                len = 8 + agreement(block, q + 8, p + 8, length);
            }
        }
        if (len >= kMinMatch) {
            // The positions after the match start the pipeline afresh.
            if (p + len + kSlotAhead <= length) {
                for (std::uint32_t ahead = 0; ahead < kSlotAhead; ++ahead) {
                    predictor.prefetch(block, p + len + ahead);
                }
            }
            coder.encodeWith<Forms>(state, kFlagContext, kFlagMatch);
            encodeMatchLength<Forms>(coder, state, lengthTable, len);
            // q + len < p + len <= length: the continuation byte is in the block.
            excluded = block[q + len];
            p += len;
        } else {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            const std::uint32_t before = context >> 24;  // block[p - 1]
            if (excluded == kNoExclusion) {
                coder.encodeWith<Forms>(state, before, literal);
            } else {
                coder.encodeExcludingWith<Forms>(state, before, literal, excluded);
                excluded = kNoExclusion;
            }
            ++p;
        }
    }
};

// Inlined into the block coders' entry points (EncodeBlock below), so that
// each is compiled for the target of its forms.
template <class Forms>
VEMO_ALWAYS_INLINE void encodeBlockWith(Codec& codec, std::uint32_t length) {
    SymbolCoder& coder = codec.coder;
    const std::uint8_t* block = codec.block;
    startBlock(codec);
    std::uint32_t p = 0;
    for (; p < kFirstPredicted && p < length; ++p) {
        coder.encode<Forms>(kFlagContext, kFlagLiteral);
        coder.encode<Forms>(0, block[p]);
    }
    EncoderWalk<Forms> walk{coder, coder.encoder, codec.predictor, block, length, p, kNoExclusion};
    while (walk.p + kReadAhead < length) {
        walk.template step<false>();
    }
    while (walk.p < length) {
        walk.template step<true>();
    }
    coder.encoder = walk.state;
    endBlock(codec, length);
}

// What the decoding of a block gave: its first `length` bytes rest on the
// input. `complete`: the block was decoded to its end, its end mark or
// kBlockSize bytes, so that every table it used is named by a byte below
// `length`. A block stops short of its end where the input ran out, at a
// match past the block's end, or at the call's limit; the call ends there.
struct DecodedBlock {
    std::uint32_t length;
    bool complete;
};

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
            if (p >= limit) {
                whole = p == kBlockSize;
                break;
            }
            flag = predictedFlag();
        }
        return finish(whole);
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
        return {restingEnd(), whole && !coder.cutShort};
    }

    // Every match ends within its block, so the stream is damaged. Stopped,
    // the decoder refuses the next symbol (the flag after this block), and
    // the stream ends as a cut one does. Position p was recorded by the
    // lookup.
    DecodedBlock damaged() {
        state.stopped = true;
        endBlock(codec, p + 1);
        return {p, false};
    }
};

// The block coders' two steps, each run with the forms that inForms
// chooses, which compiles it for their target (Forms::compiled).
struct EncodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, std::uint32_t length) {
        encodeBlockWith<Forms>(codec, length);
    }
};

// The walk on a local copy of the range decoder's state (symbol_coder.h),
// made inside the step, since a step compiled for another target is not
// inlined into its caller.
struct DecodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static DecodedBlock run(Codec& codec, std::uint32_t limit) {
        const std::uint32_t lengthBound = limit < kBlockSize ? limit - 1 : kBlockSize;
        DecoderWalk<Forms> walk{codec,       codec.coder, codec.coder.decoder, codec.predictor,
                                codec.block, limit,       lengthBound};
        const DecodedBlock decoded = walk.run();
        codec.coder.decoder = walk.state;
        return decoded;
    }
};

// Runs Step::run<Forms>(codec, args...) with the forms this codec takes,
// the one place that reads Codec::avx2: the AVX2 forms where the processor
// has them, the build's own otherwise. The bytes are the same.
template <class Step, class... Args>
auto inForms(Codec& codec, Args... args) {
#ifdef VEMO_SIMD_X86
    if (codec.avx2) {
        return coding::x86::Avx2Forms::compiled<Step>(codec, args...);
    }
#endif
    return coding::BuildForms::compiled<Step>(codec, args...);
}

void encodeBlock(Codec& codec, std::uint32_t length) { inForms<EncodeBlock>(codec, length); }

// Decodes one block into codec.block, whose first flag, not kFlagEnd, is
// decoded already.
DecodedBlock decodeBlock(Codec& codec, std::uint32_t limit) {
    return inForms<DecodeBlock>(codec, limit);
}

}  // namespace

bool avx2FormsRun() {
#ifdef VEMO_SIMD_X86
    return coding::x86::detectCpuFeatures().avx2Forms();
#else
    return false;
#endif
}

vemo_result compress(Codec& codec) {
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
        encodeBlock(codec, length);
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

namespace {

// Decodes one stream from where the reader stands to its end mark into the
// writer; leaves the reader just after the stream's last byte (the decoder
// reads exactly the bytes the encoder wrote). Does not flush the writer.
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
    DecodedBlock last{0, true};
    while (flag != kFlagEnd) {
        // A memory destination with room for less than a block stops the
        // block one byte past that room: the byte shows that the block does
        // not fit, and its bytes after that would be decoded for nothing
        // (a damaged stream can announce a whole block of matches in a few
        // bytes).
        const std::uint64_t room = codec.writer.room();
        const std::uint32_t limit =
            room < kBlockSize ? static_cast<std::uint32_t>(room) + 1 : kBlockSize;
        last = decodeBlock(codec, limit);
        ++blocks;
        // The room asked for again, not kept: where the block decoder is
        // inlined here, a value held across it costs its loop a register.
        if (last.length > codec.writer.room()) {
            return VEMO_OUTPUT_FULL;  // none of the block is stored
        }
        codec.writer.writeBlock(codec.block, last.length);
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

// The result of a decoding run, once the writer is flushed: read and write
// failures take precedence over damage.
vemo_result decodingResult(Codec& codec, vemo_result decoded) {
    if (codec.reader.failed) {
        return VEMO_READ_ERROR;
    }
    const vemo_result written = writerResult(codec.writer);
    return written != VEMO_OK ? written : decoded;
}

}  // namespace

vemo_result decompress(Codec& codec) {
    vemo_result result = decodeStream(codec);
    // A well-formed stream is consumed exactly to its last byte.
    if (result == VEMO_OK && !codec.reader.atEnd()) {
        result = VEMO_DAMAGED;
    }
    codec.writer.flush();
    return decodingResult(codec, result);
}

vemo_result decompressConcatenated(Codec& codec) {
    // An empty input holds no stream at all.
    vemo_result result = codec.reader.atEnd() ? VEMO_DAMAGED : VEMO_OK;
    while (result == VEMO_OK) {
        result = decodeStream(codec);
        if (result != VEMO_OK || codec.reader.atEnd()) {
            break;
        }
    }
    codec.writer.flush();
    return decodingResult(codec, result);
}

}  // namespace vemo::lzp

// The pieces of block coding that the whole-stream coders (lzp_codec.cpp)
// and the push coders (lzp_push.cpp) share: the predictor's block start and
// end, the match comparison and copy, the length symbols and the
// encoder's walk over a block.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coding/forms.h"
#include "coding/machine.h"
#include "lzp/lzp_codec.h"

namespace vemo::lzp {

using coding::loadWord64;
using coding::SymbolCoder;

// Number of bytes from `position` that equal those from `predicted`, bounded
// by `length`; the source may overlap the bytes compared. Eight bytes at a
// time: the whole block is known to the encoder, so a word that reaches into
// the bytes being compared holds the same bytes a byte loop would read.
inline std::uint32_t agreement(const std::uint8_t* block, std::uint32_t predicted,
                               std::uint32_t position, std::uint32_t length) {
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
inline std::uint32_t copyMatch(std::uint8_t* block, std::uint32_t source, std::uint32_t position,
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
inline void startBlock(Codec& codec) {
    if (!codec.predictorEmpty) {
        codec.predictor.reset();
    }
    codec.predictorEmpty = false;
}

// Called when a block ends, while codec.block still holds the bytes below
// `end` as they were coded and no position at or past `end` was recorded.
inline void endBlock(Codec& codec, std::uint32_t end) {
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
inline void endCall(Codec& codec, std::uint32_t blocks, std::uint32_t last) {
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

// A symbol writes at most three bytes: its range is at least 127, so the
// normalisation shifts out at most three. A bounded step codes at most a
// flag, kEscapesAtOnce escapes and one more length symbol.
constexpr std::uint32_t kSymbolBytes = 3;
constexpr std::uint32_t kEscapesAtOnce = 1024;
constexpr std::uint32_t kBoundedStepBytes = kSymbolBytes * (kEscapesAtOnce + 2);

// The push encoder codes at most this many positions at a time, checking
// the writer's room before each stretch, not at every position. A stretch
// writes at most six bytes a position (a flag and a literal; a match
// writes less a byte it covers) and one bounded step past its end.
constexpr std::uint32_t kPushStretch = 4096;
constexpr std::size_t kPushStretchBytes = std::size_t{6} * kPushStretch + kBoundedStepBytes;

// What the parse of a coded position found: the prediction q, the length
// of the match it gives (below kMinMatch, a literal), the table for that
// length, and the position's context.
struct Found {
    std::uint32_t q;
    std::uint32_t length;
    std::uint32_t lengthTable;
    std::uint32_t context;
};

// The parse of coded position p: the predictor's lookup and update, the
// requests ahead and the match length. The encoder's walk and the
// pipelined encoder's parse (pipelined_encoder.cpp) both step with it, so
// they make the same lookups, updates and requests in the same order.
// kNearEnd: p may be within kReadAhead of the block end, and every read is
// checked.
template <bool kNearEnd>
VEMO_ALWAYS_INLINE Found parseAt(MatchPredictor& predictor, const std::uint8_t* block,
                                 std::uint32_t length, std::uint32_t p) {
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
    if constexpr (kNearEnd) {
        len = agreement(block, q, p, length);
    } else {
        // The first eight bytes in one comparison; most positions end there.
        const std::uint64_t here = loadWord64(block + p);
        const std::uint64_t there = loadWord64(block + q);
        len = here != there ? coding::firstDifferingByte(here, there)
                            : 8 + agreement(block, q + 8, p + 8, length);
    }
    // The positions after a match start the pipeline afresh.
    if (len >= kMinMatch && p + len + kSlotAhead <= length) {
        for (std::uint32_t ahead = 0; ahead < kSlotAhead; ++ahead) {
            predictor.prefetch(block, p + len + ahead);
        }
    }
    return {q, len, lengthTable, context};
}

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
    // For a bounded walk (the push encoder's): a match whose length takes
    // more than kEscapesAtOnce escapes leaves its length symbols to the
    // caller, its length less kMinMatch in pendingRest and its table in
    // pendingTable, and sets `stop` to 0, which ends the caller's loop.
    std::uint32_t stop = 0;
    std::uint32_t pendingRest = 0;
    std::uint32_t pendingTable = 0;

    // Codes the coded position p and moves p past it. kNearEnd as for
    // parseAt. kBounded: no step writes more than kBoundedStepBytes.
    template <bool kNearEnd, bool kBounded = false>
    VEMO_ALWAYS_INLINE void step() {
        const Found found = parseAt<kNearEnd>(predictor, block, length, p);
        const std::uint32_t len = found.length;
        if (len >= kMinMatch) {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagMatch);
            if (kBounded && len - kMinMatch >= kLengthEscape * kEscapesAtOnce) [[unlikely]] {
                pendingRest = len - kMinMatch;
                pendingTable = found.lengthTable;
                stop = 0;
            } else {
                encodeMatchLength<Forms>(coder, state, found.lengthTable, len);
            }
            // q + len < p + len <= length: the continuation byte is in the block.
            excluded = block[found.q + len];
            p += len;
        } else {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            const std::uint32_t before = found.context >> 24;  // block[p - 1]
            const std::uint32_t literal = block[p];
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

}  // namespace vemo::lzp

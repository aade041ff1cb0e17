#include "lzp/lzp_codec.h"

#include <cassert>
#include <cstring>

#include "coding/forms.h"
#include "coding/machine.h"

namespace vemo::lzp {
namespace {

using coding::SymbolCoder;

Status writerStatus(const coding::ByteWriter& writer) {
    if (writer.failed) {
        return Status::kWriteError;
    }
    return writer.overflow ? Status::kOutputFull : Status::kOk;
}

using coding::loadWord64;

std::int32_t firstDifference(std::uint64_t a, std::uint64_t b) {
    return static_cast<std::int32_t>(coding::firstDifferingByte(a, b));
}

// Number of bytes from `position` that equal those from `predicted`, bounded
// by `length`; the source may overlap the bytes compared. Eight bytes at a
// time: the whole block is known to the encoder, so a word that reaches into
// the bytes being compared holds the same bytes a byte loop would read.
std::int32_t agreement(const std::uint8_t* block, std::int32_t predicted, std::int32_t position,
                       std::int32_t length) {
    std::int32_t k = 0;
    while (position + k + 8 <= length) {
        const std::uint64_t a = loadWord64(block + predicted + k);
        const std::uint64_t b = loadWord64(block + position + k);
        if (a != b) {
            return k + firstDifference(a, b);
        }
        k += 8;
    }
    while (position + k < length && block[predicted + k] == block[position + k]) {
        ++k;
    }
    return k;
}

// Copies `count` bytes from `source` to `position` forward, with the result
// of a byte loop: a source d < 8 bytes back repeats its last d bytes, which
// is kept by copying from a distance that is a multiple of d and at least 8
// once that many bytes are written; a source 8 or more bytes back is copied
// a word at a time, each word reading only bytes already written. The last
// word may run up to seven bytes past the match; those bytes lie beyond every
// decoded byte and are written again before anything reads them. Returns the
// advanced source.
std::uint32_t copyMatch(std::uint8_t* block, std::uint32_t source, std::uint32_t position,
                        std::int32_t count) {
    assert(source < position && count >= 0 &&
           position + static_cast<std::uint32_t>(count) <= static_cast<std::uint32_t>(kBlockSize));
    const auto length = static_cast<std::uint32_t>(count);
    const std::uint32_t distance = position - source;
    if (position + length + 7 > static_cast<std::uint32_t>(kBlockSize)) {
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
constexpr std::int32_t kForgetLimit = std::int32_t{1} << 16;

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
void endBlock(Codec& codec, std::int32_t end) {
    codec.blockEnd = end;
    if (end <= kForgetLimit) {
        codec.predictor.forget(codec.block, static_cast<std::uint32_t>(end));
        codec.predictorEmpty = true;
    }
}

// A call of one block of at most this many bytes sets the frequency tables
// it used back to their start values when it ends, so that the next call
// need not set all 258 (measured: the scan of the block for its literal
// contexts and the tables set back cost as much as setting all 258 at
// some 8 KiB).
constexpr std::int32_t kRestoreLimit = std::int32_t{1} << 12;

// After a call of `blocks` blocks: when it was at most one small block, the
// literal tables it used are those of table 0 and of the block's bytes.
void endCall(Codec& codec, std::uint32_t blocks) {
    const std::int32_t used = blocks == 0 ? 0 : codec.blockEnd;
    if (blocks <= 1 && used <= kRestoreLimit) {
        codec.coder.restore(codec.block, static_cast<std::size_t>(used));
    }
}

template <class Forms>
void encodeMatchLength(SymbolCoder& coder, coding::RangeEncoder& state, std::uint32_t context,
                       std::int32_t length) {
    std::uint32_t rest = static_cast<std::uint32_t>(length - kMinMatch);
    while (rest >= kLengthEscape) {
        coder.encodeWith<Forms>(state, context, kLengthEscape);
        rest -= kLengthEscape;
    }
    coder.encodeWith<Forms>(state, context, rest);
}

// The length of a match that encodeMatchLength wrote in `context`: the sum
// of its symbols plus kMinMatch. Once the escapes alone pass `bound` (at
// most kBlockSize) the rest of them is left undecoded and the sum so far,
// above `bound`, returned: each escape adds 255, so the sum never wraps and
// the work spent on a damaged run of escapes is bounded by `bound`.
template <class Forms>
VEMO_ALWAYS_INLINE std::int32_t decodeMatchLength(SymbolCoder& coder, coding::RangeDecoder& state,
                                                  std::uint32_t context, std::int32_t bound) {
    constexpr auto kEscape = static_cast<std::int32_t>(kLengthEscape);
    std::int32_t length = kMinMatch;
    std::uint32_t symbol = coder.decodeWith<Forms>(state, context);
    while (symbol == kLengthEscape) {
        length += kEscape;
        if (length > bound) {
            return length;
        }
        symbol = coder.decodeWith<Forms>(state, context);
    }
    return length + static_cast<std::int32_t>(symbol);
}

// How far ahead the encoder asks for the order-4 slot, and for the bytes
// a position will likely be predicted from. Each request has about six
// positions to arrive, which covers a slot or line from memory while other
// work loads it: measured side by side on a loaded machine, encode gained
// 10-27% on executables and system files, against the 4 and 2 of before,
// and nothing was lost on text, though the requests after each match cost
// it 7% more instructions.
constexpr std::int32_t kSlotAhead = 12;
constexpr std::int32_t kBytesAhead = 6;
// Below length - kReadAhead the encoder's reads ahead of a position stay
// within the block without a check: the eight bytes from the position and
// the context of the position kSlotAhead on.
constexpr std::int32_t kReadAhead = kSlotAhead + 8;

// The encoder's walk over one block from position kFirstPredicted on: at
// every coded position a lookup and update, then a literal or a match.
// Its state, the range encoder's included, is local (symbol_coder.h).
template <class Forms>
struct EncoderWalk {
    SymbolCoder& coder;
    coding::RangeEncoder state;
    MatchPredictor& predictor;
    const std::uint8_t* block;
    std::int32_t length;
    std::int32_t p;
    std::int32_t excluded;

    // Codes the coded position p and moves p past it. kNearEnd: p may be
    // within kReadAhead of the block end, and every read is checked.
    template <bool kNearEnd>
    VEMO_ALWAYS_INLINE void step() {
        const auto position = static_cast<std::uint32_t>(p);
        const std::uint32_t context = contextBefore(block, position);
        std::uint32_t lengthTable;
        const std::uint32_t q =
            predictor.lookupAndUpdate(block, position, context, order4Hash(context), lengthTable);
        // After literals the next coded positions are p + 1, p + 2, ...: the
        // order-4 slot kSlotAhead positions on, and the bytes from which the
        // position kBytesAhead on will likely be predicted (its slot asked
        // for earlier), load while the positions between are coded.
        if (!kNearEnd || p + kSlotAhead < length) {
            predictor.prefetch(block, position + kSlotAhead);
            predictor.prefetchPrediction(block, position + kBytesAhead);
        }
        std::int32_t len;
        std::uint32_t literal;
        if constexpr (kNearEnd) {
            len = agreement(block, static_cast<std::int32_t>(q), p, length);
            literal = block[p];
        } else {
            // The first eight bytes in one comparison; most positions end there.
            const std::uint64_t here = loadWord64(block + position);
            const std::uint64_t there = loadWord64(block + q);
            literal = block[p];
            if (here != there) {
                len = firstDifference(here, there);
            } else {
                len = 8 + agreement(block, static_cast<std::int32_t>(q) + 8, p + 8, length);
            }
        }
        if (len >= kMinMatch) {
            // The positions after the match start the pipeline afresh.
            if (p + len + kSlotAhead <= length) {
                for (std::int32_t ahead = 0; ahead < kSlotAhead; ++ahead) {
                    predictor.prefetch(block, static_cast<std::uint32_t>(p + len + ahead));
                }
            }
            coder.encodeWith<Forms>(state, kFlagContext, kFlagMatch);
            encodeMatchLength<Forms>(coder, state, lengthTable, len);
            // q + len < p + len <= length: the continuation byte is in the block.
            excluded = block[q + static_cast<std::uint32_t>(len)];
            p += len;
        } else {
            coder.encodeWith<Forms>(state, kFlagContext, kFlagLiteral);
            const std::uint32_t before = context >> 24;  // block[p - 1]
            if (excluded == kNoExclusion) {
                coder.encodeWith<Forms>(state, before, literal);
            } else {
                coder.encodeExcludingWith<Forms>(state, before, literal,
                                                 static_cast<std::uint32_t>(excluded));
                excluded = kNoExclusion;
            }
            ++p;
        }
    }
};

// Inlined into the block coders' entry points (EncodeBlock below), so that
// each is compiled for the target of its forms.
template <class Forms>
VEMO_ALWAYS_INLINE void encodeBlockWith(Codec& codec, std::int32_t length) {
    SymbolCoder& coder = codec.coder;
    MatchPredictor& predictor = codec.predictor;
    const std::uint8_t* block = codec.block;
    startBlock(codec);
    std::int32_t p = 0;
    for (; p < kFirstPredicted && p < length; ++p) {
        coder.encode<Forms>(kFlagContext, kFlagLiteral);
        coder.encode<Forms>(0, block[p]);
    }
    EncoderWalk<Forms> walk{coder, coder.encoder, predictor, block, length, p, kNoExclusion};
    while (walk.p < length - kReadAhead) {
        walk.template step<false>();
    }
    while (walk.p < length) {
        walk.template step<true>();
    }
    coder.encoder = walk.state;
    codec.position = walk.p;
    endBlock(codec, length);
}

// Decodes one block into codec.block, starting with `flag` (not kFlagEnd) in
// hand for position 0; returns the block's length. The block ends on
// kFlagEnd or once it holds `limit` bytes (at most kBlockSize): below
// kBlockSize, a length of `limit` says only that the block holds at least
// that many bytes, the rest of it left undecoded. If the input runs out, the
// token being decoded is dropped, so that every byte returned rests on real
// input. A match longer than the room left in the block, which no encoder
// writes, is dropped too and stops the decoder (below).
// Forms: the set of forms it decodes with (coding/forms.h).
template <class Forms>
VEMO_ALWAYS_INLINE std::int32_t decodeBlockWith(Codec& codec, coding::RangeDecoder& state,
                                                std::uint32_t flag, std::int32_t limit) {
    SymbolCoder& coder = codec.coder;
    MatchPredictor& predictor = codec.predictor;
    std::uint8_t* block = codec.block;
    startBlock(codec);

    // Positions 0-3: any flag but kFlagEnd announces a literal in table 0.
    std::int32_t p = 0;
    std::int32_t tokenStart = 0;
    for (;;) {
        block[p] = static_cast<std::uint8_t>(coder.decodeWith<Forms>(state, 0));
        ++p;
        if (p == kFirstPredicted) {
            break;
        }
        tokenStart = coder.cutShort ? tokenStart : p;
        flag = coder.decodeWith<Forms>(state, kFlagContext);
        if (flag == kFlagEnd) {
            endBlock(codec, p);
            return coder.cutShort ? tokenStart : p;
        }
    }
    // Only a limit of a few bytes stops here.
    if (p >= limit) [[unlikely]] {
        endBlock(codec, p);
        return coder.cutShort ? tokenStart : p;
    }

    // The order-4 slot of each coded position is asked for before its flag
    // is decoded, and read only if the flag announces a match: a literal
    // needs no prediction, and a load of a slot that misses the caches
    // would hold up everything after it. The predictor's tables end up the
    // same as with a lookup at every position (record).
    // context4 of position p and its hash, kept in registers: read back from
    // the block right after a byte store, the context would wait for the
    // store to complete.
    std::uint32_t context = contextBefore(block, static_cast<std::uint32_t>(p));
    std::uint32_t hash = order4Hash(context);
    std::int32_t excluded = kNoExclusion;
    // The length symbols of a match are decoded only as far as they can
    // matter. A match that reaches a limit below kBlockSize stops the call
    // (the output cannot hold it), so escapes that reach the limit are
    // enough; at kBlockSize, one whose escapes pass the room left in the
    // block is damage, told as soon as they pass it.
    const std::int32_t lengthBound = limit < kBlockSize ? limit - 1 : kBlockSize;
    tokenStart = coder.cutShort ? tokenStart : p;
    predictor.prefetchSlot(hash);
    flag = coder.decodeWith<Forms>(state, kFlagContext);
    while (flag != kFlagEnd) {
        if (flag == kFlagMatch) {
            std::uint32_t lengthContext;
            std::uint32_t predicted = predictor.lookupAndUpdate(
                block, static_cast<std::uint32_t>(p), context, hash, lengthContext);
            std::int32_t count =
                decodeMatchLength<Forms>(coder, state, lengthContext, lengthBound - p);
            if (count > limit - p) [[unlikely]] {
                if (count > kBlockSize - p) {
                    // Every match ends within its block, so the stream is
                    // damaged. Stopped, the decoder refuses the next symbol
                    // (the flag after this block), and the stream ends as a
                    // cut one does. Position p was recorded by the lookup.
                    state.stopped = true;
                    endBlock(codec, p + 1);
                    return p;
                }
                count = limit - p;  // the rest of the count is dropped
            }
            // Apart: the source lies wholly before the copy, and the next context is
            // read from its end, whose bytes are loaded already, not from bytes just stored.
            const auto length = static_cast<std::uint32_t>(count);
            const std::uint32_t end = predicted + length;
            const bool apart = static_cast<std::uint32_t>(p) - predicted >= length && end >= 4;
            if (apart) {
                context = contextBefore(block, end);
            }
            predicted = copyMatch(block, predicted, static_cast<std::uint32_t>(p), count);
            p += count;
            // predicted < p still, so the continuation byte is a decoded one.
            excluded = block[predicted];
            if (!apart) {
                context = contextBefore(block, static_cast<std::uint32_t>(p));
            }
            // The same bytes, after a match of 2 or 3 too: a predicted position shares
            // the two bytes before it with the coded one (a count cut to 1 fills the block).
            assert(!apart || count < kMinMatch ||
                   context == contextBefore(block, static_cast<std::uint32_t>(p)));
        } else {
            predictor.record(context, hash, static_cast<std::uint32_t>(p));
            const std::uint32_t before = context >> 24;  // block[p - 1]
            const std::uint32_t literal =
                excluded == kNoExclusion ? coder.decodeWith<Forms>(state, before)
                                         : coder.decodeExcludingWith<Forms>(
                                               state, before, static_cast<std::uint32_t>(excluded));
            excluded = kNoExclusion;
            block[p] = static_cast<std::uint8_t>(literal);
            context = (context >> 8) | literal << 24;
            ++p;
        }
        if (p >= limit) {
            break;
        }
        tokenStart = coder.cutShort ? tokenStart : p;
        hash = order4Hash(context);
        predictor.prefetchSlot(hash);
        flag = coder.decodeWith<Forms>(state, kFlagContext);
    }
    endBlock(codec, p);
    return coder.cutShort ? tokenStart : p;
}

// The block coders' two steps, each run with the forms that inForms
// chooses, which compiles it for their target (Forms::compiled).
struct EncodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, std::int32_t length) {
        encodeBlockWith<Forms>(codec, length);
    }
};

// decodeBlockWith on a local copy of the range decoder's state
// (symbol_coder.h), made inside the step, since a step compiled for
// another target is not inlined into its caller.
struct DecodeBlock {
    template <class Forms>
    VEMO_ALWAYS_INLINE static std::int32_t run(Codec& codec, std::uint32_t flag,
                                               std::int32_t limit) {
        coding::RangeDecoder state = codec.coder.decoder;
        const std::int32_t length = decodeBlockWith<Forms>(codec, state, flag, limit);
        codec.coder.decoder = state;
        return length;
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

void encodeBlock(Codec& codec, std::int32_t length) { inForms<EncodeBlock>(codec, length); }

std::int32_t decodeBlock(Codec& codec, std::uint32_t flag, std::int32_t limit) {
    return inForms<DecodeBlock>(codec, flag, limit);
}

}  // namespace

bool avx2FormsRun() {
#ifdef VEMO_SIMD_X86
    return coding::x86::detectCpuFeatures().avx2Forms();
#else
    return false;
#endif
}

Status compress(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    coder.encoder.start(codec.writer);
    coder.init();
    std::uint32_t blocks = 0;
    for (;;) {
        const auto length = static_cast<std::int32_t>(
            codec.reader.readBlock(codec.block, static_cast<std::size_t>(kBlockSize)));
        if (length == 0) {
            break;
        }
        encodeBlock(codec, length);
        ++blocks;  // before any stop: endCall must know every table this call used
        if (codec.writer.failed) {
            break;  // the sink takes nothing more: reading on would be wasted
        }
    }
    endCall(codec, blocks);
    coder.encode(kFlagContext, kFlagEnd);
    coder.encoder.flush();
    codec.writer.flush();
    if (codec.reader.failed) {
        return Status::kReadError;
    }
    return writerStatus(codec.writer);
}

namespace {

// Decodes one stream from where the reader stands to its end mark into the
// writer; leaves the reader just after the stream's last byte (the decoder
// reads exactly the bytes the encoder wrote). Does not flush the writer.
Status decodeStream(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    // Every stream begins with 0x00, the encoder's first held byte, which no
    // carry can reach. The decoder never needs it, so a stream that begins
    // otherwise is not one of ours: refuse it before decoding anything.
    if (codec.reader.peek() > 0) {
        return Status::kDamaged;
    }
    coder.decoder.start(codec.reader);
    coder.init();
    std::uint32_t flag = coder.decode(kFlagContext);
    std::uint32_t blocks = 0;
    while (flag != kFlagEnd) {
        // A memory destination with room for less than a block stops the
        // block one byte past that room: the byte shows that the block does
        // not fit, and its bytes after that would be decoded for nothing
        // (a damaged stream can announce a whole block of matches in a few
        // bytes).
        const std::uint64_t room = codec.writer.room();
        const std::int32_t limit = room < static_cast<std::uint64_t>(kBlockSize)
                                       ? static_cast<std::int32_t>(room) + 1
                                       : kBlockSize;
        codec.position = decodeBlock(codec, flag, limit);
        ++blocks;
        codec.writer.writeBlock(codec.block, static_cast<std::size_t>(codec.position));
        if (codec.writer.failed || codec.writer.overflow) {
            break;  // nothing more can be delivered
        }
        flag = coder.decode(kFlagContext);
    }
    endCall(codec, blocks);
    if (codec.writer.failed || codec.writer.overflow) {
        return writerStatus(codec.writer);
    }
    return coder.cutShort ? Status::kDamaged : Status::kOk;
}

// The result of a decoding run, once the writer is flushed: read and write
// failures take precedence over damage.
Status decodingStatus(Codec& codec, Status decoded) {
    if (codec.reader.failed) {
        return Status::kReadError;
    }
    const Status written = writerStatus(codec.writer);
    return written != Status::kOk ? written : decoded;
}

}  // namespace

Status decompress(Codec& codec) {
    Status status = decodeStream(codec);
    // A well-formed stream is consumed exactly to its last byte.
    if (status == Status::kOk && !codec.reader.atEnd()) {
        status = Status::kDamaged;
    }
    codec.writer.flush();
    return decodingStatus(codec, status);
}

Status decompressConcatenated(Codec& codec) {
    // An empty input holds no stream at all.
    Status status = codec.reader.atEnd() ? Status::kDamaged : Status::kOk;
    while (status == Status::kOk) {
        status = decodeStream(codec);
        if (status != Status::kOk || codec.reader.atEnd()) {
            break;
        }
    }
    codec.writer.flush();
    return decodingStatus(codec, status);
}

}  // namespace vemo::lzp

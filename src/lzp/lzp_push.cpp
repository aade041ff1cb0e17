#include "lzp/lzp_push.h"

#include <cassert>
#include <cstring>

#include "lzp/block_walk.h"
#include "lzp/pipelined_encoder.h"

namespace vemo::lzp {
namespace {

using coding::kRangeTop;
using coding::RangeDecoder;

std::size_t windowLeft(const vemo_in_buffer& in) { return in.size - in.pos; }
std::size_t windowLeft(const vemo_out_buffer& out) { return out.size - out.pos; }

// ---- Encoder ----

// Room for the block's first four positions, and for the end mark and the
// flush.
constexpr std::size_t kHeadBytes = std::size_t{8} * kSymbolBytes;
constexpr std::size_t kEndBytes = kSymbolBytes + 4;

// A stretch of the walk over the gathered block, compiled for its forms.
struct EncodeChunk {
    template <class Forms>
    VEMO_ALWAYS_INLINE static void run(Codec& codec, PushEncoder* encoder) {
        const std::uint32_t length = encoder->filled;
        EncoderWalk<Forms> walk{codec.coder, codec.coder.encoder, codec.predictor,  codec.block,
                                length,      encoder->p,          encoder->excluded};
        if (length > kReadAhead) {
            const std::uint32_t fastEnd = length - kReadAhead;
            walk.stop = walk.p + kPushStretch < fastEnd ? walk.p + kPushStretch : fastEnd;
            while (walk.p < walk.stop) {
                walk.template step<false, true>();
            }
        }
        if (walk.pendingRest == 0 && walk.p + kReadAhead >= length) {
            // At most kReadAhead positions, none with a long match.
            while (walk.p < length) {
                walk.template step<true, true>();
            }
        }
        codec.coder.encoder = walk.state;
        encoder->p = walk.p;
        encoder->excluded = walk.excluded;
        encoder->pendingRest = walk.pendingRest;
        encoder->pendingTable = walk.pendingTable;
    }
};

// Whether the writer's buffer can take `bytes` more without a drain; if
// not, drains it into the window and the queue.
bool hasRoom(Codec& codec, std::size_t bytes) {
    coding::RangeEncoder& encoder = codec.coder.encoder;
    if (encoder.next + bytes <= codec.writer.limit) {
        return true;
    }
    encoder.next = codec.writer.makeRoom(encoder.next);
    return false;
}

void gather(Codec& codec, PushEncoder& encoder, vemo_in_buffer& in) {
    const std::size_t left = windowLeft(in);
    const std::size_t free = kBlockSize - encoder.filled;
    const std::size_t take = left < free ? left : free;
    if (take != 0) {
        std::memcpy(codec.block + encoder.filled, static_cast<const std::uint8_t*>(in.src) + in.pos,
                    take);
        in.pos += take;
        encoder.filled += static_cast<std::uint32_t>(take);
    }
}

// Codes the length symbols of a long match, kEscapesAtOnce escapes at a
// time; true once the last is coded.
bool codeLength(Codec& codec, PushEncoder& encoder) {
    SymbolCoder& coder = codec.coder;
    std::uint32_t rest = encoder.pendingRest;
    for (std::uint32_t n = 0; n < kEscapesAtOnce && rest >= kLengthEscape; ++n) {
        coder.encodeInWith(coder.encoder, encoder.pendingTable, kLengthEscape);
        rest -= kLengthEscape;
    }
    encoder.pendingRest = rest;
    if (rest >= kLengthEscape) {
        return false;
    }
    coder.encodeInWith(coder.encoder, encoder.pendingTable, rest);
    encoder.pendingRest = 0;
    return true;
}

// ---- Decoder ----

// Shifts in the bytes the last symbol's normalisation still owes, as far as
// the window has them: the normalisation is the decoder's only reader, so a
// code that is whole (range >= kRangeTop) decodes the next symbol without
// any input. True when the code is whole.
bool settle(RangeDecoder& state) {
    while (state.range < kRangeTop) {
        if (state.next == state.end) {
            return false;
        }
        state.offset = (state.offset << 8) | *state.next++;
        state.range <<= 8;
    }
    return true;
}

// The build's forms, with a normalisation that stops at the window's end
// and leaves the rest owed (settle).
struct CarefulForms : coding::BuildForms {
    static void consume(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.offset -= state.range * cumFreq;
        state.range *= freq;
        settle(state);
    }
};

// Why the decoder stopped.
// kBlock: a new block begins, whose room is to be measured afresh.
enum class Stop : std::uint8_t { kInput, kRoom, kBlock, kEnded, kDamaged };

// The fast walk's input margin: a token reads at most a flag and
// kFastEscapes length symbols (a literal: a flag and its byte), three bytes
// each, and the AVX2 normalisation loads four at a time.
constexpr std::uint32_t kFastEscapes = 16;
constexpr std::ptrdiff_t kInputMargin = kSymbolBytes * (kFastEscapes + 1) + 4;

// The fast walk's forms: those it is compiled with, normalising from the
// window with no test of its end (the walk keeps kInputMargin bytes) and
// no store of its place into the reader, which nothing reads while the
// window is decoded (the walk's state goes back to the coder when it stops).
template <class Forms>
struct WindowForms : Forms {
    static void consume(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        Forms::consumeInWindow(state, cumFreq, freq);
    }
};

// The walk over whole tokens while the window holds kInputMargin bytes and
// the room reaches past the token's start, on a local copy of the range
// decoder's state; a token that would go further (a long run of escapes, a
// match past the room) is left to the careful steps, where it stands.
// Returns kDamaged for a match past the block's end, kRoom otherwise.
struct DecodeFast {
    template <class CompiledForms>
    VEMO_ALWAYS_INLINE static Stop run(Codec& codec, PushDecoder* decoder, std::uint32_t stopAt) {
        using Forms = WindowForms<CompiledForms>;
        SymbolCoder& coder = codec.coder;
        MatchPredictor& predictor = codec.predictor;
        std::uint8_t* block = codec.block;
        RangeDecoder state = coder.decoder;
        std::uint32_t p = decoder->p;
        std::uint32_t context = decoder->context;
        std::uint32_t excluded = decoder->excluded;
        std::uint32_t history = coder.history;
        DecodeStep step = DecodeStep::kFlag;
        Stop stop = Stop::kRoom;
        const std::uint8_t* const inputStop = state.end - kInputMargin;
        // Not stopped (advance tests it), and stopped by nothing but the
        // end mark, where the walk stops too: its decodes need not test it.
        assert(!state.stopped);
        while (p < stopAt && state.next <= inputStop) {
            const std::uint32_t hash = order4Hash(context);
            predictor.prefetchSlot(hash);
            const std::uint32_t flag = coder.decodeFlagLive<Forms>(state, history);
            if (flag == kFlagLiteral) {
                predictor.record(context, hash, p);
                const std::uint32_t before = context >> 24;  // block[p - 1]
                const std::uint32_t literal =
                    excluded == kNoExclusion
                        ? coder.decodeLive<Forms>(state, before)
                        : coder.decodeExcludingLive<Forms>(state, before, excluded);
                excluded = kNoExclusion;
                block[p] = static_cast<std::uint8_t>(literal);
                context = (context >> 8) | literal << 24;
                ++p;
                continue;
            }
            if (flag == kFlagEnd) {
                step = DecodeStep::kStreamEnd;
                break;
            }
            std::uint32_t lengthTable;
            const std::uint32_t source =
                predictor.lookupAndUpdate(block, p, context, hash, lengthTable);
            std::uint32_t length = kMinMatch;
            std::uint32_t symbol = coder.decodeLive<Forms>(state, lengthTable);
            std::uint32_t escapes = 0;
            while (symbol == kLengthEscape) {
                length += kLengthEscape;
                if (length > kBlockSize - p || ++escapes == kFastEscapes) {
                    break;
                }
                symbol = coder.decodeLive<Forms>(state, lengthTable);
            }
            if (symbol == kLengthEscape) [[unlikely]] {
                // Past the block already, or more escapes than the margin
                // covers: the careful steps go on after this escape.
                if (length > kBlockSize - p) {
                    stop = Stop::kDamaged;
                    break;
                }
                decoder->length = length;
                decoder->lengthTable = lengthTable;
                decoder->source = source;
                step = DecodeStep::kLength;
                break;
            }
            length += symbol;
            if (length > kBlockSize - p) [[unlikely]] {
                stop = Stop::kDamaged;
                break;
            }
            if (length > stopAt - p) {
                decoder->source = source;
                decoder->copyRest = length;
                step = DecodeStep::kCopy;
                break;
            }
            // Apart: the source lies wholly before the copy, and the next
            // context is read from its end, whose bytes are loaded already,
            // not from bytes just stored.
            const std::uint32_t end = source + length;
            const bool apart = p - source >= length && end >= 4;
            if (apart) {
                context = contextBefore(block, end);
            }
            copyMatch(block, source, p, length);
            p += length;
            excluded = block[end];
            if (!apart) {
                context = contextBefore(block, p);
            }
        }
        coder.decoder = state;
        coder.history = history;
        decoder->p = p;
        decoder->context = context;
        decoder->excluded = excluded;
        decoder->step =
            step == DecodeStep::kFlag && p == kBlockSize ? DecodeStep::kBlockFull : step;
        return stop;
    }
};

// Ends the stream at the end mark, decoded at position p of the last
// block: the tables and the predictor are left as a whole-stream call
// leaves them.
void endStream(Codec& codec, PushDecoder& decoder) {
    endBlock(codec, decoder.p);
    endCall(codec, decoder.blocks, decoder.p);
    decoder.step = DecodeStep::kEnded;
}

// The match is copied as far as the room goes; once whole, the walk goes
// on after it.
Stop copy(Codec& codec, PushDecoder& decoder, std::uint32_t stopAt) {
    const std::uint32_t room = stopAt - decoder.p;
    const std::uint32_t now = decoder.copyRest < room ? decoder.copyRest : room;
    if (now == 0) {
        return Stop::kRoom;
    }
    // A byte loop's result, in pieces as in one: the distance stays the same.
    decoder.source = copyMatch(codec.block, decoder.source, decoder.p, now);
    decoder.p += now;
    decoder.copyRest -= now;
    if (decoder.copyRest == 0) {
        decoder.excluded = codec.block[decoder.source];
        decoder.context = contextBefore(codec.block, decoder.p);
        decoder.step = decoder.p == kBlockSize ? DecodeStep::kBlockFull : DecodeStep::kFlag;
    }
    return Stop::kRoom;
}

// Decodes from where the decoder stands until the input or the room at
// stopAt (a position of the block, at most kBlockSize) stops it, or the
// stream ends. Only literals and copies need room; a flag or a length is
// decoded whatever is left.
Stop advance(Codec& codec, PushDecoder& decoder, std::uint32_t stopAt) {
    SymbolCoder& coder = codec.coder;
    RangeDecoder& state = coder.decoder;
    std::uint8_t* block = codec.block;
    for (;;) {
        switch (decoder.step) {
            case DecodeStep::kStart:
                while (decoder.startBytes < 5) {
                    if (state.next == state.end) {
                        return Stop::kInput;
                    }
                    const std::uint32_t byte = *state.next++;
                    // Every stream begins with 0x00, the encoder's first
                    // held byte, which no carry reaches.
                    if (decoder.startBytes == 0 && byte != 0) {
                        return Stop::kDamaged;
                    }
                    state.offset = (state.offset << 8) | byte;
                    ++decoder.startBytes;
                }
                decoder.step = DecodeStep::kBlockFlag;
                break;
            case DecodeStep::kBlockFlag:
                if (!settle(state)) {
                    return Stop::kInput;
                }
                if (coder.decodeWith<CarefulForms>(state, kFlagContext) == kFlagEnd) {
                    // The last block, if any, ended full: every table it
                    // used is named by its bytes.
                    endCall(codec, decoder.blocks, decoder.last);
                    decoder.step = DecodeStep::kEnded;
                    break;
                }
                startBlock(codec);
                ++decoder.blocks;
                decoder.p = decoder.delivered = 0;
                decoder.excluded = kNoExclusion;
                decoder.step = DecodeStep::kHeadLiteral;
                break;
            case DecodeStep::kHeadLiteral:
                if (decoder.p >= stopAt) {
                    return Stop::kRoom;
                }
                if (!settle(state)) {
                    return Stop::kInput;
                }
                block[decoder.p] =
                    static_cast<std::uint8_t>(coder.decodeWith<CarefulForms>(state, 0));
                ++decoder.p;
                if (decoder.p == kFirstPredicted) {
                    decoder.context = contextBefore(block, decoder.p);
                    decoder.step = DecodeStep::kFlag;
                } else {
                    decoder.step = DecodeStep::kHeadFlag;
                }
                break;
            case DecodeStep::kHeadFlag:
                if (!settle(state)) {
                    return Stop::kInput;
                }
                if (coder.decodeWith<CarefulForms>(state, kFlagContext) == kFlagEnd) {
                    endStream(codec, decoder);
                } else {
                    decoder.step = DecodeStep::kHeadLiteral;
                }
                break;
            case DecodeStep::kFlag: {
                if (!settle(state)) {
                    return Stop::kInput;
                }
                if (state.end - state.next >= kInputMargin && decoder.p < stopAt &&
                    !state.stopped) {
                    if (inForms<DecodeFast>(codec, &decoder, stopAt) == Stop::kDamaged) {
                        endBlock(codec, decoder.p + 1);
                        return Stop::kDamaged;
                    }
                    break;
                }
                decoder.hash = order4Hash(decoder.context);
                const std::uint32_t flag = coder.decodeWith<CarefulForms>(state, kFlagContext);
                if (flag == kFlagEnd) {
                    endStream(codec, decoder);
                } else if (flag == kFlagMatch) {
                    decoder.source = codec.predictor.lookupAndUpdate(
                        block, decoder.p, decoder.context, decoder.hash, decoder.lengthTable);
                    decoder.length = kMinMatch;
                    decoder.step = DecodeStep::kLength;
                } else {
                    codec.predictor.record(decoder.context, decoder.hash, decoder.p);
                    decoder.step = DecodeStep::kLiteral;
                }
                break;
            }
            case DecodeStep::kLiteral: {
                if (decoder.p >= stopAt) {
                    return Stop::kRoom;
                }
                if (!settle(state)) {
                    return Stop::kInput;
                }
                const std::uint32_t before = decoder.context >> 24;
                const std::uint32_t literal =
                    decoder.excluded == kNoExclusion
                        ? coder.decodeWith<CarefulForms>(state, before)
                        : coder.decodeExcludingWith<CarefulForms>(state, before, decoder.excluded);
                decoder.excluded = kNoExclusion;
                block[decoder.p] = static_cast<std::uint8_t>(literal);
                decoder.context = (decoder.context >> 8) | literal << 24;
                ++decoder.p;
                decoder.step = decoder.p == kBlockSize ? DecodeStep::kBlockFull : DecodeStep::kFlag;
                break;
            }
            case DecodeStep::kLength: {
                if (!settle(state)) {
                    return Stop::kInput;
                }
                const std::uint32_t symbol =
                    coder.decodeWith<CarefulForms>(state, decoder.lengthTable);
                decoder.length += symbol;
                // Every match ends within its block; the sum never wraps,
                // as each escape is checked.
                if (decoder.length > kBlockSize - decoder.p) {
                    endBlock(codec, decoder.p + 1);
                    return Stop::kDamaged;
                }
                if (symbol != kLengthEscape) {
                    decoder.copyRest = decoder.length;
                    decoder.step = DecodeStep::kCopy;
                }
                break;
            }
            case DecodeStep::kCopy:
                if (decoder.p >= stopAt) {
                    return Stop::kRoom;
                }
                copy(codec, decoder, stopAt);
                break;
            case DecodeStep::kBlockFull:
                endBlock(codec, kBlockSize);
                decoder.last = kBlockSize;
                if (decoder.delivered < kBlockSize) {
                    return Stop::kRoom;
                }
                decoder.p = decoder.delivered = 0;
                decoder.step = DecodeStep::kBlockFlag;
                return Stop::kBlock;
            case DecodeStep::kStreamEnd: endStream(codec, decoder); break;
            case DecodeStep::kEnded:
                // The end mark's normalisation reads the stream's last bytes.
                return settle(state) ? Stop::kEnded : Stop::kInput;
        }
    }
}

}  // namespace

void beginCompression(Codec& codec, PushEncoder& encoder) {
    codec.writer.openQueue();
    codec.coder.encoder.start(codec.writer);
    codec.coder.init();
    encoder = PushEncoder{};
}

vemo_result pushCompression(Codec& codec, PushEncoder& encoder, vemo_in_buffer& in,
                            vemo_out_buffer& out, bool finish, WorkerPool* pool, ParseRing* ring) {
    coding::ByteWriter& writer = codec.writer;
    writer.window = static_cast<std::uint8_t*>(out.dst) + out.pos;
    writer.windowEnd = static_cast<std::uint8_t*>(out.dst) + out.size;
    encoder.finishing = encoder.finishing || finish;
    vemo_result result = VEMO_PENDING;
    for (;;) {
        if (!writer.takeQueued()) {
            break;
        }
        if (encoder.step == EncodeStep::kGather) {
            gather(codec, encoder, in);
            if (encoder.filled == kBlockSize || (encoder.finishing && windowLeft(in) == 0)) {
                if (encoder.filled == 0) {
                    encoder.step = EncodeStep::kEnd;
                } else {
                    // A parse on a worker empties the predictor itself.
                    if (pool == nullptr || !startParse(codec, *pool, *ring, encoder)) {
                        startBlock(codec);
                    }
                    encoder.p = 0;
                    encoder.step = EncodeStep::kHead;
                }
                continue;
            }
            if (pool != nullptr) {
                gatheredForParse(codec, *pool, *ring, encoder);
            }
            break;
        }
        if (encoder.step == EncodeStep::kHead) {
            if (!hasRoom(codec, kHeadBytes)) {
                continue;
            }
            SymbolCoder& coder = codec.coder;
            for (; encoder.p < kFirstPredicted && encoder.p < encoder.filled; ++encoder.p) {
                coder.encode(kFlagContext, kFlagLiteral);
                coder.encode(0, codec.block[encoder.p]);
            }
            encoder.excluded = kNoExclusion;
            encoder.step = EncodeStep::kWalk;
        } else if (encoder.step == EncodeStep::kWalk) {
            if (encoder.p == encoder.filled) {
                if (encoder.parsed) {
                    encoder.parsed = false;  // the parse has ended the block
                } else {
                    endBlock(codec, encoder.filled);
                }
                ++encoder.blocks;
                encoder.last = encoder.filled;
                encoder.filled = 0;
                encoder.step = EncodeStep::kGather;
                continue;
            }
            if (!hasRoom(codec, kPushStretchBytes)) {
                continue;
            }
            if (encoder.parsed) {
                codeParsed(codec, *pool, *ring, encoder);
            } else {
                inForms<EncodeChunk>(codec, &encoder);
            }
            if (encoder.pendingRest != 0) {
                encoder.step = EncodeStep::kLength;
            }
        } else if (encoder.step == EncodeStep::kLength) {
            if (!hasRoom(codec, kBoundedStepBytes)) {
                continue;
            }
            if (codeLength(codec, encoder)) {
                encoder.step = EncodeStep::kWalk;
            }
        } else if (encoder.step == EncodeStep::kEnd) {
            if (!hasRoom(codec, kEndBytes)) {
                continue;
            }
            endCall(codec, encoder.blocks, encoder.last);
            codec.coder.encode(kFlagContext, kFlagEnd);
            codec.coder.encoder.flush();
            writer.flush();
            encoder.step = EncodeStep::kDone;
        } else {
            result = VEMO_OK;
            break;
        }
    }
    out.pos = static_cast<std::size_t>(writer.window - static_cast<std::uint8_t*>(out.dst));
    return result;
}

std::uint8_t* gatherRoom(Codec& codec, const PushEncoder& encoder, std::size_t* room) {
    if (encoder.step != EncodeStep::kGather || encoder.finishing) {
        *room = 0;
        return nullptr;
    }
    *room = kBlockSize - encoder.filled;
    return codec.block + encoder.filled;
}

void gathered(PushEncoder& encoder, std::size_t size) {
    assert(encoder.step == EncodeStep::kGather && size <= kBlockSize - encoder.filled);
    encoder.filled += static_cast<std::uint32_t>(size);
}

void beginDecompression(Codec& codec, PushDecoder& decoder) {
    RangeDecoder& state = codec.coder.decoder;
    state.range = 0xFFFFFFFFu;
    state.offset = 0;
    state.stopped = false;
    state.in = &codec.reader;
    codec.coder.init();
    decoder = PushDecoder{};
}

namespace {

// Hands the caller what is decoded and not yet delivered, as far as the
// room goes.
void deliver(const Codec& codec, PushDecoder& decoder, vemo_out_buffer& out) {
    const std::uint32_t waiting = decoder.p - decoder.delivered;
    const std::size_t room = windowLeft(out);
    const std::uint32_t now = waiting < room ? waiting : static_cast<std::uint32_t>(room);
    if (now != 0) {
        std::memcpy(static_cast<std::uint8_t*>(out.dst) + out.pos, codec.block + decoder.delivered,
                    now);
        out.pos += now;
        decoder.delivered += now;
    }
}

}  // namespace

vemo_result pushDecompression(Codec& codec, PushDecoder& decoder, vemo_in_buffer& in,
                              vemo_out_buffer& out) {
    RangeDecoder& state = codec.coder.decoder;
    const auto* src = static_cast<const std::uint8_t*>(in.src);
    // The fast walk's normalisation falls back on the reader only past its
    // margin, which it never reaches; the reader is set to the window all
    // the same.
    codec.reader.openMemory(src + in.pos, windowLeft(in));
    state.in = &codec.reader;
    state.next = src + in.pos;
    state.end = src + in.size;
    vemo_result result = VEMO_PENDING;
    for (;;) {
        deliver(codec, decoder, out);
        if (decoder.delivered != decoder.p) {
            break;  // the room is used up
        }
        const std::size_t free = windowLeft(out);
        const std::uint32_t blockLeft = kBlockSize - decoder.p;
        const std::uint32_t stopAt =
            decoder.p + (free < blockLeft ? static_cast<std::uint32_t>(free) : blockLeft);
        const Stop stop = advance(codec, decoder, stopAt);
        if (stop == Stop::kBlock) {
            continue;
        }
        if (stop == Stop::kDamaged) {
            result = VEMO_DAMAGED;
            break;
        }
        if (stop == Stop::kRoom && free != 0) {
            continue;  // the room given is used; deliver and go on
        }
        // Without input, or without room (the flags and lengths that need
        // none are decoded), nothing more is done.
        deliver(codec, decoder, out);
        if (stop == Stop::kEnded && decoder.delivered == decoder.p) {
            result = VEMO_OK;
        }
        break;
    }
    in.pos = static_cast<std::size_t>(state.next - src);
    return result;
}

vemo_result pushDecodeHeld(Codec& codec, PushDecoder& decoder, vemo_in_buffer& in,
                           std::uint32_t* length) {
    RangeDecoder& state = codec.coder.decoder;
    const auto* src = static_cast<const std::uint8_t*>(in.src);
    codec.reader.openMemory(src + in.pos, windowLeft(in));
    state.in = &codec.reader;
    state.next = src + in.pos;
    state.end = src + in.size;
    vemo_result result = VEMO_PENDING;
    for (;;) {
        // Held bytes count as handed out, so the walk never waits for room;
        // decoder.last keeps the length of a block that ended full.
        decoder.delivered = decoder.p;
        const Stop stop = advance(codec, decoder, kBlockSize);
        if (stop == Stop::kDamaged || decoder.blocks > 1) {
            result = VEMO_DAMAGED;  // a second block began
            break;
        }
        if (stop == Stop::kInput) {
            break;
        }
        if (stop == Stop::kEnded) {
            // A block that ended full left p at 0 and its length in last.
            *length = decoder.p != 0 ? decoder.p : decoder.last;
            result = VEMO_OK;
            break;
        }
        // kRoom: the block just filled, its end comes next; kBlock: it ended.
    }
    in.pos = static_cast<std::size_t>(state.next - src);
    return result;
}

}  // namespace vemo::lzp

#include "lzp/lzp_codec.h"

namespace vemo::lzp {
namespace {

using coding::SymbolCoder;

Status writerStatus(const coding::ByteWriter& writer) {
    if (writer.failed) {
        return Status::kWriteError;
    }
    return writer.overflow ? Status::kOutputFull : Status::kOk;
}

// Number of bytes from `position` that equal those from `predicted`, bounded
// by `length`; the source may overlap the bytes compared.
std::int32_t agreement(const std::uint8_t* block, std::int32_t predicted, std::int32_t position,
                       std::int32_t length) {
    std::int32_t k = 0;
    while (position + k < length && block[predicted + k] == block[position + k]) {
        ++k;
    }
    return k;
}

void encodeMatchLength(SymbolCoder& coder, std::uint32_t context, std::int32_t length) {
    std::uint32_t rest = static_cast<std::uint32_t>(length - kMinMatch);
    while (rest >= kLengthEscape) {
        coder.encode(context, kLengthEscape);
        rest -= kLengthEscape;
    }
    coder.encode(context, rest);
}

void encodeBlock(Codec& codec, std::int32_t length) {
    SymbolCoder& coder = codec.coder;
    MatchPredictor& predictor = codec.predictor;
    const std::uint8_t* block = codec.block;
    predictor.reset();
    codec.excluded = kNoExclusion;
    std::int32_t p = 0;
    for (; p < kFirstPredicted && p < length; ++p) {
        coder.encode(kFlagContext, kFlagLiteral);
        coder.encode(0, block[p]);
    }
    while (p < length) {
        const auto q = static_cast<std::int32_t>(predictor.lookup(block, static_cast<std::uint32_t>(p)));
        predictor.update(static_cast<std::uint32_t>(p));
        const std::int32_t len = agreement(block, q, p, length);
        if (len >= kMinMatch) {
            coder.encode(kFlagContext, kFlagMatch);
            encodeMatchLength(coder, predictor.lengthContext, len);
            // q + len < p + len <= length: the continuation byte is in the block.
            codec.excluded = block[q + len];
            p += len;
        } else {
            coder.encode(kFlagContext, kFlagLiteral);
            if (codec.excluded == kNoExclusion) {
                coder.encode(block[p - 1], block[p]);
            } else {
                coder.encodeExcluding(block[p - 1], block[p], static_cast<std::uint32_t>(codec.excluded));
                codec.excluded = kNoExclusion;
            }
            ++p;
        }
    }
    codec.position = p;
}

// Decodes one block into codec.block, starting with `flag` (not kFlagEnd) in
// hand for position 0; returns the block's length. The block ends at
// kBlockSize bytes or on kFlagEnd. If the input runs out, the token being
// decoded is dropped, so that every byte returned rests on real input.
std::int32_t decodeBlock(Codec& codec, std::uint32_t flag) {
    SymbolCoder& coder = codec.coder;
    MatchPredictor& predictor = codec.predictor;
    std::uint8_t* block = codec.block;
    predictor.reset();
    codec.excluded = kNoExclusion;

    // Positions 0-3: any flag but kFlagEnd announces a literal in table 0.
    std::int32_t p = 0;
    std::int32_t tokenStart = 0;
    for (;;) {
        block[p] = static_cast<std::uint8_t>(coder.decode(0));
        ++p;
        if (p == kFirstPredicted) {
            break;
        }
        tokenStart = coder.cutShort ? tokenStart : p;
        flag = coder.decode(kFlagContext);
        if (flag == kFlagEnd) {
            return coder.cutShort ? tokenStart : p;
        }
    }

    tokenStart = coder.cutShort ? tokenStart : p;
    flag = coder.decode(kFlagContext);
    while (flag != kFlagEnd) {
        std::uint32_t predicted = predictor.lookup(block, static_cast<std::uint32_t>(p));
        predictor.update(static_cast<std::uint32_t>(p));
        if (flag == kFlagMatch) {
            const std::uint32_t context = predictor.lengthContext;
            std::int32_t count = kMinMatch;
            std::uint32_t symbol = coder.decode(context);
            while (symbol == kLengthEscape) {
                // Saturate: a damaged run of escapes must not wrap the count;
                // the copy is cut at the block end in any case.
                count = count >= kBlockSize - static_cast<std::int32_t>(kLengthEscape)
                            ? kBlockSize
                            : count + static_cast<std::int32_t>(kLengthEscape);
                symbol = coder.decode(context);
            }
            count = count >= kBlockSize ? kBlockSize : count + static_cast<std::int32_t>(symbol);
            // Forward, byte by byte: an overlapping source repeats itself.
            for (; count > 0 && p < kBlockSize; --count) {
                block[p++] = block[predicted++];
            }
            // predicted < p still, so the continuation byte is a decoded one.
            codec.excluded = block[predicted];
        } else if (codec.excluded == kNoExclusion) {
            block[p] = static_cast<std::uint8_t>(coder.decode(block[p - 1]));
            ++p;
        } else {
            block[p] = static_cast<std::uint8_t>(
                coder.decodeExcluding(block[p - 1], static_cast<std::uint32_t>(codec.excluded)));
            codec.excluded = kNoExclusion;
            ++p;
        }
        if (p >= kBlockSize) {
            break;
        }
        tokenStart = coder.cutShort ? tokenStart : p;
        flag = coder.decode(kFlagContext);
    }
    return coder.cutShort ? tokenStart : p;
}

}  // namespace

Status compress(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    coder.encoder.start(codec.writer);
    coder.init();
    for (;;) {
        const auto length = static_cast<std::int32_t>(
            codec.reader.readBlock(codec.block, static_cast<std::size_t>(kBlockSize)));
        if (length == 0) {
            break;
        }
        encodeBlock(codec, length);
    }
    coder.encode(kFlagContext, kFlagEnd);
    coder.encoder.flush();
    codec.writer.flush();
    if (codec.reader.failed) {
        return Status::kReadError;
    }
    return writerStatus(codec.writer);
}

Status decompress(Codec& codec) {
    SymbolCoder& coder = codec.coder;
    coder.decoder.start(codec.reader);
    coder.init();
    std::uint32_t flag = coder.decode(kFlagContext);
    while (flag != kFlagEnd) {
        codec.position = decodeBlock(codec, flag);
        codec.writer.writeBlock(codec.block, static_cast<std::size_t>(codec.position));
        if (codec.writer.failed || codec.writer.overflow) {
            break;  // nothing more can be delivered
        }
        flag = coder.decode(kFlagContext);
    }
    codec.writer.flush();
    if (codec.reader.failed) {
        return Status::kReadError;
    }
    const Status written = writerStatus(codec.writer);
    if (written != Status::kOk) {
        return written;
    }
    // A well-formed stream is consumed exactly to its last byte.
    if (coder.cutShort || !codec.reader.atEnd()) {
        return Status::kDamaged;
    }
    return Status::kOk;
}

}  // namespace vemo::lzp

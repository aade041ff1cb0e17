// Streams that no encoder writes, coded symbol by symbol through the
// project's own SymbolCoder, for the decoder's damage tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "coding/byte_stream.h"
#include "coding/symbol_coder.h"

namespace vemo::test {

// The literals "wxyz" at positions 0-3, then at position 4 a match (from
// position 0, in table kLengthContextOrder2, as the empty predictor gives)
// coded as `escapes` escape symbols and the last length symbol `last`,
// then the end mark. The match's length is 2 + 255 * escapes + last; the
// room left in the block at position 4 is 16,777,212 bytes, 65,792
// escapes and 250. A match that fills the block exactly is followed by the
// end mark as the next block's first flag.
inline std::vector<std::uint8_t> streamWithMatchAt4(std::uint32_t escapes, std::uint32_t last) {
    std::vector<std::uint8_t> stream(4096 + escapes / 64);
    const auto writer = std::make_unique<coding::ByteWriter>();
    writer->openMemory(stream.data(), stream.size());
    const auto coder = std::make_unique<coding::SymbolCoder>();
    coder->encoder.start(*writer);
    coder->init();
    for (const char literal : {'w', 'x', 'y', 'z'}) {
        coder->encode(coding::kFlagContext, coding::kFlagLiteral);
        coder->encode(0, static_cast<std::uint8_t>(literal));
    }
    coder->encode(coding::kFlagContext, coding::kFlagMatch);
    for (std::uint32_t i = 0; i < escapes; ++i) {
        coder->encode(coding::kLengthContextOrder2, 255);
    }
    coder->encode(coding::kLengthContextOrder2, last);
    coder->encode(coding::kFlagContext, coding::kFlagEnd);
    coder->encoder.flush();
    writer->flush();
    stream.resize(writer->overflow ? 0 : static_cast<std::size_t>(writer->written()));
    return stream;
}

}  // namespace vemo::test

// The predictor's two-step form, lookup then update, that the tests hold
// the coders' one-call form (MatchPredictor::lookupAndUpdate, and record
// for a literal) against: a lookup keeps its contexts and its length table,
// and update records the position for them.
#pragma once

#include <cassert>
#include <cstdint>

#include "lzp/match_predictor.h"

namespace vemo::test {

struct ReferencePredictor {
    lzp::MatchPredictor tables;
    std::uint32_t lastContext4 = 0;
    std::uint32_t lastContext2 = 0;
    std::uint32_t lastHash = 0;
    std::uint32_t lengthContext = lzp::kLengthContextOrder2;

    void reset() { tables.reset(); }

    // The prediction for `position`, which reads block[position - 4 ..
    // position - 1]; changes no table.
    std::uint32_t lookup(const std::uint8_t* block, std::uint32_t position) {
        assert(position >= 4);
        lastContext4 = lzp::contextBefore(block, position);
        lastContext2 = lastContext4 >> 16;
        lastHash = lzp::order4Hash(lastContext4);
        const std::uint32_t predicted =
            tables.predict(block, lastContext4, lastHash, lengthContext);
        assert(predicted < position);
        return predicted;
    }

    // Records `position` for the contexts of the lookup just made there.
    void update(std::uint32_t position) { tables.record(lastContext4, lastHash, position); }
};

}  // namespace vemo::test

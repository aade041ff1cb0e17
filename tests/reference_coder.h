// The plain forms that the tests and bench/range_floor hold the coder's
// own against: the range decoder's target in two divisions, a frequency
// table's linear scans, and the SymbolCoder's exclusions on its own state.
#pragma once

#include <cassert>
#include <cstdint>

#include "coding/range_coder.h"
#include "coding/symbol_coder.h"

namespace vemo::test {

// A table of 256 counts, adapted and halved one count at a time: the
// numbers the coder's GroupedTables must give.
struct FrequencyTable {
    std::uint32_t counts[256];
    std::uint32_t total;

    void adapt(std::uint32_t symbol) {
        if (total > coding::kRescaleLimit) {
            halve();
        }
        counts[symbol] += coding::kCountStep;
        total += coding::kCountStep;
    }
    void halve() {
        std::uint32_t sum = 0;
        for (std::uint32_t& c : counts) {
            c -= c >> 1;
            sum += c;
        }
        total = sum;
    }
};

// Divides the decoder's range by totFreq and returns the count the coded
// value lies at (below totFreq for a well-formed stream), as a decoder
// without the coder's shortcuts does; consume() follows.
inline std::uint32_t target(coding::RangeDecoder& decoder, std::uint32_t totFreq) {
    return decoder.offset / decoder.divideRange(totFreq);
}

// Sum of the counts of the symbols below `symbol`.
inline std::uint32_t cumulative(const FrequencyTable& table, std::uint32_t symbol) {
    std::uint32_t sum = 0;
    for (std::uint32_t s = 0; s < symbol; ++s) {
        sum += table.counts[s];
    }
    return sum;
}

// The first symbol whose running sum passes `target`, below the total, and
// its cumulative count in `cum`: the plain scan from symbol 0, which never
// chooses a count of 0.
inline std::uint32_t findSymbol(const FrequencyTable& table, std::uint32_t target,
                                std::uint32_t& cum) {
    assert(target < table.total);
    std::uint32_t sum = 0;
    std::uint32_t s = 0;
    while (target >= sum + table.counts[s]) {
        sum += table.counts[s];
        ++s;
    }
    cum = sum;
    return s;
}

// SymbolCoder::encodeExcludingWith and decodeExcludingWith on the coder's
// own encoder and decoder, as encode and decode are.
inline void encodeExcluding(coding::SymbolCoder& coder, std::uint32_t context, std::uint32_t symbol,
                            std::uint32_t excluded) {
    coder.encodeExcludingWith(coder.encoder, context, symbol, excluded);
}

inline std::uint32_t decodeExcluding(coding::SymbolCoder& coder, std::uint32_t context,
                                     std::uint32_t excluded) {
    return coder.decodeExcludingWith(coder.decoder, context, excluded);
}

}  // namespace vemo::test

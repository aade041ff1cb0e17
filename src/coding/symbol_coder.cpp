#include "coding/symbol_coder.h"

namespace vemo::coding {

std::uint32_t FrequencyTable::cumulative(std::uint32_t symbol) const {
    std::uint32_t sum = 0;
    for (std::uint32_t s = 0; s < symbol; ++s) {
        sum += counts[s];
    }
    return sum;
}

std::uint32_t FrequencyTable::findSymbol(std::uint32_t target, std::uint32_t& cum) const {
    // Equivalent to searching on through symbol 0 again and again, but
    // bounded: a cut stream can give targets of millions of rounds.
    const std::uint32_t rounds = takeWholeRounds(target, total);
    std::uint32_t sum = 0;
    std::uint32_t s = 0;
    while (target >= sum + counts[s]) {
        sum += counts[s];
        ++s;
    }
    cum = rounds + sum;
    return s;
}

void FrequencyTable::halve() {
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) {
        c -= c >> 1;
        sum += c;
    }
    total = sum;
}

namespace {

// The tables every literal and length context starts with: each count 1.
// Built once; init() copies them, which costs less than a rebuild per table.
struct FlatTables {
    EncodingTable encoding;
    DecodingTable decoding;
    FlatTables() {
        std::uint32_t flat[256];
        for (std::uint32_t& c : flat) {
            c = 1;
        }
        encoding.rebuild(flat);
        decoding.rebuild(flat);
    }
};

const FlatTables& flatTables() {
    static const FlatTables tables;
    return tables;
}

}  // namespace

void SymbolCoder::init(Sides sides) {
    const FlatTables& flat = flatTables();
    if (sides != Sides::kDecoding) {
        for (EncodingTable& table : encoding) {
            table = flat.encoding;
        }
    }
    if (sides != Sides::kEncoding) {
        for (DecodingTable& table : decoding) {
            table = flat.decoding;
        }
    }
    for (FrequencyTable& table : flagTables) {
        for (std::uint32_t& c : table.counts) {
            c = 0;
        }
        table.counts[kFlagLiteral] = table.counts[kFlagMatch] = table.counts[kFlagEnd] = 1;
        table.total = 3;
    }
    history = 0;
    flagContext = kFlagContext;
    endSeen = false;
    cutShort = false;
}

}  // namespace vemo::coding

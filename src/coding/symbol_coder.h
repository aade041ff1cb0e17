// Adaptive order-0 frequency tables over the range coder, and the coding
// contexts that select them.
//
// Every table starts flat and adapts by adding kCountStep to the symbol just
// coded; when the total in force for a coding exceeds kRescaleLimit the whole
// table is halved first, rounding up, so a non-zero count never becomes zero
// and a symbol that could be coded once can always be coded again.
//
// The encoder and the decoder stay in step only because they make the same
// calls with the same contexts in the same order: the interval of a symbol is
// always taken from the table as it stood before that symbol's adaptation,
// and the adaptation reads nothing of the range coder's state.
#pragma once

#include <cstdint>

#include "coding/range_coder.h"

namespace vemo::coding {

inline constexpr int kTableCount = 274;
inline constexpr std::uint32_t kCountStep = 128;
inline constexpr std::uint32_t kRescaleLimit = 65536;

// Context numbers: 0-255 literal tables (by the byte before), 256 and 257
// the two length tables, 258-273 the flag tables chosen by the flag history.
inline constexpr std::uint32_t kLengthContextOrder4 = 256;
inline constexpr std::uint32_t kLengthContextOrder2 = 257;
inline constexpr std::uint32_t kFlagContext = 258;

inline constexpr std::uint32_t kFlagLiteral = 0;
inline constexpr std::uint32_t kFlagMatch = 1;
inline constexpr std::uint32_t kFlagEnd = 2;

struct FrequencyTable {
    std::uint32_t counts[256];
    std::uint32_t total;

    // Sum of the counts of the symbols below `symbol`.
    std::uint32_t cumulative(std::uint32_t symbol) const;

    // The symbol whose interval holds `target`, and its cumulative count. A
    // target of `total` or more (damaged input only) is taken as whole rounds
    // through the table plus target mod total; the rounds stay in `cum`.
    std::uint32_t findSymbol(std::uint32_t target, std::uint32_t& cum) const;

    void adapt(std::uint32_t symbol);
    void halve();
};

struct SymbolCoder {
    FrequencyTable tables[kTableCount];
    std::uint32_t history = 0;       // last four flags, the latest in bit 0
    std::uint32_t flagContext = kFlagContext;
    std::uint32_t savedCount = 0;
    bool endSeen = false;
    bool cutShort = false;           // a decode was refused: the input ran out
    RangeEncoder encoder;
    RangeDecoder decoder;

    // Sets the tables and the flag state to their start values; leaves the
    // range coder alone (it is started before init is called).
    void init();

    // REQUIRES: context is 0-257 or kFlagContext; symbol has a non-zero count.
    void encode(std::uint32_t context, std::uint32_t symbol);
    // REQUIRES: context is a literal table; excluded != symbol.
    void encodeExcluding(std::uint32_t context, std::uint32_t symbol, std::uint32_t excluded);

    // Once kFlagEnd has been decoded, every decode returns kFlagEnd at once,
    // reads nothing and changes nothing. So does a decode after the input was
    // read past its end (the stream is cut or damaged, and a symbol decided
    // now would rest on invented bytes); it also sets `cutShort`.
    std::uint32_t decode(std::uint32_t context);
    // The result is never `excluded`.
    std::uint32_t decodeExcluding(std::uint32_t context, std::uint32_t excluded);

private:
    std::uint32_t refuse() {
        cutShort = cutShort || !endSeen;
        return kFlagEnd;
    }
    FrequencyTable& tableOf(std::uint32_t context) {
        return tables[context == kFlagContext ? flagContext : context];
    }
    void shiftHistory(std::uint32_t flag) {
        history = ((history << 1) | flag) & 15;
        flagContext = kFlagContext + history;
    }
};

}  // namespace vemo::coding

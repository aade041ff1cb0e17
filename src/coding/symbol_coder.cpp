#include "coding/symbol_coder.h"

namespace vemo::coding {

void FlagTable::halve() {
    std::uint32_t sum = 0;
    for (std::uint32_t s = 0; s <= kFlagEnd; ++s) {
        counts[s] -= counts[s] >> 1;
        sum += counts[s];
    }
    total = sum;
}

namespace {

// The table every literal and length context starts with, each count 1,
// built by the compiler: init() copies it, which costs less than a rebuild
// per table.
constexpr GroupedTable flatTable() {
    std::uint32_t flat[256] = {};
    for (std::uint32_t& c : flat) {
        c = 1;
    }
    GroupedTable table{};
    table.rebuild(flat);
    return table;
}

constexpr GroupedTable kFlat = flatTable();

}  // namespace

void SymbolCoder::init() {
    if (!tablesFlat) {
        for (GroupedTable& table : tables) {
            table = kFlat;
        }
    }
    tablesFlat = false;
    for (FlagTable& table : flagTables) {
        table.counts[kFlagLiteral] = table.counts[kFlagMatch] = table.counts[kFlagEnd] = 1;
        table.total = 3;
    }
    for (std::uint64_t& reciprocal : flagReciprocals) {
        reciprocal = reciprocalOf(3);
    }
    history = 0;
    endSeen = false;
    cutShort = false;
}

void SymbolCoder::restore(const std::uint8_t* contexts, std::size_t size) {
    bool used[kFlagContext] = {};
    used[0] = used[kLengthContextOrder4] = used[kLengthContextOrder2] = true;
    for (std::size_t i = 0; i < size; ++i) {
        used[contexts[i]] = true;
    }
    for (std::uint32_t t = 0; t < kFlagContext; ++t) {
        if (used[t]) {
            tables[t] = kFlat;
        }
    }
    tablesFlat = true;
}

}  // namespace vemo::coding

// The decoder's search of a literal or length table (grouped_table.h): the
// symbol whose interval holds a target, found on the table's sums, at most
// two cache lines of them (the group starts, then the group's runs).
//
// The search returns the first symbol whose running sum passes the target,
// as the plain scan from symbol 0 does, so a count of 0 (an excluded symbol)
// is never chosen. In a group whose sum passes 2^16 (grouped_table.h) the
// runs have wrapped, and the search adds up the group's counts instead.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/grouped_table.h"

namespace vemo::coding {

// The target offset / r of a decoder that divided its range by the total
// in force into r, in the full table: with kExcluding, that of a table
// whose symbol starting at heldStart has its count `held` taken out is
// `held` more from the held symbol on. A mask, not a branch: which side of
// it a target falls is as good as random.
template <bool kExcluding>
inline std::uint32_t fullTarget(std::uint32_t offset, std::uint32_t r, std::uint32_t heldStart,
                                std::uint32_t held) {
    std::uint32_t target = offset / r;
    if constexpr (kExcluding) {
        target += held & (0u - static_cast<std::uint32_t>(target >= heldStart));
    }
    return target;
}

// What a search finds: the symbol and its interval, cum = c[0] + ... +
// c[symbol - 1] and freq = c[symbol].
struct FoundSymbol {
    std::uint32_t symbol;
    std::uint32_t cum;
    std::uint32_t freq;
};

namespace scalar {

// The search within group g for `rest` = target - starts[g], adding up the
// counts: right whatever the group's sum.
inline FoundSymbol findInGroup(const GroupedTable& table, std::uint32_t g, std::uint32_t rest) {
    std::uint32_t s = g * 16;
    std::uint32_t run = 0;
    std::uint32_t c = table.count(s);
    while (rest >= run + c) {
        run += c;
        ++s;
        c = table.count(s);
    }
    return {s, table.starts[g] + run, c};
}

// The first symbol s with target < c[0] + ... + c[s], for a target below
// the total, and its interval.
inline FoundSymbol find(const GroupedTable& table, std::uint32_t target) {
    assert(target < table.total());
    std::uint32_t g = 0;
    while (table.starts[g + 1] <= target) {
        ++g;
    }
    return findInGroup(table, g, target - table.starts[g]);
}

}  // namespace scalar

}  // namespace vemo::coding

// The form of a literal or length table that both sides code with: the
// counts kept as sums, so that a symbol's interval is two loads and a
// subtraction, a search (decoding_tables.h) two vector comparisons, and an
// adaptation three vector additions, on two or three cache lines of the
// table.
//
// GroupedTable holds, for the counts c[0..255] of its table, in 16 groups
// of 16 symbols:
//   starts[g]      c[0] + ... + c[16g - 1], g = 0..16: the start of group g,
//                  so starts[0] = 0 and starts[16] is the total;
//   runs[18g + j]  c[16g] + ... + c[16g + j - 1] modulo 2^16, j = 0..16: the
//                  running sum within group g before its symbol j, so
//                  runs[18g] = 0; runs[18g + 17] is 0 and never read, so
//                  that the groups lie 36 bytes apart, nine steps of 4
//                  (the AVX2 search, x86/avx2.h, finds the group as 4g and
//                  reaches its runs in one address computation).
// A symbol s = 16g + j then has cum = starts[g] + runs[18g + j] and freq =
// runs[18g + j + 1] - runs[18g + j] modulo 2^16, exactly within the bounds
// below; in a table that may hold a wide group the interval adds up the
// counts before the symbol instead (intervalOf).
//
// Bounds. Every count is below 2^16: at most 65,410, also during an
// exclusion. A group's sum is ordinarily below 2^16 too, since a total of
// at most 65,664 is spread over at least 240 counts of 1 or more outside
// the group; only a table whose excluded count came back unhalved can hold
// a group past 2^16, and its total is then at most 131,074. So the table
// keeps the sums within a group as 16-bit running sums, which are the sums
// themselves in an ordinary group and exact modulo 2^16 in a wide one,
// where a count is still the difference of two neighbouring runs; the few
// operations that need a sum across a wide group add up its counts
// instead. Every operation on the table keeps and relies on these bounds
// (the arithmetic itself needs only counts below 2^16 and a total below
// 2^31, which debug builds check) and on the sums matching the counts.
//
// Every change of a count goes through add() or addFixed(), which raise
// the sums after it, and a halving rebuilds them. The scalar forms here
// are the reference and the build's own forms where there are no others;
// the forms for one processor, which give the same numbers, are in a
// folder of their own (x86/), and forms.h chooses among them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

namespace vemo::coding {

inline constexpr std::uint32_t kGroupCount = 16;
inline constexpr std::uint32_t kRunStride = 18;

// Where the run before `symbol` = 16g + j is: at 18g + j.
inline std::uint32_t runIndex(std::uint32_t symbol) { return symbol + (symbol >> 4) * 2; }

// The reciprocal of a total d, for range / d by one multiplication
// (multiplyHigh, machine.h): m = 2^64 / d + e with 0 <= e < 2^32 / d, for
// which the high half of n * m is floor(n / d) for every n below 2^32.
// With n = q * d + f, f < d: n * m / 2^64 = q + f / d + n * e / 2^64, and
// n * e / 2^64 < 2^32 * e / 2^64 < 1 / d keeps that below q + 1.
//
// m comes from a division in doubles, off the integer divider, which the
// decoder's other divisions keep busy: the quotient is within 2^11 / d of
// 2^64 / d (the division's rounding, one part in 2^53), the conversion
// cuts less than 1 more, and 2^11 added makes e at least 0 and below
// 2^11 + 2^11 / d + 1, far below 2^32 / d for every d up to kMaxTotFreq's
// 131,074 (32,767). From d = 3 on the quotient is below 2^63, so a signed
// conversion serves. The division moves to the adaptation, which nothing
// waits for, from the chain of one symbol to the next, where the integer
// division of the range cost about three times the multiplication.
constexpr std::uint64_t reciprocalOf(std::uint32_t total) {
    assert(total >= 3);
    constexpr double kTwoTo64 = 18446744073709551616.0;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(kTwoTo64 / total)) + 2048;
}

struct alignas(64) GroupedTable {
    std::uint32_t starts[20];  // 17 used, padded for whole 16-byte loads
    std::uint16_t runs[kGroupCount * kRunStride];
    // reciprocalOf(total()), set by rebuild and by the SymbolCoder after
    // every change of the total; in the alignment's padding.
    std::uint64_t reciprocal;

    std::uint32_t total() const { return starts[kGroupCount]; }

    std::uint32_t count(std::uint32_t symbol) const {
        const std::uint16_t* run = runs + runIndex(symbol);
        return static_cast<std::uint16_t>(run[1] - run[0]);
    }

    // Sets the sums for `counts` (each below 2^16).
    constexpr void rebuild(const std::uint32_t* counts) {
        std::uint32_t total = 0;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            starts[g] = total;
            std::uint32_t run = 0;
            for (std::uint32_t j = 0; j < 16; ++j) {
                assert(counts[g * 16 + j] <= 0xFFFFu);
                runs[g * kRunStride + j] = static_cast<std::uint16_t>(run);
                run += counts[g * 16 + j];
            }
            runs[g * kRunStride + 16] = static_cast<std::uint16_t>(run);
            runs[g * kRunStride + 17] = 0;
            total += run;
        }
        assert(total < 1u << 31);
        starts[kGroupCount] = total;
        starts[17] = starts[18] = starts[19] = 0;
        reciprocal = reciprocalOf(total);
    }
};

static_assert(sizeof(GroupedTable) == 704, "eleven cache lines, the reciprocal in the padding");

// A symbol's interval: cum = c[0] + ... + c[symbol - 1], freq = c[symbol].
struct Interval {
    std::uint32_t cum;
    std::uint32_t freq;
};

// The run before a coded symbol is below its group's sum by at least the
// symbol's own count, so it can have wrapped only if the group's sum passes
// 2^16, and then the table's total is at least 2^16 + 1 + 239 (the counts
// outside the group, one of which may be held out): above kNarrowTotal.
inline constexpr std::uint32_t kNarrowTotal = 0xFFFFu + 240;

// The interval of `symbol`, for every table whatever its groups' sums.
inline Interval intervalOf(const GroupedTable& table, std::uint32_t symbol) {
    const std::uint16_t* run = table.runs + runIndex(symbol);
    const std::uint32_t start = table.starts[symbol >> 4];
    const auto freq = static_cast<std::uint32_t>(static_cast<std::uint16_t>(run[1] - run[0]));
    if (table.total() > kNarrowTotal) [[unlikely]] {
        // Perhaps a wide group, whose runs have wrapped: each count is exact.
        std::uint32_t sum = start;
        for (const std::uint16_t* r = run - (symbol & 15); r != run; ++r) {
            sum += static_cast<std::uint16_t>(r[1] - r[0]);
        }
        return {sum, freq};
    }
    return {start + run[0], freq};
}

namespace scalar {

// Keeps the sums in step with c[symbol] += amount (modulo 2^32, so that a
// subtraction is the addition of its negation; the runs modulo 2^16).
inline void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
    std::uint16_t* runs = table.runs + std::size_t{symbol >> 4} * kRunStride;
    for (std::uint32_t j = (symbol & 15) + 1; j <= 16; ++j) {
        runs[j] = static_cast<std::uint16_t>(runs[j] + amount);
    }
    for (std::uint32_t g = (symbol >> 4) + 1; g <= kGroupCount; ++g) {
        table.starts[g] += amount;
    }
}

template <std::uint32_t kAmount>
inline void addFixed(GroupedTable& table, std::uint32_t symbol) {
    add(table, symbol, kAmount);
}

// Every count c becomes c - (c >> 1), the halving of symbol_coder.h.
inline void halve(GroupedTable& table) {
    std::uint32_t total = 0;
    for (std::uint32_t g = 0; g < kGroupCount; ++g) {
        table.starts[g] = total;
        std::uint16_t* runs = table.runs + std::size_t{g} * kRunStride;
        std::uint32_t before = 0;  // the old run before symbol j
        std::uint32_t sum = 0;
        for (std::uint32_t j = 1; j <= 16; ++j) {
            const std::uint32_t after = runs[j];
            const std::uint32_t c = static_cast<std::uint16_t>(after - before);
            before = after;
            sum += c - (c >> 1);
            runs[j] = static_cast<std::uint16_t>(sum);
        }
        total += sum;
    }
    table.starts[kGroupCount] = total;
}

}  // namespace scalar

}  // namespace vemo::coding

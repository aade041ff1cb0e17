// The decoder's form of a literal or length table: the same counts, kept
// only as running sums, packed so that a decoded symbol touches two cache
// lines of its table (the group ends, then half a line of running sums)
// instead of the five or six of counts, bounds and 32-bit sums.
//
// DecodingTable holds, for the counts c[0..255] of its table:
//   ends[g]  c[0] + ... + c[16g + 15], g = 0..15: the end of group g, so
//            ends[15] is the total;
//   runs[s]  c[16g] + ... + c[s] modulo 2^16 for s in group g, the running
//            sum within the group, s included.
// Within the bounds of grouped_counts.h a count is exactly the difference
// of two neighbouring runs modulo 2^16, and a search in a wide group adds
// up its counts instead (scalar::findInGroup).
//
// The search returns the first symbol whose running sum passes the target,
// as the plain scan from symbol 0 does, so a count of 0 (an excluded symbol)
// is never chosen.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/grouped_counts.h"

namespace vemo::coding {

struct alignas(64) DecodingTable {
    std::uint32_t ends[kGroupCount];
    std::uint16_t runs[256];

    std::uint32_t total() const { return ends[kGroupCount - 1]; }

    // The running sum within the group before `symbol` (0 at a group start).
    std::uint32_t runBefore(std::uint32_t symbol) const {
        return (symbol & 15) == 0 ? 0u : runs[symbol - 1];
    }
    std::uint32_t count(std::uint32_t symbol) const {
        return static_cast<std::uint16_t>(runs[symbol] - runBefore(symbol));
    }
    // c[0] + ... + c[16g - 1], the sum of the groups below g.
    std::uint32_t groupStart(std::uint32_t g) const { return g == 0 ? 0u : ends[g - 1]; }

    // c[0] + ... + c[symbol - 1], exact also in a group past 2^16.
    std::uint32_t cumulative(std::uint32_t symbol) const {
        const std::uint32_t g = symbol >> 4;
        const std::uint32_t start = groupStart(g);
        if (ends[g] - start <= 0xFFFFu) [[likely]] {
            return start + runBefore(symbol);
        }
        std::uint32_t sum = start;
        for (std::uint32_t s = g * 16; s < symbol; ++s) {
            sum += count(s);
        }
        return sum;
    }

    // Sets the sums for `counts` (each below 2^16).
    constexpr void rebuild(const std::uint32_t* counts) {
        std::uint32_t total = 0;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            std::uint32_t run = 0;
            for (std::uint32_t s = g * 16; s < g * 16 + 16; ++s) {
                assert(counts[s] <= 0xFFFFu);
                run += counts[s];
                runs[s] = static_cast<std::uint16_t>(run);
            }
            total += run;
            ends[g] = total;
        }
        assert(total < 1u << 31);
    }

    // Every count c becomes c - (c >> 1), as FrequencyTable::halve does.
    void halve() {
        std::uint32_t counts[256];
        for (std::uint32_t s = 0; s < 256; ++s) {
            const std::uint32_t c = count(s);
            counts[s] = c - (c >> 1);
        }
        rebuild(counts);
    }
};

// What a search finds: the symbol and its interval, cum = c[0] + ... +
// c[symbol - 1] and freq = c[symbol].
struct FoundSymbol {
    std::uint32_t symbol;
    std::uint32_t cum;
    std::uint32_t freq;
};

namespace scalar {

// The search within group g for `rest` = target - groupStart(g), adding up
// the counts: right whatever the group's sum.
inline FoundSymbol findInGroup(const DecodingTable& table, std::uint32_t g, std::uint32_t rest) {
    std::uint32_t s = g * 16;
    std::uint32_t run = 0;
    std::uint32_t c = table.count(s);
    while (rest >= run + c) {
        run += c;
        ++s;
        c = table.count(s);
    }
    return {s, table.groupStart(g) + run, c};
}

// The first symbol s with target < c[0] + ... + c[s], for a target below
// the total, and its interval.
inline FoundSymbol find(const DecodingTable& table, std::uint32_t target) {
    assert(target < table.total());
    std::uint32_t g = 0;
    while (table.ends[g] <= target) {
        ++g;
    }
    return findInGroup(table, g, target - table.groupStart(g));
}

// Keeps the sums in step with c[symbol] += amount (modulo 2^32, so that a
// subtraction is the addition of its negation; the runs modulo 2^16).
inline void add(DecodingTable& table, std::uint32_t symbol, std::uint32_t amount) {
    for (std::uint32_t s = symbol; s < (symbol | 15) + 1; ++s) {
        table.runs[s] = static_cast<std::uint16_t>(table.runs[s] + amount);
    }
    for (std::uint32_t g = symbol >> 4; g < kGroupCount; ++g) {
        table.ends[g] += amount;
    }
}

template <std::uint32_t kAmount>
inline void addFixed(DecodingTable& table, std::uint32_t symbol) {
    add(table, symbol, kAmount);
}

inline void halve(DecodingTable& table) { table.halve(); }

}  // namespace scalar

#ifdef VEMO_SIMD_X86
namespace sse2 {

// Each lane of the four masks is 0 or -1, and the -1 lanes are a suffix of
// the 16 (the sums compared never decrease) that is never empty: returns the
// number of 0 lanes, the position of the first -1.
inline std::uint32_t countAtOrBelow(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    return trailingZeros32(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)));
}

// kRunLanesFrom<kAmount>.lanes[f][i] = kAmount for i >= f, else 0, as
// 16-bit lanes: the addend of the runs of a group from lane f on.
template <std::uint32_t kAmount>
struct RunLanesFrom {
    alignas(32) std::uint16_t lanes[16][16] = {};
    constexpr RunLanesFrom() {
        for (std::uint32_t f = 0; f < 16; ++f) {
            for (std::uint32_t i = 0; i < 16; ++i) {
                lanes[f][i] = i >= f ? static_cast<std::uint16_t>(kAmount) : 0;
            }
        }
    }
};
template <std::uint32_t kAmount>
inline constexpr RunLanesFrom<kAmount> kRunLanesFrom{};

inline FoundSymbol find(const DecodingTable& table, std::uint32_t target) {
    assert(target < table.total());
    // The ends are below 2^31, so signed comparisons are exact; the group is
    // the number of ends at or below the target (never all 16: the last is
    // the total).
    const __m128i t = _mm_set1_epi32(static_cast<int>(target));
    const std::uint32_t* ends = table.ends;
    const std::uint32_t g =
        countAtOrBelow(_mm_cmpgt_epi32(load(ends), t), _mm_cmpgt_epi32(load(ends + 4), t),
                       _mm_cmpgt_epi32(load(ends + 8), t), _mm_cmpgt_epi32(load(ends + 12), t));
    // ends[g - 1] masked to 0 for g = 0, without a branch on g.
    const std::uint32_t start = ends[(g - 1) & 15] & (0u - (g != 0 ? 1u : 0u));
    const std::uint32_t rest = target - start;
    if (ends[g] - start > 0xFFFFu) [[unlikely]] {
        return scalar::findInGroup(table, g, rest);
    }
    // The group's runs are its running sums, all below 2^16: run <= rest
    // exactly where the saturated difference run - rest is 0. Those lanes
    // lead (the runs never decrease) and never include lane 15 (its run is
    // the group's sum, above rest).
    const __m128i r = _mm_set1_epi16(static_cast<short>(rest));
    const std::uint16_t* runs = table.runs + std::size_t{g} * 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i below0 = _mm_cmpeq_epi16(_mm_subs_epu16(load(runs), r), zero);
    const __m128i below1 = _mm_cmpeq_epi16(_mm_subs_epu16(load(runs + 8), r), zero);
    const auto mask =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(below0, below1)));
    const std::uint32_t within = trailingZeros32(~mask);
    // runs[within - 1] masked to 0 for within = 0.
    const std::uint32_t before = runs[(within - 1) & 15] & (0u - (within != 0 ? 1u : 0u));
    return {g * 16 + within, start + before, runs[within] - before};
}

template <std::uint32_t kAmount>
inline void addFixed(DecodingTable& table, std::uint32_t symbol) {
    std::uint16_t* runs = table.runs + (symbol & ~15u);
    const std::uint16_t* runStep = kRunLanesFrom<kAmount>.lanes[symbol & 15];
    const std::uint32_t* endStep = kLanesFrom<kAmount>.lanes[symbol >> 4];
    store(runs, _mm_add_epi16(load(runs), load(runStep)));
    store(runs + 8, _mm_add_epi16(load(runs + 8), load(runStep + 8)));
    for (int i = 0; i < 16; i += 4) {
        store(table.ends + i, _mm_add_epi32(load(table.ends + i), load(endStep + i)));
    }
}

// DecodingTable::halve, eight counts at a time: a count is its run less
// the run before it, 0 at a group's start (halveRuns).
inline void halve(DecodingTable& table) {
    std::uint32_t total = 0;
    for (std::uint32_t g = 0; g < kGroupCount; ++g) {
        std::uint16_t* runs = table.runs + std::size_t{g} * 16;
        const __m128i r0 = load(runs);
        const __m128i r1 = load(runs + 8);
        const __m128i p0 = _mm_slli_si128(r0, 2);
        const __m128i p1 = _mm_or_si128(_mm_slli_si128(r1, 2), _mm_srli_si128(r0, 14));
        __m128i h0;
        __m128i h1;
        halveRuns(r0, r1, p0, p1, h0, h1);
        store(runs, h0);
        store(runs + 8, h1);
        total += static_cast<std::uint32_t>(_mm_extract_epi16(h1, 7));
        table.ends[g] = total;
    }
}

inline void add(DecodingTable& table, std::uint32_t symbol, std::uint32_t amount) {
    // Lane i of the group's runs is raised when i >= symbol % 16, lane j of
    // the ends when j >= symbol / 16.
    const __m128i runStep = _mm_set1_epi16(static_cast<short>(amount));
    const __m128i fromRun = _mm_set1_epi16(static_cast<short>((symbol & 15) - 1));
    const __m128i runLanes0 = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i runLanes1 = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
    std::uint16_t* runs = table.runs + (symbol & ~15u);
    store(runs,
          _mm_add_epi16(load(runs), _mm_and_si128(runStep, _mm_cmpgt_epi16(runLanes0, fromRun))));
    store(runs + 8, _mm_add_epi16(load(runs + 8),
                                  _mm_and_si128(runStep, _mm_cmpgt_epi16(runLanes1, fromRun))));
    const __m128i step = _mm_set1_epi32(static_cast<int>(amount));
    const __m128i fromGroup = _mm_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 16; i += 4) {
        store(table.ends + i,
              _mm_add_epi32(load(table.ends + i),
                            _mm_and_si128(step, _mm_cmpgt_epi32(index, fromGroup))));
        index = _mm_add_epi32(index, _mm_set1_epi32(4));
    }
}

}  // namespace sse2
#endif

#ifdef VEMO_SIMD_X86
namespace decoding = sse2;
#else
namespace decoding = scalar;
#endif

}  // namespace vemo::coding

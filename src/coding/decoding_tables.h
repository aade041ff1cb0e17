// The decoder's search of a literal or length table (grouped_table.h): the
// symbol whose interval holds a target, found on the table's sums, at most
// two cache lines of them (the group starts, then the group's runs).
//
// The search returns the first symbol whose running sum passes the target,
// as the plain scan from symbol 0 does, so a count of 0 (an excluded symbol)
// is never chosen. In a group whose sum passes 2^16 (grouped_counts.h) the
// runs have wrapped, and the search adds up the group's counts instead.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/grouped_counts.h"
#include "coding/grouped_table.h"

namespace vemo::coding {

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

#ifdef VEMO_SIMD_X86
namespace sse2 {

// Each lane of the four masks is 0 or -1, and the -1 lanes are a suffix of
// the 16 (the sums compared never decrease) that is never empty: returns the
// number of 0 lanes, the position of the first -1.
inline std::uint32_t countAtOrBelow(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    return trailingZeros32(static_cast<std::uint32_t>(_mm_movemask_epi8(bytes)));
}

// The search within group g, which starts at `start`, for `rest` = target
// - start.
inline FoundSymbol findInGroup(const GroupedTable& table, std::uint32_t g, std::uint32_t start,
                               std::uint32_t rest) {
    if (table.starts[g + 1] - start > 0xFFFFu) [[unlikely]] {
        return scalar::findInGroup(table, g, rest);
    }
    // The runs after each symbol of the group, runs[1..16], are its running
    // sums, all below 2^16: run <= rest exactly where the saturated
    // difference run - rest is 0. Those lanes lead (the runs never
    // decrease) and never include lane 15 (its run is the group's sum,
    // above rest).
    const __m128i r = _mm_set1_epi16(static_cast<short>(rest));
    const std::uint16_t* runs = table.runs + std::size_t{g} * kRunStride;
    const __m128i zero = _mm_setzero_si128();
    const __m128i below0 = _mm_cmpeq_epi16(_mm_subs_epu16(load(runs + 1), r), zero);
    const __m128i below1 = _mm_cmpeq_epi16(_mm_subs_epu16(load(runs + 9), r), zero);
    const auto mask =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(below0, below1)));
    const std::uint32_t within = trailingZeros32(~mask);
    const std::uint32_t before = runs[within];
    return {g * 16 + within, start + before, runs[within + 1] - before};
}

inline FoundSymbol find(const GroupedTable& table, std::uint32_t target) {
    assert(target < table.total());
    // The group ends, starts[1..16], are below 2^31, so signed comparisons
    // are exact; the group is the number of ends at or below the target
    // (never all 16: the last is the total).
    const __m128i t = _mm_set1_epi32(static_cast<int>(target));
    const std::uint32_t* ends = table.starts + 1;
    const std::uint32_t g =
        countAtOrBelow(_mm_cmpgt_epi32(load(ends), t), _mm_cmpgt_epi32(load(ends + 4), t),
                       _mm_cmpgt_epi32(load(ends + 8), t), _mm_cmpgt_epi32(load(ends + 12), t));
    const std::uint32_t start = table.starts[g];
    return findInGroup(table, g, start, target - start);
}

}  // namespace sse2
#endif

#ifdef VEMO_SIMD_X86
namespace avx2 {

// sse2::find for target = offset / r, where the group is found without
// that division, from r and the offset alone: target >= c exactly where
// offset >= r * c, and every r * c compared lies within r * total <= range,
// so it fits. The division, which only the search within the group needs,
// runs meanwhile: the group's search is then off the chain of latencies
// from one symbol to the next. Requires offset < r * total.
//
// With an exclusion (the decoder's after a match), the group is that of
// the table whose symbol starting at `heldStart` has its count `held` taken
// out: every end past heldStart is `held` lower (none lies within the held
// interval but its own end), and the total in force, the one r was divided
// by, is the reduced one. The search within the group is then made on the
// full table's target; the symbol found is never the held one, and its
// interval is the full table's.
template <bool kExcluding>
VEMO_TARGET_AVX2 inline FoundSymbol findScaled(const GroupedTable& table, std::uint32_t offset,
                                               std::uint32_t r, std::uint32_t heldStart = 0,
                                               std::uint32_t held = 0) {
    const std::uint32_t* ends = table.starts + 1;
    __m256i ends0 = load(ends);
    __m256i ends1 = load(ends + 8);
    if constexpr (kExcluding) {
        const __m256i from = _mm256_set1_epi32(static_cast<int>(heldStart));
        const __m256i less = _mm256_set1_epi32(static_cast<int>(held));
        ends0 = _mm256_sub_epi32(ends0, _mm256_and_si256(less, _mm256_cmpgt_epi32(ends0, from)));
        ends1 = _mm256_sub_epi32(ends1, _mm256_and_si256(less, _mm256_cmpgt_epi32(ends1, from)));
    }
    // Unsigned comparisons as signed ones, both sides offset by 2^31: the
    // lanes whose r * end passes the offset, never none (the last end is the
    // total), and the group is the number of the others.
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i scale = _mm256_set1_epi32(static_cast<int>(r));
    const __m256i o = _mm256_set1_epi32(static_cast<int>(offset ^ 0x80000000u));
    const __m256i past0 =
        _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_mullo_epi32(ends0, scale), sign), o);
    const __m256i past1 =
        _mm256_cmpgt_epi32(_mm256_xor_si256(_mm256_mullo_epi32(ends1, scale), sign), o);
    const std::uint32_t g = trailingZeros32(
        static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(past0))) |
        static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(past1))) << 8);
    std::uint32_t target = offset / r;
    if constexpr (kExcluding) {
        target += held & (0u - static_cast<std::uint32_t>(target >= heldStart));
    }
    const std::uint32_t start = table.starts[g];
    return sse2::findInGroup(table, g, start, target - start);
}

}  // namespace avx2
#endif

#ifdef VEMO_SIMD_X86
namespace decoding = sse2;
#else
namespace decoding = scalar;
#endif

}  // namespace vemo::coding

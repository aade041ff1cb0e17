// Interval sums and symbol search over a table's 256 counts, with the help
// of the sums of its 16 groups of 16 consecutive counts.
//
// They compute exactly the numbers of the plain linear reading
// (FrequencyTable::cumulative and findSymbol): the cumulative count is still
// the sum of every count below the symbol, only added up as at most 15
// group sums plus at most 15 counts; the search still returns the first
// symbol whose running sum passes the target, so a count of 0 is never
// chosen. The SSE2 forms (every x86-64 has SSE2) do both steps without a
// branch; the scalar forms are the fallback for other processors and the
// reference the tests compare the SSE2 forms with.
//
// REQUIRES for all: groups[g] is the sum of counts[16g .. 16g + 15]; every
// sum is below 2^31 (a table's total is at most 131,074).
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VEMO_HAVE_SSE2 1
#endif

namespace vemo::coding {

inline constexpr std::uint32_t kGroupCount = 16;

// counts[0] + ... + counts[symbol - 1].
inline std::uint32_t groupedCumulativeScalar(const std::uint32_t* counts, const std::uint32_t* groups,
                                             std::uint32_t symbol) {
    std::uint32_t sum = 0;
    for (std::uint32_t g = 0; g < symbol >> 4; ++g) {
        sum += groups[g];
    }
    for (std::uint32_t s = symbol & ~15u; s < symbol; ++s) {
        sum += counts[s];
    }
    return sum;
}

// The first symbol s with target < counts[0] + ... + counts[s]; `cum`
// receives the sum below it. REQUIRES: target < the sum of all counts.
inline std::uint32_t groupedFindScalar(const std::uint32_t* counts, const std::uint32_t* groups,
                                       std::uint32_t target, std::uint32_t& cum) {
    std::uint32_t sum = 0;
    std::uint32_t g = 0;
    while (target >= sum + groups[g]) {
        sum += groups[g];
        ++g;
    }
    std::uint32_t s = g * 16;
    while (target >= sum + counts[s]) {
        sum += counts[s];
        ++s;
    }
    cum = sum;
    return s;
}

#ifdef VEMO_HAVE_SSE2
namespace sse2 {

inline std::uint32_t horizontalSum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

// Sum of the first `n` (0-16) of the 16 values at `values`.
inline std::uint32_t sumBelow(const std::uint32_t* values, std::uint32_t n) {
    const __m128i limit = _mm_set1_epi32(static_cast<int>(n));
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4);
    __m128i index = lane;
    __m128i sum = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * i));
        sum = _mm_add_epi32(sum, _mm_and_si128(v, _mm_cmpgt_epi32(limit, index)));
        index = _mm_add_epi32(index, four);
    }
    return horizontalSum(sum);
}

// Inclusive prefix sums of four lanes.
inline __m128i prefix(__m128i v) {
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    return _mm_add_epi32(v, _mm_slli_si128(v, 8));
}

// Of the 16 values at `values`, the number n of leading ones whose running
// sum stays at or below `target`, and in `below` the sum of those n.
// REQUIRES: target < the sum of all 16.
inline std::uint32_t countWithin(const std::uint32_t* values, std::uint32_t target, std::uint32_t& below) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 8));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 12));
    const __m128i p0 = prefix(v0);
    const __m128i p1 = _mm_add_epi32(prefix(v1), _mm_shuffle_epi32(p0, 0xFF));
    const __m128i p2 = _mm_add_epi32(prefix(v2), _mm_shuffle_epi32(p1, 0xFF));
    const __m128i p3 = _mm_add_epi32(prefix(v3), _mm_shuffle_epi32(p2, 0xFF));
    const __m128i t = _mm_set1_epi32(static_cast<int>(target));
    // All sums are below 2^31, so the signed comparison is exact.
    const __m128i m0 = _mm_cmpgt_epi32(p0, t);
    const __m128i m1 = _mm_cmpgt_epi32(p1, t);
    const __m128i m2 = _mm_cmpgt_epi32(p2, t);
    const __m128i m3 = _mm_cmpgt_epi32(p3, t);
    // Running sums never decrease, so the values whose running sum is at or
    // below the target are exactly the leading ones.
    below = horizontalSum(_mm_add_epi32(_mm_add_epi32(_mm_andnot_si128(m0, v0), _mm_andnot_si128(m1, v1)),
                                        _mm_add_epi32(_mm_andnot_si128(m2, v2), _mm_andnot_si128(m3, v3))));
    const std::uint32_t above = 0u - horizontalSum(_mm_add_epi32(_mm_add_epi32(m0, m1), _mm_add_epi32(m2, m3)));
    return 16 - above;
}

}  // namespace sse2

inline std::uint32_t groupedCumulativeSse2(const std::uint32_t* counts, const std::uint32_t* groups,
                                           std::uint32_t symbol) {
    return sse2::sumBelow(groups, symbol >> 4) + sse2::sumBelow(counts + (symbol & ~15u), symbol & 15);
}

inline std::uint32_t groupedFindSse2(const std::uint32_t* counts, const std::uint32_t* groups,
                                     std::uint32_t target, std::uint32_t& cum) {
    std::uint32_t start = 0;
    const std::uint32_t g = sse2::countWithin(groups, target, start);
    std::uint32_t inGroup = 0;
    const std::uint32_t s = g * 16 + sse2::countWithin(counts + g * 16, target - start, inGroup);
    cum = start + inGroup;
    return s;
}
#endif

inline std::uint32_t groupedCumulative(const std::uint32_t* counts, const std::uint32_t* groups,
                                       std::uint32_t symbol) {
#ifdef VEMO_HAVE_SSE2
    return groupedCumulativeSse2(counts, groups, symbol);
#else
    return groupedCumulativeScalar(counts, groups, symbol);
#endif
}

inline std::uint32_t groupedFind(const std::uint32_t* counts, const std::uint32_t* groups, std::uint32_t target,
                                 std::uint32_t& cum) {
#ifdef VEMO_HAVE_SSE2
    return groupedFindSse2(counts, groups, target, cum);
#else
    return groupedFindScalar(counts, groups, target, cum);
#endif
}

}  // namespace vemo::coding

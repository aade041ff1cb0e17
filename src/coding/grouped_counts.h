// The layout behind a literal or length table (grouped_table.h): the
// counts fall into 16 groups of 16, and additions to sums of them are made
// with vector instructions from tables of addends.
//
// Bounds. Every count is below 2^16: at most 65,410, also during an
// exclusion. A group's sum is ordinarily below 2^16 too, since a total of
// at most 65,664 is spread over at least 240 counts of 1 or more outside
// the group; only a table whose excluded count came back unhalved can hold
// a group past 2^16, and its total is then at most 131,074. So the table
// keeps the sums within a group as 16-bit running sums, which
// are the sums themselves in an ordinary group and exact modulo 2^16 in a
// wide one, where a count is still the difference of two neighbouring
// runs; the few operations that need a sum across a wide group add up its
// counts instead. Every operation on the table keeps and relies on these
// bounds (the arithmetic itself needs only counts below 2^16 and a total
// below 2^31, which debug builds check) and on the sums matching the counts.
//
// Every change of a count goes through add() or addFixed(), which raise
// the sums after it, and a halving rebuilds them. The SSE2 forms (every
// x86-64 has SSE2) do the search and the additions without a branch; the
// scalar forms are the fallback for other processors and portable builds
// (VEMO_SIMD_X86, machine.h) and the reference the tests compare the others
// with. The AVX2 forms are compiled for AVX2 whatever the build's flags:
// they are reached only from code that runs after detectCpuFeatures found
// AVX2 (Codec::avx2, lzp_codec.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "coding/machine.h"

namespace vemo::coding {

inline constexpr std::uint32_t kGroupCount = 16;

#ifdef VEMO_SIMD_X86
namespace sse2 {

// Unaligned 16-byte loads and stores of counts or sums of any width.
template <class T>
inline __m128i load(const T* values) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
}

template <class T>
inline void store(T* values, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values), v);
}

// kLanesFrom<kAmount>.lanes[f][i] = kAmount for i >= f, else 0: the addend
// of a fixed amount from lane f on, ready to load.
template <std::uint32_t kAmount>
struct LanesFrom {
    alignas(16) std::uint32_t lanes[17][16] = {};
    constexpr LanesFrom() {
        for (std::uint32_t f = 0; f <= 16; ++f) {
            for (std::uint32_t i = 0; i < 16; ++i) {
                lanes[f][i] = i >= f ? kAmount : 0;
            }
        }
    }
};
template <std::uint32_t kAmount>
inline constexpr LanesFrom<kAmount> kLanesFrom{};

// Running sums of the eight 16-bit lanes.
inline __m128i runningSums(__m128i v) {
    v = _mm_add_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_add_epi16(v, _mm_slli_si128(v, 4));
    return _mm_add_epi16(v, _mm_slli_si128(v, 8));
}

// The halved running sums of the 16 counts whose running sums, exact
// modulo 2^16, are r0 (counts 0-7) and r1 (8-15) as they stand and p0, p1
// one lane further on (the sum before each count): each count becomes
// c - (c >> 1). The halved sums are exact, since the halved group's sum is
// below 2^16 (at most (131,074 + 16) / 2).
inline void halveRuns(__m128i r0, __m128i r1, __m128i p0, __m128i p1, __m128i& h0, __m128i& h1) {
    const __m128i c0 = _mm_sub_epi16(r0, p0);
    const __m128i c1 = _mm_sub_epi16(r1, p1);
    h0 = runningSums(_mm_sub_epi16(c0, _mm_srli_epi16(c0, 1)));
    h1 = runningSums(_mm_sub_epi16(c1, _mm_srli_epi16(c1, 1)));
    const __m128i last0 = _mm_shufflehi_epi16(h0, 0xFF);
    h1 = _mm_add_epi16(h1, _mm_unpackhi_epi64(last0, last0));
}

}  // namespace sse2
#endif

#ifdef VEMO_SIMD_X86
namespace avx2 {

template <class T>
VEMO_TARGET_AVX2 inline __m256i load(const T* values) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}

template <class T>
VEMO_TARGET_AVX2 inline void store(T* values, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values), v);
}

}  // namespace avx2
#endif

}  // namespace vemo::coding

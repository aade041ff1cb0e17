// Sums of groups of counts kept beside an encoder's table, so that the
// interval sum of a symbol takes a bound and at most 15 counts instead of a
// scan of up to 255 counts.
//
// The counts fall into 16 groups of 16. GroupedSums holds, with counts[] of
// the table it serves,
//   bounds[g]  counts[0] + ... + counts[16g - 1], g = 0..16 (bounds[0] = 0,
//              bounds[16] = the table's total),
// and cumFreq of s is bounds[s / 16] plus the counts of its group below s:
// exactly the sum of every count below s. Every change of a count goes
// through addToBounds() or addFixedToBounds(), which raise the bounds above
// it, and a halving rebuilds them. (The decoder keeps its tables in another
// form, coding/decoding_tables.h.)
//
// The SSE2 forms (every x86-64 has SSE2) do the sums and the additions
// without a branch; the scalar forms are the fallback for other processors
// and the reference that the tests compare the SSE2 forms with.
//
// REQUIRES for all: the bounds match the counts as above, and every sum is
// below 2^31 (a table's total is at most 131,074).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#define VEMO_HAVE_SSE2 1
#endif
#if defined(__x86_64__) && defined(VEMO_HAVE_SSE2)
#include <immintrin.h>
#define VEMO_HAVE_AVX2 1
#define VEMO_TARGET_AVX2 __attribute__((target("avx2")))
#endif

namespace vemo::coding {

inline constexpr std::uint32_t kGroupCount = 16;

struct GroupedSums {
    std::uint32_t bounds[20];  // 17 used, padded for whole 16-byte loads

    // Sets the bounds for `counts`.
    void rebuild(const std::uint32_t* counts) {
        std::uint32_t total = 0;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            bounds[g] = total;
            for (std::uint32_t s = g * 16; s < g * 16 + 16; ++s) {
                total += counts[s];
            }
        }
        bounds[kGroupCount] = total;
        bounds[17] = bounds[18] = bounds[19] = 0;
    }
};

namespace scalar {

// counts[0] + ... + counts[symbol - 1] from the bounds and the counts.
inline std::uint32_t cumulativeFromCounts(const GroupedSums& sums, const std::uint32_t* counts,
                                          std::uint32_t symbol) {
    std::uint32_t sum = sums.bounds[symbol >> 4];
    for (std::uint32_t s = symbol & ~15u; s < symbol; ++s) {
        sum += counts[s];
    }
    return sum;
}

// Keeps only the bounds in step with counts[symbol] += amount.
inline void addToBounds(GroupedSums& sums, std::uint32_t symbol, std::uint32_t amount) {
    for (std::uint32_t g = (symbol >> 4) + 1; g <= kGroupCount; ++g) {
        sums.bounds[g] += amount;
    }
}

template <std::uint32_t kAmount>
inline void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
    addToBounds(sums, symbol, kAmount);
}

}  // namespace scalar

#ifdef VEMO_HAVE_SSE2
namespace sse2 {

inline __m128i load(const std::uint32_t* values) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
}

inline void store(std::uint32_t* values, __m128i v) {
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

// addToBounds() for a fixed amount (the adaptation step): the addends come
// from a table instead of comparisons.
template <std::uint32_t kAmount>
inline void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
    std::uint32_t* ends = sums.bounds + 1;
    const std::uint32_t* endStep = kLanesFrom<kAmount>.lanes[symbol >> 4];
    for (int i = 0; i < 16; i += 4) {
        store(ends + i, _mm_add_epi32(load(ends + i), load(endStep + i)));
    }
}

inline std::uint32_t cumulativeFromCounts(const GroupedSums& sums, const std::uint32_t* counts,
                                          std::uint32_t symbol) {
    const std::uint32_t* group = counts + (symbol & ~15u);
    const __m128i limit = _mm_set1_epi32(static_cast<int>(symbol & 15));
    const __m128i s01 = _mm_add_epi32(
        _mm_and_si128(load(group), _mm_cmpgt_epi32(limit, _mm_setr_epi32(0, 1, 2, 3))),
        _mm_and_si128(load(group + 4), _mm_cmpgt_epi32(limit, _mm_setr_epi32(4, 5, 6, 7))));
    const __m128i s23 = _mm_add_epi32(
        _mm_and_si128(load(group + 8), _mm_cmpgt_epi32(limit, _mm_setr_epi32(8, 9, 10, 11))),
        _mm_and_si128(load(group + 12), _mm_cmpgt_epi32(limit, _mm_setr_epi32(12, 13, 14, 15))));
    __m128i v = _mm_add_epi32(s01, s23);
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return sums.bounds[symbol >> 4] + static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

inline void addToBounds(GroupedSums& sums, std::uint32_t symbol, std::uint32_t amount) {
    const __m128i step = _mm_set1_epi32(static_cast<int>(amount));
    const __m128i fromGroup = _mm_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    std::uint32_t* ends = sums.bounds + 1;
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 16; i += 4) {
        store(ends + i, _mm_add_epi32(load(ends + i),
                                      _mm_and_si128(step, _mm_cmpgt_epi32(index, fromGroup))));
        index = _mm_add_epi32(index, _mm_set1_epi32(4));
    }
}

}  // namespace sse2
#endif

#ifdef VEMO_HAVE_AVX2
// The encoder's forms in 256-bit registers, compiled for AVX2 whatever the
// build's flags: they are reached only from code that runs after a check
// that the processor has AVX2 (lzp_codec.cpp).
namespace avx2 {

VEMO_TARGET_AVX2 inline __m256i load(const std::uint32_t* values) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}

VEMO_TARGET_AVX2 inline void store(std::uint32_t* values, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values), v);
}

VEMO_TARGET_AVX2 inline std::uint32_t cumulativeFromCounts(const GroupedSums& sums,
                                                           const std::uint32_t* counts,
                                                           std::uint32_t symbol) {
    const std::uint32_t* group = counts + (symbol & ~15u);
    const __m256i limit = _mm256_set1_epi32(static_cast<int>(symbol & 15));
    const __m256i v8 = _mm256_add_epi32(
        _mm256_and_si256(load(group),
                         _mm256_cmpgt_epi32(limit, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7))),
        _mm256_and_si256(
            load(group + 8),
            _mm256_cmpgt_epi32(limit, _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15))));
    __m128i v = _mm_add_epi32(_mm256_castsi256_si128(v8), _mm256_extracti128_si256(v8, 1));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return sums.bounds[symbol >> 4] + static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
}

template <std::uint32_t kAmount>
VEMO_TARGET_AVX2 inline void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
    std::uint32_t* ends = sums.bounds + 1;
    const std::uint32_t* endStep = sse2::kLanesFrom<kAmount>.lanes[symbol >> 4];
    store(ends, _mm256_add_epi32(load(ends), load(endStep)));
    store(ends + 8, _mm256_add_epi32(load(ends + 8), load(endStep + 8)));
}

VEMO_TARGET_AVX2 inline void addToBounds(GroupedSums& sums, std::uint32_t symbol,
                                         std::uint32_t amount) {
    const __m256i step = _mm256_set1_epi32(static_cast<int>(amount));
    const __m256i fromGroup = _mm256_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    std::uint32_t* ends = sums.bounds + 1;
    const __m256i low = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i high = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
    store(ends,
          _mm256_add_epi32(load(ends), _mm256_and_si256(step, _mm256_cmpgt_epi32(low, fromGroup))));
    store(ends + 8, _mm256_add_epi32(load(ends + 8),
                                     _mm256_and_si256(step, _mm256_cmpgt_epi32(high, fromGroup))));
}

}  // namespace avx2
#endif

#ifdef VEMO_HAVE_SSE2
namespace grouped = sse2;
#else
namespace grouped = scalar;
#endif

// The encoder's operations as a type, so that the encoder can be compiled
// once with each set: the build's own forms, and (EncoderSumsAvx2) the AVX2
// forms. Both give the same numbers.
struct EncoderSums {
    static std::uint32_t cumulativeFromCounts(const GroupedSums& sums, const std::uint32_t* counts,
                                              std::uint32_t symbol) {
        return grouped::cumulativeFromCounts(sums, counts, symbol);
    }
    template <std::uint32_t kAmount>
    static void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
        grouped::addFixedToBounds<kAmount>(sums, symbol);
    }
    static void addToBounds(GroupedSums& sums, std::uint32_t symbol, std::uint32_t amount) {
        grouped::addToBounds(sums, symbol, amount);
    }
};

#ifdef VEMO_HAVE_AVX2
struct EncoderSumsAvx2 {
    VEMO_TARGET_AVX2 static std::uint32_t cumulativeFromCounts(const GroupedSums& sums,
                                                               const std::uint32_t* counts,
                                                               std::uint32_t symbol) {
        return avx2::cumulativeFromCounts(sums, counts, symbol);
    }
    template <std::uint32_t kAmount>
    VEMO_TARGET_AVX2 static void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
        avx2::addFixedToBounds<kAmount>(sums, symbol);
    }
    VEMO_TARGET_AVX2 static void addToBounds(GroupedSums& sums, std::uint32_t symbol,
                                             std::uint32_t amount) {
        avx2::addToBounds(sums, symbol, amount);
    }
};
#endif

}  // namespace vemo::coding

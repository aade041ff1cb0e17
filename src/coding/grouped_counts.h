// Running sums kept beside a table's 256 counts, so that the interval sum
// of a symbol and the decoder's symbol search take a few steps instead of a
// scan of up to 255 counts.
//
// The counts fall into 16 groups of 16. GroupedSums holds, with counts[] of
// the table it serves:
//   bounds[g]  counts[0] + ... + counts[16g - 1], g = 0..16 (bounds[0] = 0,
//              bounds[16] = the table's total);
//   runs[s]    counts[16g] + ... + counts[s] for s in group g, the running
//              sum within the group, s included.
// Then cumFreq of s is bounds[s / 16] + runs[s] - counts[s] (or the bound
// plus the counts of its group below s): exactly the sum of every count
// below s. The search returns the first symbol whose running sum passes the
// target, as the plain scan does, so a count of 0 (an excluded symbol) is
// never chosen. Every change of a count goes through add() or addFixed(),
// which raise the sums above it, and a halving rebuilds them. The encoder
// needs no search, so it keeps only the bounds (addToBounds) and forms the
// rest of an interval sum from the counts; its runs go stale.
//
// The SSE2 forms (every x86-64 has SSE2) do the search and the additions
// without a branch; the scalar forms are the fallback for other processors
// and the reference that the tests compare the SSE2 forms with.
//
// REQUIRES for all: the sums match the counts as above, and every sum is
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
    alignas(16) std::uint32_t runs[256];
    std::uint32_t bounds[20];  // 17 used, padded for whole 16-byte loads

    // Sets the sums for `counts`.
    void rebuild(const std::uint32_t* counts) {
        std::uint32_t total = 0;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            bounds[g] = total;
            std::uint32_t run = 0;
            for (std::uint32_t s = g * 16; s < g * 16 + 16; ++s) {
                run += counts[s];
                runs[s] = run;
            }
            total += run;
        }
        bounds[kGroupCount] = total;
        bounds[17] = bounds[18] = bounds[19] = 0;
    }

    // counts[0] + ... + counts[symbol - 1], given `count` = counts[symbol].
    std::uint32_t cumulative(std::uint32_t symbol, std::uint32_t count) const {
        return bounds[symbol >> 4] + runs[symbol] - count;
    }
};

namespace scalar {

// The first symbol s with target < counts[0] + ... + counts[s].
// REQUIRES: target < the total (bounds[16]).
inline std::uint32_t find(const GroupedSums& sums, std::uint32_t target) {
    std::uint32_t g = 0;
    while (sums.bounds[g + 1] <= target) {
        ++g;
    }
    const std::uint32_t rest = target - sums.bounds[g];
    std::uint32_t s = g * 16;
    while (sums.runs[s] <= rest) {
        ++s;
    }
    return s;
}

// Keeps the sums in step with counts[symbol] += amount (modulo 2^32, so a
// subtraction is the addition of its negation).
inline void add(GroupedSums& sums, std::uint32_t symbol, std::uint32_t amount) {
    for (std::uint32_t s = symbol; s < (symbol | 15) + 1; ++s) {
        sums.runs[s] += amount;
    }
    for (std::uint32_t g = (symbol >> 4) + 1; g <= kGroupCount; ++g) {
        sums.bounds[g] += amount;
    }
}

// counts[0] + ... + counts[symbol - 1] from the bounds and the counts alone
// (the runs may be stale).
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
inline void addFixed(GroupedSums& sums, std::uint32_t symbol) {
    add(sums, symbol, kAmount);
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

// Each lane of the four masks is 0 or -1, and the -1 lanes are a suffix of
// the 16 (the sums compared never decrease) that is never empty: returns the
// number of 0 lanes, the position of the first -1.
inline std::uint32_t countAtOrBelow(__m128i a0, __m128i a1, __m128i a2, __m128i a3) {
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    return static_cast<std::uint32_t>(
        __builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(bytes))));
}

inline std::uint32_t find(const GroupedSums& sums, std::uint32_t target) {
    // All sums are below 2^31, so signed comparisons are exact. The group
    // is the number of group ends (bounds 1 to 16) at or below the target;
    // within it, the symbol is the number of running sums at or below the
    // rest, and since the sums never decrease those are the leading ones.
    const __m128i t = _mm_set1_epi32(static_cast<int>(target));
    const std::uint32_t* ends = sums.bounds + 1;
    const std::uint32_t g =
        countAtOrBelow(_mm_cmpgt_epi32(load(ends), t), _mm_cmpgt_epi32(load(ends + 4), t),
                       _mm_cmpgt_epi32(load(ends + 8), t), _mm_cmpgt_epi32(load(ends + 12), t));
    const __m128i rest = _mm_set1_epi32(static_cast<int>(target - sums.bounds[g]));
    const std::uint32_t* runs = sums.runs + std::size_t{g} * 16;
    return g * 16 + countAtOrBelow(_mm_cmpgt_epi32(load(runs), rest),
                                   _mm_cmpgt_epi32(load(runs + 4), rest),
                                   _mm_cmpgt_epi32(load(runs + 8), rest),
                                   _mm_cmpgt_epi32(load(runs + 12), rest));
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

// add() for a fixed amount (the adaptation step): the addends come from a
// table instead of comparisons.
template <std::uint32_t kAmount>
inline void addFixed(GroupedSums& sums, std::uint32_t symbol) {
    std::uint32_t* runs = sums.runs + (symbol & ~15u);
    std::uint32_t* ends = sums.bounds + 1;
    const std::uint32_t* runStep = kLanesFrom<kAmount>.lanes[symbol & 15];
    const std::uint32_t* endStep = kLanesFrom<kAmount>.lanes[symbol >> 4];
    for (int i = 0; i < 16; i += 4) {
        store(runs + i, _mm_add_epi32(load(runs + i), load(runStep + i)));
        store(ends + i, _mm_add_epi32(load(ends + i), load(endStep + i)));
    }
}

// addToBounds() for a fixed amount.
template <std::uint32_t kAmount>
inline void addFixedToBounds(GroupedSums& sums, std::uint32_t symbol) {
    std::uint32_t* ends = sums.bounds + 1;
    const std::uint32_t* endStep = kLanesFrom<kAmount>.lanes[symbol >> 4];
    for (int i = 0; i < 16; i += 4) {
        store(ends + i, _mm_add_epi32(load(ends + i), load(endStep + i)));
    }
}

inline void add(GroupedSums& sums, std::uint32_t symbol, std::uint32_t amount) {
    const __m128i step = _mm_set1_epi32(static_cast<int>(amount));
    const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i four = _mm_set1_epi32(4);
    // Lane i of the group's runs is raised when i >= symbol % 16, lane j of
    // the bounds 1 to 16 (bounds[j + 1]) when j >= symbol / 16.
    const __m128i fromRun = _mm_set1_epi32(static_cast<int>(symbol & 15) - 1);
    const __m128i fromGroup = _mm_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    std::uint32_t* runs = sums.runs + (symbol & ~15u);
    std::uint32_t* ends = sums.bounds + 1;
    __m128i index = lane;
    for (int i = 0; i < 16; i += 4) {
        store(runs + i,
              _mm_add_epi32(load(runs + i), _mm_and_si128(step, _mm_cmpgt_epi32(index, fromRun))));
        store(ends + i, _mm_add_epi32(load(ends + i),
                                      _mm_and_si128(step, _mm_cmpgt_epi32(index, fromGroup))));
        index = _mm_add_epi32(index, four);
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

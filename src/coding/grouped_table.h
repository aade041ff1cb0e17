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
//   runs[17g + j]  c[16g] + ... + c[16g + j - 1] modulo 2^16, j = 0..16: the
//                  running sum within group g before its symbol j, so
//                  runs[17g] = 0.
// A symbol s = 16g + j then has cum = starts[g] + runs[17g + j] and freq =
// runs[17g + j + 1] - runs[17g + j] modulo 2^16, exactly within the bounds
// of grouped_counts.h; in a table that may hold a wide group the interval
// adds up the counts before the symbol instead (intervalOf).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/grouped_counts.h"

namespace vemo::coding {

inline constexpr std::uint32_t kRunStride = 17;

// Where the run before `symbol` = 16g + j is: at 17g + j.
inline std::uint32_t runIndex(std::uint32_t symbol) { return symbol + (symbol >> 4); }

struct alignas(64) GroupedTable {
    std::uint32_t starts[20];  // 17 used, padded for whole 16-byte loads
    std::uint16_t runs[kGroupCount * kRunStride];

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
            total += run;
        }
        assert(total < 1u << 31);
        starts[kGroupCount] = total;
        starts[17] = starts[18] = starts[19] = 0;
    }
};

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

// Every count c becomes c - (c >> 1), as FrequencyTable::halve does.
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

#ifdef VEMO_SIMD_X86
namespace sse2 {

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

// The runs after symbol j of a group, and the starts after its group, are
// 16 lanes each: runs[17g + 1 ..] and starts[1 ..]. The lanes raised are
// those from j, and from g, on.
template <std::uint32_t kAmount>
inline void addFixed(GroupedTable& table, std::uint32_t symbol) {
    std::uint16_t* runs = table.runs + std::size_t{symbol >> 4} * kRunStride + 1;
    const std::uint16_t* runStep = kRunLanesFrom<kAmount>.lanes[symbol & 15];
    const std::uint32_t* startStep = kLanesFrom<kAmount>.lanes[symbol >> 4];
    store(runs, _mm_add_epi16(load(runs), load(runStep)));
    store(runs + 8, _mm_add_epi16(load(runs + 8), load(runStep + 8)));
    std::uint32_t* starts = table.starts + 1;
    for (int i = 0; i < 16; i += 4) {
        store(starts + i, _mm_add_epi32(load(starts + i), load(startStep + i)));
    }
}

inline void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
    const __m128i runStep = _mm_set1_epi16(static_cast<short>(amount));
    const __m128i fromRun = _mm_set1_epi16(static_cast<short>((symbol & 15) - 1));
    std::uint16_t* runs = table.runs + std::size_t{symbol >> 4} * kRunStride + 1;
    store(runs, _mm_add_epi16(
                    load(runs),
                    _mm_and_si128(runStep, _mm_cmpgt_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7),
                                                           fromRun))));
    store(runs + 8,
          _mm_add_epi16(
              load(runs + 8),
              _mm_and_si128(runStep, _mm_cmpgt_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15),
                                                     fromRun))));
    const __m128i step = _mm_set1_epi32(static_cast<int>(amount));
    const __m128i fromGroup = _mm_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    std::uint32_t* starts = table.starts + 1;
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    for (int i = 0; i < 16; i += 4) {
        store(starts + i, _mm_add_epi32(load(starts + i),
                                        _mm_and_si128(step, _mm_cmpgt_epi32(index, fromGroup))));
        index = _mm_add_epi32(index, _mm_set1_epi32(4));
    }
}

// scalar::halve, eight counts at a time: each count is the difference of
// two neighbouring runs, exact modulo 2^16 (halveRuns).
inline void halve(GroupedTable& table) {
    std::uint32_t total = 0;
    for (std::uint32_t g = 0; g < kGroupCount; ++g) {
        table.starts[g] = total;
        std::uint16_t* runs = table.runs + std::size_t{g} * kRunStride;
        __m128i h0;
        __m128i h1;
        halveRuns(load(runs + 1), load(runs + 9), load(runs), load(runs + 8), h0, h1);
        store(runs + 1, h0);
        store(runs + 9, h1);
        total += static_cast<std::uint32_t>(_mm_extract_epi16(h1, 7));
    }
    table.starts[kGroupCount] = total;
}

}  // namespace sse2
#endif

#ifdef VEMO_SIMD_X86
namespace avx2 {

template <std::uint32_t kAmount>
VEMO_TARGET_AVX2 inline void addFixed(GroupedTable& table, std::uint32_t symbol) {
    std::uint16_t* runs = table.runs + std::size_t{symbol >> 4} * kRunStride + 1;
    const std::uint16_t* runStep = sse2::kRunLanesFrom<kAmount>.lanes[symbol & 15];
    const std::uint32_t* startStep = sse2::kLanesFrom<kAmount>.lanes[symbol >> 4];
    store(runs, _mm256_add_epi16(load(runs), load(runStep)));
    std::uint32_t* starts = table.starts + 1;
    store(starts, _mm256_add_epi32(load(starts), load(startStep)));
    store(starts + 8, _mm256_add_epi32(load(starts + 8), load(startStep + 8)));
}

VEMO_TARGET_AVX2 inline void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
    const __m256i runStep = _mm256_set1_epi16(static_cast<short>(amount));
    const __m256i fromRun = _mm256_set1_epi16(static_cast<short>((symbol & 15) - 1));
    const __m256i runLanes =
        _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::uint16_t* runs = table.runs + std::size_t{symbol >> 4} * kRunStride + 1;
    store(runs, _mm256_add_epi16(load(runs),
                                 _mm256_and_si256(runStep, _mm256_cmpgt_epi16(runLanes, fromRun))));
    const __m256i step = _mm256_set1_epi32(static_cast<int>(amount));
    const __m256i fromGroup = _mm256_set1_epi32(static_cast<int>(symbol >> 4) - 1);
    const __m256i low = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i high = _mm256_setr_epi32(8, 9, 10, 11, 12, 13, 14, 15);
    std::uint32_t* starts = table.starts + 1;
    store(starts, _mm256_add_epi32(load(starts),
                                   _mm256_and_si256(step, _mm256_cmpgt_epi32(low, fromGroup))));
    store(starts + 8,
          _mm256_add_epi32(load(starts + 8),
                           _mm256_and_si256(step, _mm256_cmpgt_epi32(high, fromGroup))));
}

}  // namespace avx2
#endif

// The build's forms of the additions and the halving, which both sides use.
#ifdef VEMO_SIMD_X86
namespace grouped = sse2;
#else
namespace grouped = scalar;
#endif

// The additions and the halving as a type, so that a coder can be compiled
// once with each set: the build's own forms (BuildTables, which the
// decoder uses), and the AVX2 forms (Avx2Tables, the encoder's where the
// processor has them). Both give the same numbers.
struct BuildTables {
    template <std::uint32_t kAmount>
    static void addFixed(GroupedTable& table, std::uint32_t symbol) {
        grouped::addFixed<kAmount>(table, symbol);
    }
    static void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
        grouped::add(table, symbol, amount);
    }
    static void halve(GroupedTable& table) { grouped::halve(table); }
};

#ifdef VEMO_SIMD_X86
struct Avx2Tables {
    template <std::uint32_t kAmount>
    VEMO_TARGET_AVX2 static void addFixed(GroupedTable& table, std::uint32_t symbol) {
        avx2::addFixed<kAmount>(table, symbol);
    }
    VEMO_TARGET_AVX2 static void add(GroupedTable& table, std::uint32_t symbol,
                                     std::uint32_t amount) {
        avx2::add(table, symbol, amount);
    }
    VEMO_TARGET_AVX2 static void halve(GroupedTable& table) { sse2::halve(table); }
};
#endif

}  // namespace vemo::coding

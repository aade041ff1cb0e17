// The SSE2 forms of a literal or length table's operations (grouped_table.h,
// decoding_tables.h): the additions, the halving and the decoder's search,
// each without a branch on the symbol. Every x86-64 has SSE2, so these are
// the build's own forms there (Sse2Forms); the scalar forms give the same
// numbers and are what the tests compare these with.
#pragma once

#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/decoding_tables.h"
#include "coding/grouped_table.h"
#include "coding/machine.h"
#include "coding/range_coder.h"

namespace vemo::coding::x86 {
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

// The build's forms on x86-64 (forms.h says what a set of forms is).
struct Sse2Forms {
    template <std::uint32_t kAmount>
    static void addFixed(GroupedTable& table, std::uint32_t symbol) {
        sse2::addFixed<kAmount>(table, symbol);
    }
    static void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
        sse2::add(table, symbol, amount);
    }
    static void halve(GroupedTable& table) { sse2::halve(table); }

    static void consume(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consume(cumFreq, freq);
    }
    static void consumeInWindow(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consumeInWindow(cumFreq, freq);
    }
    template <bool kExcluding>
    static FoundSymbol find(const GroupedTable& table, std::uint32_t offset, std::uint32_t r,
                            std::uint32_t heldStart = 0, std::uint32_t held = 0) {
        return sse2::find(table, fullTarget<kExcluding>(offset, r, heldStart, held));
    }

    template <class Step, class Context, class... Args>
    static auto compiled(Context& context, Args... args) {
        return Step::template run<Sse2Forms>(context, args...);
    }
};

}  // namespace vemo::coding::x86

// The AVX2 forms: the encoder's table additions in 256-bit lanes, and the
// decoder's search that finds a symbol's group while the second division
// runs. They are compiled for AVX2, BMI1/2 and LZCNT whatever the build's
// flags (VEMO_TARGET_AVX2), and reached only through Avx2Forms::compiled,
// which the block coders take only where detectCpuFeatures found all of
// those (Codec::avx2, lzp_codec.cpp).
#pragma once

#include <immintrin.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/decoding_tables.h"
#include "coding/grouped_table.h"
#include "coding/machine.h"
#include "coding/range_coder.h"
#include "coding/x86/sse2.h"

// Compiles one function for AVX2 and the bit instructions that come with it
// (LZCNT counts the range coder's leading zeros, BMI2 shifts by the count,
// POPCNT counts the lanes of a search, each in one step).
#define VEMO_TARGET_AVX2 __attribute__((target("avx2,lzcnt,bmi,bmi2,popcnt")))

namespace vemo::coding::x86 {
namespace avx2 {

template <class T>
VEMO_TARGET_AVX2 inline __m256i load(const T* values) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
}

template <class T>
VEMO_TARGET_AVX2 inline void store(T* values, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values), v);
}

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

// `values` moved on by `bytes` bytes: the searches count their lanes in
// mask bits, two or four a lane, and step by that count as it is.
template <class T>
inline const T* advancedBy(const T* values, std::size_t bytes) {
    return reinterpret_cast<const T*>(reinterpret_cast<const char*>(values) + bytes);
}

// The search within group g of a narrow table, fourG = 4g, for the target
// whose low 16 bits are in every lane of `target16`: the 16 runs after the
// group's symbols in one register, compared with rest = target - starts[g],
// which is below 2^16 in a narrow group and so is the difference of the
// two low halves (each taken straight from memory into every lane). The
// lanes whose run is at or below rest lead; at two mask bits a lane, their
// number is the byte offset of the run before the symbol found.
VEMO_TARGET_AVX2 inline FoundSymbol findInNarrowGroup(const GroupedTable& table,
                                                      std::uint32_t fourG, __m256i target16) {
    static_assert(kRunStride * 2 == 9 * 4, "a group's runs lie 9 * 4g bytes on");
    // Both from the address of starts[g], which GCC then keeps in one
    // register: from the table's, it adds the table's place among the
    // coder's to the runs' offset at every symbol.
    const char* at = reinterpret_cast<const char*>(table.starts) + fourG;
    const auto* start = reinterpret_cast<const std::uint32_t*>(at);
    const auto* runs = reinterpret_cast<const std::uint16_t*>(
        at + (offsetof(GroupedTable, runs) - offsetof(GroupedTable, starts)) +
        std::size_t{fourG} * 8);
    const __m256i rest = _mm256_sub_epi16(target16, _mm256_broadcastw_epi16(_mm_loadu_si16(start)));
    const __m256i atOrBelow =
        _mm256_cmpeq_epi16(_mm256_subs_epu16(load(runs + 1), rest), _mm256_setzero_si256());
    const std::uint64_t twice =
        popCount64(static_cast<std::uint32_t>(_mm256_movemask_epi8(atOrBelow)));
    const std::uint16_t* run = advancedBy(runs, twice);
    const std::uint32_t before = run[0];
    return {fourG * 4 + static_cast<std::uint32_t>(twice >> 1), *start + before,
            static_cast<std::uint32_t>(run[1]) - before};
}

// sse2::find for target = offset / r, where the group is found without
// that division, from r and the offset alone: target >= c exactly where
// offset >= r * c, and every r * c compared lies within r * total <= range,
// so it fits. The division, which only the search within the group needs,
// runs meanwhile: the group's search is then off the chain of latencies
// from one symbol to the next.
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
    assert(offset < r * (table.total() - held));  // the total in force, reduced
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
    // lanes whose r * end is at or below the offset, below offset + 1 (no
    // wrap: the offset is below r * total), never all 16 (the last end is
    // the total). The group is their number; at four mask bits a lane, the
    // count is 4g, the byte offset of its start.
    const __m256i sign = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i scale = _mm256_set1_epi32(static_cast<int>(r));
    const __m256i above = _mm256_set1_epi32(static_cast<int>((offset + 1) ^ 0x80000000u));
    const __m256i atOrBelow0 =
        _mm256_cmpgt_epi32(above, _mm256_xor_si256(_mm256_mullo_epi32(ends0, scale), sign));
    const __m256i atOrBelow1 =
        _mm256_cmpgt_epi32(above, _mm256_xor_si256(_mm256_mullo_epi32(ends1, scale), sign));
    const std::uint32_t fourG =
        popCount32(static_cast<std::uint32_t>(_mm256_movemask_epi8(atOrBelow0))) +
        popCount32(static_cast<std::uint32_t>(_mm256_movemask_epi8(atOrBelow1)));
    const std::uint32_t target = fullTarget<kExcluding>(offset, r, heldStart, held);
    const std::uint32_t g = fourG >> 2;
    if (table.starts[g + 1] - table.starts[g] > 0xFFFFu) [[unlikely]] {
        return scalar::findInGroup(table, g, target - table.starts[g]);
    }
    return findInNarrowGroup(table, fourG, _mm256_set1_epi16(static_cast<short>(target)));
}

}  // namespace avx2

// The forms of a processor with AVX2, BMI1/2 and LZCNT (forms.h says what a
// set of forms is): the encoder adds in 256-bit lanes and halves in SSE2;
// the decoder normalises by the count of leading zeros and finds a symbol
// with findScaled.
struct Avx2Forms {
    template <std::uint32_t kAmount>
    VEMO_TARGET_AVX2 static void addFixed(GroupedTable& table, std::uint32_t symbol) {
        avx2::addFixed<kAmount>(table, symbol);
    }
    VEMO_TARGET_AVX2 static void add(GroupedTable& table, std::uint32_t symbol,
                                     std::uint32_t amount) {
        avx2::add(table, symbol, amount);
    }
    VEMO_TARGET_AVX2 static void halve(GroupedTable& table) { sse2::halve(table); }

    static void consume(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consumeCounted(cumFreq, freq);
    }
    static void consumeInWindow(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consumeCountedInWindow(cumFreq, freq);
    }
    template <bool kExcluding>
    VEMO_TARGET_AVX2 static FoundSymbol find(const GroupedTable& table, std::uint32_t offset,
                                             std::uint32_t r, std::uint32_t heldStart = 0,
                                             std::uint32_t held = 0) {
        return avx2::findScaled<kExcluding>(table, offset, r, heldStart, held);
    }

    // Step::run<Avx2Forms>(context, args...), compiled for AVX2. flatten:
    // a function compiled for AVX2 is inlined only into another one, so
    // everything the step calls is inlined into this one, which takes the
    // AVX2 forms along.
    template <class Step, class Context, class... Args>
    VEMO_TARGET_AVX2 VEMO_FLATTEN static auto compiled(Context& context, Args... args) {
        return Step::template run<Avx2Forms>(context, args...);
    }
};

}  // namespace vemo::coding::x86

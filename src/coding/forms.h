// The forms a block coder is compiled with, as one type: how a literal or
// length table is adapted (addFixed, add, halve), how the decoder finds a
// symbol (find) and normalises after it (consume), and what the block coder
// is compiled for (compiled). Every set gives the same numbers and reads
// and writes the same bytes; they differ only in speed.
//
//   ScalarForms     plain C++, for any processor and the portable build
//   x86::Sse2Forms  SSE2, which every x86-64 has
//   x86::Avx2Forms  AVX2, BMI1/2 and LZCNT, where the processor has them
//
// BuildForms is the build's own set, which needs no check of the
// processor. The forms for one processor live in a folder of their own
// (x86/) and are included only here.
//
// consumeInWindow: consume for a caller whose window holds the bytes it
// reads and who keeps the reader's place itself (RangeDecoder).
//
// find: the symbol whose interval holds the target offset / r, for an
// offset below r * total; with kExcluding, in the table whose symbol
// starting at heldStart has its count `held` taken out, returning the full
// table's interval. compiled<Step>(context, args...): Step::run<Forms>(
// context, args...), in a function compiled for what the forms need; the
// arguments are passed as they are, so that the function compiles as a
// plain one of those parameters would.
#pragma once

#include <cstdint>

#include "coding/decoding_tables.h"
#include "coding/grouped_table.h"
#include "coding/machine.h"
#include "coding/range_coder.h"

#ifdef VEMO_SIMD_X86
#include "coding/x86/avx2.h"
#include "coding/x86/cpu_features.h"
#include "coding/x86/sse2.h"
#endif

namespace vemo::coding {

struct ScalarForms {
    template <std::uint32_t kAmount>
    static void addFixed(GroupedTable& table, std::uint32_t symbol) {
        scalar::addFixed<kAmount>(table, symbol);
    }
    static void add(GroupedTable& table, std::uint32_t symbol, std::uint32_t amount) {
        scalar::add(table, symbol, amount);
    }
    static void halve(GroupedTable& table) { scalar::halve(table); }

    static void consume(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consume(cumFreq, freq);
    }
    static void consumeInWindow(RangeDecoder& state, std::uint32_t cumFreq, std::uint32_t freq) {
        state.consumeInWindow(cumFreq, freq);
    }
    template <bool kExcluding>
    static FoundSymbol find(const GroupedTable& table, std::uint32_t offset, std::uint32_t r,
                            std::uint32_t heldStart = 0, std::uint32_t held = 0) {
        return scalar::find(table, fullTarget<kExcluding>(offset, r, heldStart, held));
    }

    template <class Step, class Context, class... Args>
    static auto compiled(Context& context, Args... args) {
        return Step::template run<ScalarForms>(context, args...);
    }
};

#ifdef VEMO_SIMD_X86
using BuildForms = x86::Sse2Forms;
#else
using BuildForms = ScalarForms;
#endif

}  // namespace vemo::coding

// Adaptive order-0 frequency tables over the range coder, and the coding
// contexts that select them.
//
// Every table starts flat and adapts by adding kCountStep to the symbol just
// coded; when the total in force for a coding exceeds kRescaleLimit the whole
// table is halved first, rounding up, so a non-zero count never becomes zero
// and a symbol that could be coded once can always be coded again.
//
// The encoder and the decoder stay in step only because they make the same
// calls with the same contexts in the same order: the interval of a symbol is
// always taken from the table as it stood before that symbol's adaptation,
// and the adaptation reads nothing of the range coder's state.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

#include "coding/decoding_tables.h"
#include "coding/forms.h"
#include "coding/grouped_table.h"
#include "coding/range_coder.h"

namespace vemo::coding {

inline constexpr int kTableCount = 274;
inline constexpr std::uint32_t kCountStep = 128;
inline constexpr std::uint32_t kRescaleLimit = 65536;

// Context numbers: 0-255 literal tables (by the byte before), 256 and 257
// the two length tables, 258-273 the flag tables chosen by the flag history.
inline constexpr std::uint32_t kLengthContextOrder4 = 256;
inline constexpr std::uint32_t kLengthContextOrder2 = 257;
inline constexpr std::uint32_t kFlagContext = 258;

inline constexpr std::uint32_t kFlagLiteral = 0;
inline constexpr std::uint32_t kFlagMatch = 1;
inline constexpr std::uint32_t kFlagEnd = 2;

// A flag table: the counts of kFlagLiteral, kFlagMatch and kFlagEnd, never
// 0, and their total, adapted as every table is (above).
struct FlagTable {
    std::uint32_t counts[kFlagEnd + 1];
    std::uint32_t total;

    void adapt(std::uint32_t flag) {
        if (total > kRescaleLimit) [[unlikely]] {
            halve();
        }
        counts[flag] += kCountStep;
        total += kCountStep;
    }
    void halve();
};

// The SymbolCoder keeps its literal and length tables as GroupedTables
// (coding/grouped_table.h: an interval in two loads, a search on two cache
// lines), with the numbers of plain scans of 256 counts (the tests'
// reference, tests/reference_coder.h). The flag tables, contexts
// kFlagContext + history, are FlagTables: flagTables[history].
//
// The block coders code on a local copy of the range coder's state, which
// they pass to the *With operations as `state`, standing for `encoder` or
// `decoder`, and copy back when the block ends. They store bytes into the
// block between symbols, and a byte store may reach any object as far as
// the compiler knows, so state reached through the SymbolCoder would go to
// memory and back around every store; a copy whose address never escapes
// stays in registers. The same holds for whatever else they keep across
// those stores (the predicted position, the context of the next lookup).
inline constexpr std::uint32_t kFlagTableCount = kTableCount - kFlagContext;

struct SymbolCoder {
    FlagTable flagTables[kFlagTableCount];
    std::uint32_t history = 0;  // last four flags, the latest in bit 0
    std::uint32_t savedCount = 0;
    bool endSeen = false;
    bool cutShort = false;  // a decode was refused: the input ran out
    RangeEncoder encoder;
    // Ahead of the decoder's state: 64 bytes further on, after it, the
    // encoder ran 5-8% slower on text and the decoder some 10% with the same
    // instructions (measured side by side; some cache or forwarding
    // conflict). At 320, where the three-count flag tables leave it, both
    // ran as fast as at the 16512 of before, within the runs' noise of some
    // 5%. The static_assert after the struct pins the offset.
    GroupedTable tables[kFlagContext];
    RangeDecoder decoder;
    // What init() may skip: literal and length tables that all hold their
    // start values already (restore).
    bool tablesFlat = false;
    // reciprocalOf each flag table's total (grouped_table.h), kept by every
    // flag coded, encoded or decoded (see adapt): the flag's division too
    // becomes a multiplication. Apart from the flag tables, behind
    // everything else, so that no field the coders use moves (see
    // `tables`).
    std::uint64_t flagReciprocals[kFlagTableCount] = {};

    // Sets the tables and the flag state to their start values; leaves the
    // range coder alone (it is started before init is called).
    void init();

    // Sets back to their start values the length tables, literal table 0
    // and the literal tables named by the `size` bytes at `contexts`. After
    // coding since init() in no other literal table, the tables are as
    // init() leaves them, and the next init() need not set all 258.
    void restore(const std::uint8_t* contexts, std::size_t size);

    // Codes `symbol`, which must have a non-zero count, in `context`, 0-257
    // or kFlagContext. Forms: the set of forms to adapt with (forms.h),
    // the same numbers whichever it is.
    template <class Forms = BuildForms>
    void encode(std::uint32_t context, std::uint32_t symbol) {
        encodeWith<Forms>(encoder, context, symbol);
    }

    // encode on a copy of `encoder`'s state (see above); encodeExcludingWith
    // codes `symbol` in literal table `context` as if `excluded`, another
    // symbol, had a count of 0.
    template <class Forms = BuildForms>
    void encodeWith(RangeEncoder& state, std::uint32_t context, std::uint32_t symbol) {
        assert(context <= kFlagContext && symbol < 256);
        if (context == kFlagContext) {
            encodeFlag(state, symbol);
            return;
        }
        encodeInWith<Forms>(state, context, symbol);
    }

    // encodeWith in a literal or length table, `context` 0-257, for a
    // caller whose context is one of those: no test for the flag tables.
    template <class Forms = BuildForms>
    void encodeInWith(RangeEncoder& state, std::uint32_t context, std::uint32_t symbol) {
        assert(context < kFlagContext && symbol < 256);
        GroupedTable& table = tables[context];
        const Interval interval = intervalOf(table, symbol);
        state.encode(interval.cum, interval.freq, table.total());
        adapt<Forms, false>(table, symbol);
    }

    template <class Forms = BuildForms>
    void encodeExcludingWith(RangeEncoder& state, std::uint32_t context, std::uint32_t symbol,
                             std::uint32_t excluded) {
        // As in decodeExcludingWith, the excluded count stays in the table:
        // the intervals above it are its count lower, and the total in force
        // is the reduced one.
        assert(context < 256 && symbol < 256 && excluded < 256 && symbol != excluded);
        GroupedTable& table = tables[context];
        savedCount = table.count(excluded);
        const Interval interval = intervalOf(table, symbol);
        const std::uint32_t total = table.total() - savedCount;
        state.encode(interval.cum - (symbol > excluded ? savedCount : 0u), interval.freq, total);
        adaptExcluding<Forms, false>(table, symbol, excluded, total);
    }

    // Once kFlagEnd has been decoded, every decode returns kFlagEnd at once,
    // reads nothing and changes nothing. So does a decode after the input was
    // read past its end (the stream is cut or damaged, and a symbol decided
    // now would rest on invented bytes); it also sets `cutShort`.
    std::uint32_t decode(std::uint32_t context) { return decodeWith(decoder, context); }

    // decode on a copy of `decoder`'s state (see above); decodeExcludingWith
    // decodes in literal table `context` as if `excluded` had a count of 0,
    // and its result is never `excluded`.
    // Forms: the set whose search, normalisation and adaptation decode
    // (forms.h). Always inlined, as is all the block decoder calls for a
    // symbol: a function compiled for AVX2 (the AVX2 form's search) is
    // inlined only into another one, and a call would cost more than the
    // search gains.
    template <class Forms = BuildForms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeWith(RangeDecoder& state, std::uint32_t context) {
        assert(context <= kFlagContext);
        if (state.stopped) [[unlikely]] {
            return refuse();
        }
        if (context == kFlagContext) {
            return decodeFlag<Forms>(state, history);
        }
        return decodeIn<Forms>(state, context);
    }

    template <class Forms = BuildForms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeExcludingWith(RangeDecoder& state, std::uint32_t context,
                                                         std::uint32_t excluded) {
        assert(context < 256 && excluded < 256);
        if (state.stopped) [[unlikely]] {
            return refuse();
        }
        return decodeExcludingLive<Forms>(state, context, excluded);
    }

    // The decodes of decodeWith and decodeExcludingWith for a decoder that
    // has not stopped, in a flag table, in a literal or length table
    // (`context` 0-257) and in a literal table with an exclusion: for a
    // walk that stops at the end mark itself and reads from a window that
    // holds its input, so that nothing else can stop it. The flag decode
    // keeps the flag history in `flagHistory`, a copy of `history` that the
    // walk holds in a register (as its range decoder's state, above) and
    // stores back when it stops.
    template <class Forms = BuildForms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeFlagLive(RangeDecoder& state,
                                                    std::uint32_t& flagHistory) {
        assert(!state.stopped);
        return decodeFlag<Forms>(state, flagHistory);
    }

    template <class Forms = BuildForms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeLive(RangeDecoder& state, std::uint32_t context) {
        assert(!state.stopped && context < kFlagContext);
        return decodeIn<Forms>(state, context);
    }

    template <class Forms = BuildForms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeExcludingLive(RangeDecoder& state, std::uint32_t context,
                                                         std::uint32_t excluded) {
        assert(!state.stopped && context < 256 && excluded < 256);
        // The excluded symbol's interval is stepped over instead of taken
        // out of the table and put back (find), and a symbol's reduced
        // interval sum is its full one less savedCount above the excluded
        // symbol. The total in force, the one divided by and tested for
        // halving, is the reduced one.
        GroupedTable& table = tables[context];
        const Interval held = intervalOf(table, excluded);
        savedCount = held.freq;
        const std::uint32_t total = table.total() - savedCount;
        const std::uint32_t r = state.divideRange(total);
        dropWholeRounds(state, r, total);
        const FoundSymbol found =
            Forms::template find<true>(table, state.offset, r, held.cum, savedCount);
        const std::uint32_t skip =
            savedCount & (0u - static_cast<std::uint32_t>(found.symbol > excluded));
        Forms::consume(state, found.cum - skip, found.freq);
        adaptExcluding<Forms, true>(table, found.symbol, excluded, total);
        return found.symbol;
    }

private:
    std::uint32_t refuse() {
        cutShort = cutShort || !endSeen;
        return kFlagEnd;
    }
    // Follows divideRange(total), which left r: an offset at or beyond r *
    // total (damaged input only) stands for whole rounds through the table,
    // and they are taken off it, as consuming them with the symbol would,
    // so that the target offset / r is below the total.
    static void dropWholeRounds(RangeDecoder& state, std::uint32_t r, std::uint32_t total) {
        if (state.offset >= r * total) [[unlikely]] {
            state.offset -= state.offset / r / total * total * r;
        }
    }
    static void shiftHistory(std::uint32_t& flagHistory, std::uint32_t flag) {
        flagHistory = ((flagHistory << 1) | flag) & 15;
    }

    // The adaptation on a literal or length table, whose total is the one in
    // force. The decoder adapts with the forms it decodes with (with AVX2,
    // one 256-bit addition for the runs and two for the starts, where SSE2
    // takes two and four), and with kReciprocal: the reciprocal is the
    // decoder's alone. The encoder's division is not what holds it up (the
    // parse is), and computing the reciprocal at every adaptation made it a
    // fifth slower (bible.txt).
    // Its tables' reciprocals go stale, which no decode sees: a decoder
    // starts from init(), whose tables are flat or set flat by restore().
    template <class Forms, bool kReciprocal>
    static void adapt(GroupedTable& table, std::uint32_t symbol) {
        if (table.total() > kRescaleLimit) [[unlikely]] {
            Forms::halve(table);
        }
        Forms::template addFixed<kCountStep>(table, symbol);
        if constexpr (kReciprocal) {
            table.reciprocal = reciprocalOf(table.total());
        }
    }

    // adapt() after a coding with `excluded` held out (its count in
    // savedCount): the total in force, `total`, is the reduced one, and a
    // halving halves every count but the excluded one.
    template <class Forms, bool kReciprocal>
    void adaptExcluding(GroupedTable& table, std::uint32_t symbol, std::uint32_t excluded,
                        std::uint32_t total) const {
        if (total > kRescaleLimit) [[unlikely]] {
            Forms::halve(table);
            Forms::add(table, excluded, savedCount >> 1);
        }
        Forms::template addFixed<kCountStep>(table, symbol);
        if constexpr (kReciprocal) {
            table.reciprocal = reciprocalOf(table.total());
        }
    }

    // Flags are 0, 1 or 2, whose counts are never 0: the interval sum is at
    // most two additions and the search two comparisons. The encoder too
    // divides by the reciprocal: a flag comes before every literal, and in
    // the pipelined encoder, whose coding thread does nothing but code,
    // the division was half of a literal's chain from range to range. The
    // new reciprocal is worked out beside the next symbol's coding.
    void encodeFlag(RangeEncoder& state, std::uint32_t flag) {
        assert(flag <= kFlagEnd);
        FlagTable& table = flagTables[history];
        assert(flagReciprocals[history] == reciprocalOf(table.total));
        const std::uint32_t cum =
            (flag > 0 ? table.counts[0] : 0) + (flag > 1 ? table.counts[1] : 0);
        state.encodeBy(cum, table.counts[flag], table.total, flagReciprocals[history]);
        table.adapt(flag);
        flagReciprocals[history] = reciprocalOf(table.total);
        shiftHistory(history, flag);
    }

    // The flag is the number of the bounds c0 and c0 + c1 at or below the
    // target; comparing the offset with the bounds times r decides that
    // without the decoder's second division. Only a target beyond the total
    // (damaged input) takes the division, to count the whole rounds.
    template <class Forms>
    std::uint32_t decodeFlag(RangeDecoder& state, std::uint32_t& flagHistory) {
        const std::uint32_t flags = flagHistory;
        FlagTable& table = flagTables[flags];
        const std::uint32_t total = table.total;
        assert(flagReciprocals[flags] == reciprocalOf(total));
        const std::uint32_t r = state.divideRangeBy(flagReciprocals[flags]);
        dropWholeRounds(state, r, total);
        const std::uint32_t offset = state.offset;
        const std::uint32_t c0 = table.counts[0];
        const std::uint32_t c01 = c0 + table.counts[1];
        const std::uint32_t flag = (offset >= r * c0 ? 1u : 0u) + (offset >= r * c01 ? 1u : 0u);
        const std::uint32_t cum = flag == 0 ? 0 : flag == 1 ? c0 : c01;
        Forms::consume(state, cum, table.counts[flag]);
        table.adapt(flag);
        flagReciprocals[flags] = reciprocalOf(table.total);
        if (flag == kFlagEnd) {
            endSeen = true;
            state.stopped = true;
        } else {
            shiftHistory(flagHistory, flag);
        }
        return flag;
    }

    // A literal or length table.
    template <class Forms>
    VEMO_ALWAYS_INLINE std::uint32_t decodeIn(RangeDecoder& state, std::uint32_t context) {
        GroupedTable& table = tables[context];
        const std::uint32_t total = table.total();
        assert(table.reciprocal == reciprocalOf(total));
        const std::uint32_t r = state.divideRangeBy(table.reciprocal);
        dropWholeRounds(state, r, total);
        const FoundSymbol found = Forms::template find<false>(table, state.offset, r);
        Forms::consume(state, found.cum, found.freq);
        adapt<Forms, true>(table, found.symbol);
        return found.symbol;
    }
};

// The tables' offset as measured (see `tables`): time both ways before moving it.
static_assert(offsetof(SymbolCoder, tables) == 320, "the tables' offset was measured");

}  // namespace vemo::coding

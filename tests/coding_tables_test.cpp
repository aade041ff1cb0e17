// A literal or length table's intervals and searches must give exactly
// the numbers of the plain linear scan (cumulative and findSymbol of
// reference_coder.h), and the vector forms exactly those of the scalar ones: every
// symbol and every target of tables shaped like the coder's, including a
// zero count (an exclusion) and counts near their upper limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/decoding_tables.h"
#include "coding/forms.h"
#include "coding/grouped_table.h"
#include "coding/symbol_coder.h"
#include "reference_coder.h"

namespace vemo::coding {
namespace {

using test::FrequencyTable;

struct TableCase {
    const char* name;
    std::vector<std::uint32_t> counts;  // 256 values
};

std::vector<std::uint32_t> shaped(std::uint32_t seed, std::uint32_t zeroAt, std::uint32_t bigAt) {
    std::vector<std::uint32_t> counts(256);
    for (std::uint32_t& c : counts) {
        seed = seed * 1664525u + 1013904223u;
        c = 1 + (seed >> 24) % 3 * 128;
    }
    if (bigAt < 256) {
        counts[bigAt] = 65410;  // the largest count a literal table reaches
    }
    if (zeroAt < 256) {
        counts[zeroAt] = 0;  // the excluded symbol during an exclusion
    }
    return counts;
}

std::vector<TableCase> tableCases() {
    std::vector<TableCase> cases = {
        {"Flat", std::vector<std::uint32_t>(256, 1)},
        {"Mixed", shaped(1, 256, 256)},
        {"ZeroFirst", shaped(2, 0, 300)},
        {"ZeroLast", shaped(3, 255, 7)},
        {"ZeroAtGroupEdge", shaped(4, 16, 15)},
        {"BigFirstZeroSecond", shaped(5, 1, 0)},
        {"BigLast", shaped(6, 128, 255)},
    };
    // Both a big count and an excluded count come back: the total can pass
    // 2^17, the largest a table holds.
    std::vector<std::uint32_t> two = shaped(7, 256, 40);
    two[200] = 65410;
    cases.push_back({"TwoBig", two});
    // Two big counts in one group: its sum passes 2^16, past what 16-bit
    // running sums hold.
    std::vector<std::uint32_t> neighbours = shaped(8, 46, 40);
    neighbours[47] = 65410;
    cases.push_back({"TwoBigInOneGroup", neighbours});
    return cases;
}

FrequencyTable tableOf(const std::vector<std::uint32_t>& counts) {
    FrequencyTable table{};
    table.total = 0;
    for (std::uint32_t s = 0; s < 256; ++s) {
        table.counts[s] = counts[s];
        table.total += counts[s];
    }
    return table;
}

class GroupedTableOf : public testing::TestWithParam<TableCase> {};

TEST_P(GroupedTableOf, GivesTheLinearScansIntervalForEverySymbol) {
    const FrequencyTable table = tableOf(GetParam().counts);
    GroupedTable encoding;
    encoding.rebuild(table.counts);
    ASSERT_EQ(encoding.total(), table.total);
    for (std::uint32_t s = 0; s < 256; ++s) {
        const Interval interval = intervalOf(encoding, s);
        ASSERT_EQ(interval.cum, test::cumulative(table, s)) << "symbol " << s;
        ASSERT_EQ(interval.freq, table.counts[s]) << "symbol " << s;
        ASSERT_EQ(encoding.count(s), table.counts[s]) << "symbol " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, GroupedTableOf, testing::ValuesIn(tableCases()),
                         [](const testing::TestParamInfo<TableCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

void expectFound(const FoundSymbol& found, std::uint32_t symbol, std::uint32_t cum,
                 std::uint32_t freq, const char* form, std::uint32_t target) {
    ASSERT_EQ(found.symbol, symbol) << form << " target " << target;
    ASSERT_EQ(found.cum, cum) << form << " target " << target;
    ASSERT_EQ(found.freq, freq) << form << " target " << target;
}

class TableSearchOf : public testing::TestWithParam<TableCase> {};

TEST_P(TableSearchOf, GivesTheLinearScansNumbersForEveryTarget) {
    const FrequencyTable table = tableOf(GetParam().counts);
    GroupedTable decoding;
    decoding.rebuild(table.counts);
    ASSERT_EQ(decoding.total(), table.total);
    for (std::uint32_t target = 0; target < table.total; ++target) {
        std::uint32_t cum = 0;
        const std::uint32_t symbol = test::findSymbol(table, target, cum);
        const std::uint32_t freq = table.counts[symbol];
        expectFound(scalar::find(decoding, target), symbol, cum, freq, "scalar", target);
#ifdef VEMO_SIMD_X86
        expectFound(x86::sse2::find(decoding, target), symbol, cum, freq, "sse2", target);
#endif
    }
}

// The AVX2 decoder's search finds the group by comparing the offset with r
// times the group ends, not the target offset / r with them: for every
// target t, at both ends of the offsets that give t (t * r and t * r + r -
// 1), it must find the linear scan's symbol, with r from 1 to the largest
// the total allows; and with a symbol held out (as after a match), the
// scan's symbol of the reduced table, with the full table's interval.
TEST_P(TableSearchOf, ScaledFormFindsTheScansSymbol) {
#ifdef VEMO_SIMD_X86
    if (!x86::detectCpuFeatures().avx2Forms()) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    const FrequencyTable table = tableOf(GetParam().counts);
    GroupedTable grouped;
    grouped.rebuild(table.counts);
    const auto offsetsOf = [](std::uint32_t target, std::uint32_t r) {
        return std::vector<std::uint32_t>{target * r, target * r + r - 1};
    };
    for (const std::uint32_t r : {1u, 7919u, 0xFFFFFFFFu / table.total}) {
        for (std::uint32_t target = 0; target < table.total; ++target) {
            std::uint32_t cum = 0;
            const std::uint32_t symbol = test::findSymbol(table, target, cum);
            for (const std::uint32_t offset : offsetsOf(target, r)) {
                expectFound(x86::avx2::findScaled<false>(grouped, offset, r), symbol, cum,
                            table.counts[symbol], "scaled", target);
            }
        }
    }
    for (const std::uint32_t excluded : {0u, 47u, 200u, 255u}) {
        const std::uint32_t held = table.counts[excluded];
        if (held == 0) {
            continue;
        }
        FrequencyTable reduced = table;
        reduced.counts[excluded] = 0;
        reduced.total -= held;
        const Interval heldInterval = intervalOf(grouped, excluded);
        const std::uint32_t r = 0xFFFFFFFFu / reduced.total;
        for (std::uint32_t target = 0; target < reduced.total; ++target) {
            std::uint32_t cum = 0;
            const std::uint32_t symbol = test::findSymbol(reduced, target, cum);
            for (const std::uint32_t offset : offsetsOf(target, r)) {
                const FoundSymbol found =
                    x86::avx2::findScaled<true>(grouped, offset, r, heldInterval.cum, held);
                const std::uint32_t fullCum = cum + (symbol > excluded ? held : 0);
                expectFound(found, symbol, fullCum, table.counts[symbol], "scaled, excluding",
                            target);
            }
        }
    }
#else
    GTEST_SKIP() << "this build has no AVX2 forms";
#endif
}

INSTANTIATE_TEST_SUITE_P(Tables, TableSearchOf, testing::ValuesIn(tableCases()),
                         [](const testing::TestParamInfo<TableCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

// What a walk through a table's changes reached.
struct WalkReach {
    int wideSteps = 0;  // steps after which a group's sum was past 2^16
    int halvings = 0;
};

// The changes the symbol coder makes to a literal table, from a fixed
// generator, mostly on the symbols of two groups so that their sums pass
// 2^16 and come back: adaptations (halving first when the total in force
// passes kRescaleLimit), and exclusions, whose count is taken out and
// later added back. Each change is made to `counts` and then to `forms`
// (forms.add, forms.halve, forms.addStep); after each step check(step) is
// called, and a fatal failure in it ends the walk.
template <class Forms, class Check>
WalkReach walkChanges(FrequencyTable& counts, Forms& forms, Check check) {
    WalkReach reach;
    std::uint32_t seed = 5;
    std::uint32_t held = 256;  // the symbol whose count is taken out, if any
    std::uint32_t heldCount = 0;
    for (int step = 0; step < 20000; ++step) {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t symbol = (seed >> 28) < 12 ? 32 + (seed >> 24) % 32 : seed >> 24;
        if (held < 256 && (seed & 0x300) == 0) {
            counts.counts[held] += heldCount;  // the restoration after an exclusion
            forms.add(held, heldCount);
            held = 256;
        } else if (held == 256 && (seed & 0x300) == 0x100 && counts.counts[symbol] != 0) {
            held = symbol;
            heldCount = counts.counts[symbol];
            counts.counts[symbol] = 0;
            forms.add(symbol, 0u - heldCount);
        } else if (symbol != held) {
            std::uint32_t inForce = 0;
            for (const std::uint32_t c : counts.counts) {
                inForce += c;
            }
            if (inForce > kRescaleLimit) {
                ++reach.halvings;
                counts.halve();
                forms.halve();
            }
            counts.counts[symbol] += kCountStep;
            forms.addStep(symbol);
        }
        counts.total = 0;
        std::uint32_t widest = 0;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            std::uint32_t sum = 0;
            for (std::uint32_t s = g * 16; s < g * 16 + 16; ++s) {
                sum += counts.counts[s];
            }
            counts.total += sum;
            widest = sum > widest ? sum : widest;
        }
        reach.wideSteps += widest > 0xFFFFu ? 1 : 0;
        check(step);
        if (testing::Test::HasFatalFailure()) {
            break;
        }
    }
    return reach;
}

// The decoder divides the range by a table's total through the table's
// reciprocal: for every total, the quotient must be the division's at the
// ranges where a reciprocal a little too small or too large shows first,
// a multiple of the total and the range just below it, the largest of each
// (a product's error grows with the range) and the smallest.
TEST(GroupedTable, ReciprocalGivesTheQuotientOfEveryRange) {
    for (std::uint32_t total = 3; total <= kMaxTotFreq; ++total) {
        const std::uint64_t reciprocal = reciprocalOf(total);
        const std::uint32_t top = 0xFFFFFFFFu / total * total;
        for (const std::uint32_t range : {0xFFFFFFFFu, top, top - 1, kRangeTop / total * total,
                                          kRangeTop / total * total - 1, total, total - 1}) {
            ASSERT_EQ(multiplyHigh(range, reciprocal), range / total)
                << "range " << range << " total " << total;
        }
    }
    GroupedTable table;
    table.rebuild(shaped(3, 256, 40).data());
    EXPECT_EQ(table.reciprocal, reciprocalOf(table.total())) << "rebuild leaves it unset";
}

void expectSameTable(const GroupedTable& got, const GroupedTable& expected, const char* form,
                     int step) {
    for (std::uint32_t g = 0; g <= kGroupCount; ++g) {
        ASSERT_EQ(got.starts[g], expected.starts[g]) << form << " step " << step << " group " << g;
    }
    for (std::uint32_t i = 0; i < kGroupCount * kRunStride; ++i) {
        ASSERT_EQ(got.runs[i], expected.runs[i]) << form << " step " << step << " run " << i;
    }
}

// A table in the scalar form and in one set of forms (forms.h).
template <class Forms>
struct EncodingForms {
    GroupedTable viaScalar;
    GroupedTable viaTables;
    void add(std::uint32_t symbol, std::uint32_t amount) {
        scalar::add(viaScalar, symbol, amount);
        Forms::add(viaTables, symbol, amount);
    }
    void halve() {
        scalar::halve(viaScalar);
        Forms::halve(viaTables);
    }
    void addStep(std::uint32_t symbol) {
        scalar::addFixed<kCountStep>(viaScalar, symbol);
        Forms::template addFixed<kCountStep>(viaTables, symbol);
    }
};

// Through the coder's changes, with groups past 2^16 and back, a table in
// the scalar form and in `Forms`' stays equal to one rebuilt from the
// counts and gives the linear scan's intervals and search results.
template <class Forms>
void expectEncodingFormsInStep(const char* form) {
    FrequencyTable counts = tableOf(shaped(10, 256, 40));
    EncodingForms<Forms> forms;
    forms.viaScalar.rebuild(counts.counts);
    forms.viaTables = forms.viaScalar;
    const WalkReach reach = walkChanges(counts, forms, [&](int step) {
        GroupedTable rebuilt;
        rebuilt.rebuild(counts.counts);
        expectSameTable(forms.viaScalar, rebuilt, "scalar", step);
        expectSameTable(forms.viaTables, rebuilt, form, step);
        bool wide = false;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            wide = wide || rebuilt.starts[g + 1] - rebuilt.starts[g] > 0xFFFFu;
        }
        if (wide || step % 1000 == 0) {
            for (std::uint32_t s = 0; s < 256; ++s) {
                if (counts.counts[s] != 0) {
                    const Interval interval = intervalOf(forms.viaTables, s);
                    ASSERT_EQ(interval.cum, test::cumulative(counts, s))
                        << "step " << step << " " << s;
                    ASSERT_EQ(interval.freq, counts.counts[s]) << "step " << step << " " << s;
                }
            }
            for (std::uint32_t target = 0; target < rebuilt.total(); target += 97) {
                std::uint32_t cum = 0;
                const std::uint32_t found = test::findSymbol(counts, target, cum);
                expectFound(Forms::template find<false>(forms.viaTables, target, 1), found, cum,
                            counts.counts[found], form, target);
            }
        }
    });
    EXPECT_GT(reach.wideSteps, 0) << "the steps never took a group past 2^16";
    EXPECT_GT(reach.halvings, 0) << "the steps never halved";
}

TEST(GroupedTable, AdditionsAndHalvingsKeepItInStepWithTheCounts) {
    expectEncodingFormsInStep<BuildForms>("build");
}

TEST(GroupedTable, Avx2FormsKeepItInStepWithTheCounts) {
#ifdef VEMO_SIMD_X86
    if (!x86::detectCpuFeatures().avx2Forms()) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    expectEncodingFormsInStep<x86::Avx2Forms>("avx2");
#else
    GTEST_SKIP() << "this build has no AVX2 forms";
#endif
}

}  // namespace
}  // namespace vemo::coding

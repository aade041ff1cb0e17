// The encoder's and the decoder's own forms of a table must give exactly
// the numbers of the plain linear scan (FrequencyTable::cumulative and
// findSymbol), and the vector forms exactly those of the scalar ones: every
// symbol and every target of tables shaped like the coder's, including a
// zero count (an exclusion) and counts near their upper limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/cpu_features.h"
#include "coding/decoding_tables.h"
#include "coding/encoding_tables.h"
#include "coding/symbol_coder.h"

namespace vemo::coding {
namespace {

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

class EncodingTableOf : public testing::TestWithParam<TableCase> {};

TEST_P(EncodingTableOf, GivesTheLinearScansIntervalForEverySymbol) {
    const FrequencyTable table = tableOf(GetParam().counts);
    EncodingTable encoding;
    encoding.rebuild(table.counts);
    ASSERT_EQ(encoding.total(), table.total);
    for (std::uint32_t s = 0; s < 256; ++s) {
        const Interval interval = intervalOf(encoding, s);
        ASSERT_EQ(interval.cum, table.cumulative(s)) << "symbol " << s;
        ASSERT_EQ(interval.freq, table.counts[s]) << "symbol " << s;
        ASSERT_EQ(encoding.count(s), table.counts[s]) << "symbol " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, EncodingTableOf, testing::ValuesIn(tableCases()),
                         [](const testing::TestParamInfo<TableCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

void expectFound(const FoundSymbol& found, std::uint32_t symbol, std::uint32_t cum,
                 std::uint32_t freq, const char* form, std::uint32_t target) {
    ASSERT_EQ(found.symbol, symbol) << form << " target " << target;
    ASSERT_EQ(found.cum, cum) << form << " target " << target;
    ASSERT_EQ(found.freq, freq) << form << " target " << target;
}

class DecodingTableOf : public testing::TestWithParam<TableCase> {};

TEST_P(DecodingTableOf, GivesTheLinearScansNumbersForEverySymbolAndTarget) {
    const FrequencyTable table = tableOf(GetParam().counts);
    DecodingTable decoding;
    decoding.rebuild(table.counts);
    ASSERT_EQ(decoding.total(), table.total);
    for (std::uint32_t s = 0; s < 256; ++s) {
        ASSERT_EQ(decoding.count(s), table.counts[s]) << "symbol " << s;
    }
    for (std::uint32_t target = 0; target < table.total; ++target) {
        std::uint32_t cum = 0;
        const std::uint32_t symbol = table.findSymbol(target, cum);
        const std::uint32_t freq = table.counts[symbol];
        expectFound(scalar::find(decoding, target), symbol, cum, freq, "scalar", target);
#ifdef VEMO_SIMD_X86
        expectFound(sse2::find(decoding, target), symbol, cum, freq, "sse2", target);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Tables, DecodingTableOf, testing::ValuesIn(tableCases()),
                         [](const testing::TestParamInfo<TableCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

void expectSameTable(const DecodingTable& got, const DecodingTable& expected, const char* form,
                     int step) {
    for (std::uint32_t g = 0; g < kGroupCount; ++g) {
        ASSERT_EQ(got.ends[g], expected.ends[g]) << form << " step " << step << " group " << g;
    }
    for (std::uint32_t s = 0; s < 256; ++s) {
        ASSERT_EQ(got.runs[s], expected.runs[s]) << form << " step " << step << " symbol " << s;
    }
}

// Adaptations, exclusions and their restorations, and halvings of a decoding
// table, with counts that take groups past 2^16 and back, leave it equal to
// one rebuilt from the counts, in both forms.
TEST(DecodingTable, AdditionsAndHalvingsKeepItInStepWithTheCounts) {
    FrequencyTable counts = tableOf(shaped(10, 256, 40));
    DecodingTable viaScalar;
    viaScalar.rebuild(counts.counts);
    DecodingTable viaSse2 = viaScalar;
    std::uint32_t seed = 5;
    std::uint32_t held = 256;  // the symbol whose count is taken out, if any
    std::uint32_t heldCount = 0;
    int wideSteps = 0;  // steps with a group past 2^16
    for (int step = 0; step < 20000; ++step) {
        seed = seed * 1664525u + 1013904223u;
        // Mostly symbols of two groups, so that their sums grow large.
        const std::uint32_t symbol = (seed >> 28) < 12 ? 32 + (seed >> 24) % 32 : seed >> 24;
        std::uint32_t amount = kCountStep;
        if (held < 256 && (seed & 0x300) == 0) {
            amount = heldCount;  // the restoration after an exclusion
            counts.counts[held] += amount;
            scalar::add(viaScalar, held, amount);
            decoding::add(viaSse2, held, amount);
            held = 256;
        } else if (held == 256 && (seed & 0x300) == 0x100 && counts.counts[symbol] != 0) {
            held = symbol;
            heldCount = counts.counts[symbol];
            counts.counts[symbol] = 0;
            scalar::add(viaScalar, symbol, 0u - heldCount);
            decoding::add(viaSse2, symbol, 0u - heldCount);
        } else if (symbol != held) {
            std::uint32_t inForce = 0;
            for (const std::uint32_t c : counts.counts) {
                inForce += c;
            }
            if (inForce > kRescaleLimit) {
                counts.halve();
                viaScalar.halve();
                viaSse2.halve();
            }
            counts.counts[symbol] += kCountStep;
            scalar::addFixed<kCountStep>(viaScalar, symbol);
            decoding::addFixed<kCountStep>(viaSse2, symbol);
        }
        DecodingTable rebuilt;
        rebuilt.rebuild(counts.counts);
        expectSameTable(viaScalar, rebuilt, "scalar", step);
        expectSameTable(viaSse2, rebuilt, "sse2", step);
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            wideSteps += rebuilt.ends[g] - rebuilt.groupStart(g) > 0xFFFFu ? 1 : 0;
        }
        if (step % 1000 == 0) {
            // A search in a table whose groups may pass 2^16.
            for (std::uint32_t target = 0; target < rebuilt.total(); target += 97) {
                counts.total = rebuilt.total();
                std::uint32_t cum = 0;
                const std::uint32_t found = counts.findSymbol(target, cum);
                expectFound(decoding::find(viaSse2, target), found, cum, counts.counts[found],
                            "sse2", target);
            }
        }
    }
    EXPECT_GT(wideSteps, 0) << "the steps never took a group past 2^16";
}

void expectSameTable(const EncodingTable& got, const EncodingTable& expected, const char* form,
                     int step) {
    for (std::uint32_t g = 0; g <= kGroupCount; ++g) {
        ASSERT_EQ(got.starts[g], expected.starts[g]) << form << " step " << step << " group " << g;
    }
    for (std::uint32_t i = 0; i < kGroupCount * kRunStride; ++i) {
        ASSERT_EQ(got.runs[i], expected.runs[i]) << form << " step " << step << " run " << i;
    }
}

// The encoder's form through the coder's changes: adaptations, exclusions
// and their restorations, and halvings, with counts that take groups past
// 2^16 and back, in every form, equal to one rebuilt from the counts and
// giving the linear scan's intervals.
TEST(EncodingTable, AdditionsAndHalvingsKeepItInStepWithTheCounts) {
    FrequencyTable counts = tableOf(shaped(10, 256, 40));
    EncodingTable viaScalar;
    viaScalar.rebuild(counts.counts);
    EncodingTable viaBuild = viaScalar;  // the build's own forms
#ifdef VEMO_SIMD_X86
    const bool avx2 = detectCpuFeatures().avx2Forms();
    EncodingTable viaAvx2 = viaScalar;
#endif
    // Each change made in every form.
    auto add = [&](std::uint32_t symbol, std::uint32_t amount) {
        counts.counts[symbol] += amount;
        scalar::add(viaScalar, symbol, amount);
        EncoderTables::add(viaBuild, symbol, amount);
#ifdef VEMO_SIMD_X86
        if (avx2) {
            EncoderTablesAvx2::add(viaAvx2, symbol, amount);
        }
#endif
    };
    std::uint32_t seed = 5;
    std::uint32_t held = 256;  // the symbol whose count is taken out, if any
    std::uint32_t heldCount = 0;
    int wideSteps = 0;  // steps with a group past 2^16
    int halvings = 0;
    for (int step = 0; step < 20000; ++step) {
        seed = seed * 1664525u + 1013904223u;
        // Mostly symbols of two groups, so that their sums grow large.
        const std::uint32_t symbol = (seed >> 28) < 12 ? 32 + (seed >> 24) % 32 : seed >> 24;
        if (held < 256 && (seed & 0x300) == 0) {
            add(held, heldCount);  // the restoration after an exclusion
            held = 256;
        } else if (held == 256 && (seed & 0x300) == 0x100 && counts.counts[symbol] != 0) {
            held = symbol;
            heldCount = counts.counts[symbol];
            add(symbol, 0u - heldCount);
        } else if (symbol != held) {
            std::uint32_t inForce = 0;
            for (const std::uint32_t c : counts.counts) {
                inForce += c;
            }
            ASSERT_EQ(viaScalar.total(), inForce) << "step " << step;
            if (inForce > kRescaleLimit) {
                ++halvings;
                counts.halve();
                scalar::halve(viaScalar);
                EncoderTables::halve(viaBuild);
#ifdef VEMO_SIMD_X86
                if (avx2) {
                    EncoderTablesAvx2::halve(viaAvx2);
                }
#endif
            }
            counts.counts[symbol] += kCountStep;
            scalar::addFixed<kCountStep>(viaScalar, symbol);
            EncoderTables::addFixed<kCountStep>(viaBuild, symbol);
#ifdef VEMO_SIMD_X86
            if (avx2) {
                EncoderTablesAvx2::addFixed<kCountStep>(viaAvx2, symbol);
            }
#endif
        }
        EncodingTable rebuilt;
        rebuilt.rebuild(counts.counts);
        expectSameTable(viaScalar, rebuilt, "scalar", step);
        expectSameTable(viaBuild, rebuilt, "build", step);
#ifdef VEMO_SIMD_X86
        if (avx2) {
            expectSameTable(viaAvx2, rebuilt, "avx2", step);
        }
#endif
        bool wide = false;
        for (std::uint32_t g = 0; g < kGroupCount; ++g) {
            wide = wide || rebuilt.starts[g + 1] - rebuilt.starts[g] > 0xFFFFu;
        }
        wideSteps += wide ? 1 : 0;
        if (wide || step % 1000 == 0) {
            for (std::uint32_t s = 0; s < 256; ++s) {
                if (counts.counts[s] != 0) {
                    const Interval interval = intervalOf(viaBuild, s);
                    ASSERT_EQ(interval.cum, counts.cumulative(s)) << "step " << step << " " << s;
                    ASSERT_EQ(interval.freq, counts.counts[s]) << "step " << step << " " << s;
                }
            }
        }
    }
    EXPECT_GT(wideSteps, 0) << "the steps never took a group past 2^16";
    EXPECT_GT(halvings, 0) << "the steps never halved";
}

}  // namespace
}  // namespace vemo::coding

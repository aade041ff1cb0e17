#include "coding/symbol_coder.h"

#include <gtest/gtest.h>

#include <memory>

#include "reference_coder.h"
#include "test_support.h"

namespace vemo::coding {
namespace {

// A SymbolCoder whose encoder writes into memory (the tables are what these
// tests look at).
struct CoderFixture {
    std::unique_ptr<ByteWriter> writer = std::make_unique<ByteWriter>();
    std::unique_ptr<SymbolCoder> coder = std::make_unique<SymbolCoder>();
    test::Bytes storage = test::Bytes(1 << 20);

    CoderFixture() {
        writer->openMemory(storage.data(), storage.size());
        coder->encoder.start(*writer);
        coder->init();
    }
};

TEST(SymbolCoder, InitialTables) {
    CoderFixture f;
    for (const GroupedTable& table : f.coder->tables) {
        EXPECT_EQ(table.total(), 256u);
        EXPECT_EQ(table.count(200), 1u);
        EXPECT_EQ(intervalOf(table, 200).cum, 200u);
        EXPECT_EQ(intervalOf(table, 200).freq, 1u);
    }
    for (const FlagTable& table : f.coder->flagTables) {
        EXPECT_EQ(table.total, 3u);
        EXPECT_EQ(table.counts[kFlagLiteral], 1u);
        EXPECT_EQ(table.counts[kFlagMatch], 1u);
        EXPECT_EQ(table.counts[kFlagEnd], 1u);
    }
    EXPECT_EQ(f.coder->history, 0u);
}

TEST(SymbolCoder, OneCodingAddsTheStep) {
    CoderFixture f;
    f.coder->encode(7, 65);
    EXPECT_EQ(f.coder->tables[7].count(65), 129u);
    EXPECT_EQ(f.coder->tables[7].total(), 384u);
}

TEST(SymbolCoder, The512thCodingOfOneSymbolHalves) {
    CoderFixture f;
    const GroupedTable& table = f.coder->tables[3];
    for (int i = 0; i < 511; ++i) {
        f.coder->encode(3, 9);
    }
    EXPECT_EQ(table.count(9), 65409u);
    EXPECT_EQ(table.total(), 65664u);
    f.coder->encode(3, 9);
    EXPECT_EQ(table.count(9), 32833u);
    EXPECT_EQ(table.count(8), 1u);
    EXPECT_EQ(table.total(), 33088u);
}

TEST(SymbolCoder, FlagTableFirstHalvesAtThe513thAdaptation) {
    FlagTable table{};
    table.counts[0] = table.counts[1] = table.counts[2] = 1;
    table.total = 3;
    for (int i = 0; i < 512; ++i) {
        table.adapt(1);
    }
    EXPECT_EQ(table.total, 65539u);
    EXPECT_EQ(table.counts[1], 65537u);
    table.adapt(1);
    EXPECT_EQ(table.counts[1], 32769u + 128u);
    EXPECT_EQ(table.counts[0], 1u);
    EXPECT_EQ(table.counts[2], 1u);
    EXPECT_EQ(table.total, 32771u + 128u);
}

TEST(SymbolCoder, ExclusionTestsTheReducedTotalAndRestoresTheCount) {
    CoderFixture f;
    const GroupedTable& table = f.coder->tables[40];
    for (int i = 0; i < 312; ++i) {
        f.coder->encode(40, 10);
    }
    EXPECT_EQ(table.count(10), 39937u);
    EXPECT_EQ(table.total(), 40192u);
    for (int i = 0; i < 511; ++i) {
        test::encodeExcluding(*f.coder, 40, 20, 10);
    }
    EXPECT_EQ(table.total(), 105600u);
    test::encodeExcluding(*f.coder, 40, 20, 10);
    EXPECT_EQ(table.count(20), 32833u);
    EXPECT_EQ(table.count(10), 39937u);
    EXPECT_EQ(table.count(0), 1u);
    EXPECT_EQ(table.total(), 73024u);
}

TEST(SymbolCoder, FlagHistoryKeepsTheLastFourFlags) {
    CoderFixture f;
    for (const std::uint32_t flag : {1u, 1u, 0u, 1u}) {
        f.coder->encode(kFlagContext, flag);
    }
    EXPECT_EQ(f.coder->history, 13u);
    EXPECT_EQ(kFlagContext + f.coder->history, 271u);  // the table the next flag goes to
    // The flags went to tables 258, 259, 261 and 264 in turn: histories 0, 1,
    // 3 and 6.
    EXPECT_EQ(f.coder->flagTables[0].counts[1], 129u);
    EXPECT_EQ(f.coder->flagTables[1].counts[1], 129u);
    EXPECT_EQ(f.coder->flagTables[3].counts[0], 129u);
    EXPECT_EQ(f.coder->flagTables[6].counts[1], 129u);
}

struct Step {
    std::uint32_t context, symbol;
    int excluded;
};

// Codes `steps` and the end flag, decodes them back and checks every symbol,
// the end and that both sides hold the same tables.
void expectDecodeMirrorsEncode(const std::vector<Step>& steps) {
    CoderFixture f;
    for (const Step& s : steps) {
        if (s.excluded >= 0) {
            test::encodeExcluding(*f.coder, s.context, s.symbol,
                                  static_cast<std::uint32_t>(s.excluded));
        } else {
            f.coder->encode(s.context, s.symbol);
        }
    }
    f.coder->encode(kFlagContext, kFlagEnd);
    f.coder->encoder.flush();
    f.writer->flush();
    f.storage.resize(f.writer->written());

    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(f.storage.data(), f.storage.size());
    auto decoder = std::make_unique<SymbolCoder>();
    decoder->decoder.start(*reader);
    decoder->init();
    for (const Step& s : steps) {
        const std::uint32_t got =
            s.excluded >= 0
                ? test::decodeExcluding(*decoder, s.context, static_cast<std::uint32_t>(s.excluded))
                : decoder->decode(s.context);
        ASSERT_EQ(got, s.symbol);
    }
    EXPECT_EQ(decoder->decode(kFlagContext), kFlagEnd);
    EXPECT_TRUE(decoder->endSeen);
    const std::uint32_t historyAtEnd = decoder->history;
    EXPECT_EQ(decoder->decode(0), kFlagEnd);  // after the end: nothing is read
    EXPECT_EQ(decoder->history, historyAtEnd);
    EXPECT_FALSE(decoder->cutShort);
    EXPECT_TRUE(reader->atEnd());
    // Both sides end with the same literal and length tables.
    for (std::uint32_t t = 0; t < kFlagContext; ++t) {
        const GroupedTable& encoded = f.coder->tables[t];
        ASSERT_EQ(decoder->tables[t].total(), encoded.total()) << "table " << t;
        for (std::uint32_t s = 0; s < 256; ++s) {
            ASSERT_EQ(decoder->tables[t].count(s), encoded.count(s))
                << "table " << t << " symbol " << s;
        }
    }
    // And the same flag tables, count by count.
    for (std::uint32_t h = 0; h < kFlagTableCount; ++h) {
        const FlagTable& encoded = f.coder->flagTables[h];
        ASSERT_EQ(decoder->flagTables[h].total, encoded.total) << "flag table " << h;
        for (std::uint32_t flag = 0; flag <= kFlagEnd; ++flag) {
            ASSERT_EQ(decoder->flagTables[h].counts[flag], encoded.counts[flag])
                << "flag table " << h << " flag " << flag;
        }
    }
}

// A mixed symbol sequence through encode and decode, exclusions included,
// must come back exactly, with identical tables on both sides.
TEST(SymbolCoder, DecodeMirrorsEncodeAndStopsAtTheEndFlag) {
    std::vector<Step> steps;
    std::uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int i = 0; i < 50000; ++i) {
        const std::uint32_t kind = next() % 4;
        if (kind == 0) {
            steps.push_back({kFlagContext, next() % 2, -1});
        } else if (kind == 1) {
            steps.push_back({256 + next() % 2, next() % 8 == 0 ? 255 : next() % 20, -1});
        } else {
            const std::uint32_t symbol = next() % 16 + 'a';
            const int excluded = kind == 3 ? static_cast<int>((symbol - 'a' + 1) % 16 + 'a') : -1;
            steps.push_back({next() % 256, symbol, excluded});
        }
    }
    expectDecodeMirrorsEncode(steps);
}

// Exclusions that halve the table and bring the excluded count back
// unhalved leave symbols 10 and 12 with 39,937 and 32,833, so group 0
// (symbols 0-15) holds more than 2^16. Each probe, in a table of its own,
// then codes in that state: the decoder must find symbols in the wide group
// and step over an excluded interval that starts beyond 2^16 in it, test the
// reduced total for halving and halve every count but the excluded one.
TEST(SymbolCoder, DecodeMirrorsExclusionsThatHalveAndWidenAGroup) {
    struct Probe {
        std::uint32_t symbol;
        int excluded;
    };
    const Probe probes[] = {
        {11, 13},  // excluded interval starts past 2^16 in its group,
        {14, 13},  // the symbol coded below or above it,
        {11, 15},  // or excluded the group's last symbol
        {20, 13},  // coded in the next group
        {13, 12},  // found in the wide group, one of the large counts excluded
        {12, 10},  // the other one excluded: no halving
        {11, -1},  // plain decode in the wide group, which then halves
    };
    std::vector<Step> steps;
    std::uint32_t context = 40;
    for (const Probe& probe : probes) {
        steps.insert(steps.end(), 312, Step{context, 10, -1});
        steps.insert(steps.end(), 512, Step{context, 12, 10});
        steps.push_back({context, probe.symbol, probe.excluded});
        // And on from there, on both sides of the large counts.
        for (std::uint32_t i = 0; i < 40; ++i) {
            steps.push_back({context, i % 2 == 0 ? 10u : 3u, i % 4 == 1 ? 12 : -1});
        }
        ++context;
    }
    expectDecodeMirrorsEncode(steps);
}

TEST(SymbolCoder, CutStreamStopsDecoding) {
    const test::Bytes stream = test::unhex("00 20");
    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(stream.data(), stream.size());
    auto coder = std::make_unique<SymbolCoder>();
    coder->decoder.start(*reader);
    coder->init();
    EXPECT_EQ(coder->decode(kFlagContext), kFlagEnd);
    EXPECT_TRUE(coder->cutShort);
    EXPECT_FALSE(coder->endSeen);
}

}  // namespace
}  // namespace vemo::coding

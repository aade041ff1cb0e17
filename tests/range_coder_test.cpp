#include "coding/range_coder.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "test_support.h"

namespace vemo::coding {
namespace {

using test::Bytes;
using test::hex;

// An encoder writing into memory, with the bytes it has written.
struct EncoderFixture {
    std::unique_ptr<ByteWriter> writer = std::make_unique<ByteWriter>();
    Bytes storage = Bytes(4096);
    RangeEncoder encoder;

    EncoderFixture() {
        writer->openMemory(storage.data(), storage.size());
        encoder.start(*writer);
    }
    std::string output() const {
        return hex(Bytes(storage.begin(), storage.begin() + static_cast<long>(writer->written())));
    }
};

TEST(RangeEncoder, StartThenFlushWritesLowPlusOne) {
    EncoderFixture f;
    f.encoder.flush();
    EXPECT_EQ(f.output(), "00 00 00 00 01");
}

TEST(RangeEncoder, EndFlagOfAnEmptyInput) {
    EncoderFixture f;
    f.encoder.encode(2, 1, 3);
    EXPECT_EQ(f.encoder.low, 0xAAAAAAAAu);
    EXPECT_EQ(f.encoder.range, 0x55555555u);
    f.encoder.flush();
    EXPECT_EQ(f.output(), "00 AA AA AA AB");
}

struct ShiftCase {
    const char* name;
    std::uint32_t cache, pending, carry, low;
    const char* written;
    std::uint32_t cacheAfter, pendingAfter, lowAfter;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ShiftCase& c, std::ostream* os) { *os << c.name; }

class ShiftLow : public testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftLow, WritesHeldBytesAndShifts) {
    const ShiftCase& c = GetParam();
    EncoderFixture f;
    f.encoder.cache = c.cache;
    f.encoder.pendingCount = c.pending;
    f.encoder.carry = c.carry;
    f.encoder.low = c.low;
    f.encoder.shiftLow();
    EXPECT_EQ(f.output(), c.written);
    EXPECT_EQ(f.encoder.cache, c.cacheAfter);
    EXPECT_EQ(f.encoder.pendingCount, c.pendingAfter);
    EXPECT_EQ(f.encoder.carry, 0u);
    EXPECT_EQ(f.encoder.low, c.lowAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShiftLow,
    testing::Values(ShiftCase{"CarryTurnsPendingIntoZeros", 0x12, 2, 1, 0x3456789A, "13 00 00",
                              0x34, 0, 0x56789A00},
                    ShiftCase{"NoCarryWritesPendingFF", 0x12, 2, 0, 0x3456789A, "12 FF FF", 0x34, 0,
                              0x56789A00},
                    ShiftCase{"TopByteFFIsHeld", 0x12, 0, 0, 0xFF123456, "", 0x12, 1, 0x12345600}),
    [](const testing::TestParamInfo<ShiftCase>& caseInfo) { return caseInfo.param.name; });

TEST(RangeEncoder, FlushWithWrappingLowCarriesIntoHeldBytes) {
    EncoderFixture f;
    f.encoder.low = 0xFFFFFFFFu;
    f.encoder.cache = 0x12;
    f.encoder.pendingCount = 1;
    f.encoder.flush();
    EXPECT_EQ(f.output(), "13 00 00 00 00 00");
}

TEST(RangeDecoder, StartReadsFiveBytesAndDecodesTheEndFlag) {
    const Bytes stream = test::unhex("00 AA AA AA AB");
    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(stream.data(), stream.size());
    RangeDecoder decoder;
    decoder.start(*reader);
    EXPECT_EQ(decoder.offset, 0xAAAAAAABu);  // code - low, low still 0
    EXPECT_EQ(decoder.target(3), 2u);
    decoder.consume(2, 1);
    EXPECT_FALSE(reader->pastEnd);
    EXPECT_TRUE(reader->atEnd());
}

TEST(RangeDecoder, CutStreamReadsOneBits) {
    const Bytes stream = test::unhex("00 AA");
    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(stream.data(), stream.size());
    RangeDecoder decoder;
    decoder.start(*reader);
    // The end-of-file value -1 is ORed in whole: all one bits from the first
    // missing byte on.
    EXPECT_EQ(decoder.offset, 0xFFFFFFFFu);
    EXPECT_TRUE(reader->pastEnd);
}

struct Triple {
    std::uint32_t cum, freq, tot;
};

// Random triples with skewed frequencies, so that carries, pending 0xFF runs
// and long normalisations all occur.
std::vector<Triple> randomTriples() {
    std::vector<Triple> triples;
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<std::uint32_t>(seed);
    };
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t tot = 3 + next() % 131072;
        const std::uint32_t freq = 1 + next() % (i % 3 == 0 ? tot : 4);
        const std::uint32_t cum = next() % (tot - freq + 1);
        triples.push_back({cum, freq, tot});
    }
    return triples;
}

Bytes encodeTriples(const std::vector<Triple>& triples) {
    auto writer = std::make_unique<ByteWriter>();
    Bytes storage(4 << 20);
    writer->openMemory(storage.data(), storage.size());
    RangeEncoder encoder;
    encoder.start(*writer);
    for (const Triple& t : triples) {
        encoder.encode(t.cum, t.freq, t.tot);
    }
    encoder.flush();
    EXPECT_FALSE(writer->overflow);
    storage.resize(writer->written());
    return storage;
}

// The two ways of normalising after a symbol.
enum class Normalising { kLoop, kCounted };

void consumeBy(Normalising form, RangeDecoder& decoder, std::uint32_t cum, std::uint32_t freq) {
    if (form == Normalising::kLoop) {
        decoder.consume(cum, freq);
    } else {
        decoder.consumeCounted(cum, freq);
    }
}

class RandomIntervals : public testing::TestWithParam<Normalising> {};

// The decoder must return every symbol and read the stream exactly to its
// end, with either normalisation.
TEST_P(RandomIntervals, RoundTripConsumesTheStreamExactly) {
    const std::vector<Triple> triples = randomTriples();
    const Bytes storage = encodeTriples(triples);
    EXPECT_EQ(storage[0], 0);

    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(storage.data(), storage.size());
    RangeDecoder decoder;
    decoder.start(*reader);
    for (const Triple& t : triples) {
        const std::uint32_t target = decoder.target(t.tot);
        ASSERT_GE(target, t.cum);
        ASSERT_LT(target, t.cum + t.freq);
        consumeBy(GetParam(), decoder, t.cum, t.freq);
    }
    EXPECT_FALSE(reader->pastEnd);
    EXPECT_TRUE(reader->atEnd());
}

INSTANTIATE_TEST_SUITE_P(RangeCoder, RandomIntervals,
                         testing::Values(Normalising::kLoop, Normalising::kCounted),
                         [](const testing::TestParamInfo<Normalising>& caseInfo) {
                             return caseInfo.param == Normalising::kLoop ? "Loop" : "Counted";
                         });

// On streams cut short, where the counted form must fall back to reading
// byte by byte near the end and missing bytes read as one bits, both forms
// go through the same states, read the same bytes and run past the end at
// the same symbol.
TEST(RangeDecoder, CountedNormalisationTracksTheLoopOnCutStreams) {
    std::vector<Triple> triples = randomTriples();
    triples.resize(3000);
    const Bytes stream = encodeTriples(triples);
    // Every cut near either end, a spread of cuts between.
    for (std::size_t cut = 0; cut <= stream.size();
         cut += cut < 40 || cut + 40 > stream.size() ? 1 : 37) {
        auto loopReader = std::make_unique<ByteReader>();
        auto countedReader = std::make_unique<ByteReader>();
        loopReader->openMemory(stream.data(), cut);
        countedReader->openMemory(stream.data(), cut);
        RangeDecoder loop;
        RangeDecoder counted;
        loop.start(*loopReader);
        counted.start(*countedReader);
        for (std::size_t i = 0; i < triples.size(); ++i) {
            const Triple& t = triples[i];
            ASSERT_EQ(loop.target(t.tot), counted.target(t.tot))
                << "cut " << cut << " symbol " << i;
            loop.consume(t.cum, t.freq);
            counted.consumeCounted(t.cum, t.freq);
            ASSERT_EQ(loop.offset, counted.offset) << "cut " << cut << " symbol " << i;
            ASSERT_EQ(loop.range, counted.range) << "cut " << cut << " symbol " << i;
            ASSERT_EQ(loopReader->consumed(), countedReader->consumed())
                << "cut " << cut << " symbol " << i;
            ASSERT_EQ(loopReader->pastEnd, countedReader->pastEnd)
                << "cut " << cut << " symbol " << i;
        }
    }
}

}  // namespace
}  // namespace vemo::coding

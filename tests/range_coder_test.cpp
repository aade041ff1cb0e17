#include "coding/range_coder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <vector>

#include "reference_coder.h"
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
    std::string output() {
        writer->flush();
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

struct Triple {
    std::uint32_t cum, freq, tot;
};

// The coder as the format describes it: each byte shifted out of low is
// held back (`cache`, followed by `pending` bytes of 0xFF) until it is known
// whether a carry reaches it. The encoder under test writes its bytes at
// once and adds carries afterwards; both must give the same bytes.
struct HeldByteEncoder {
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint32_t pending = 0;
    std::uint32_t cache = 0;
    std::uint32_t carry = 0;
    Bytes out;

    void encode(const Triple& t) {
        const std::uint32_t r = range / t.tot;
        const std::uint32_t newLow = low + t.cum * r;
        carry |= newLow < low ? 1u : 0u;
        low = newLow;
        range = t.freq * r;
        while (range < kRangeTop) {
            range <<= 8;
            shiftLow();
        }
    }
    void shiftLow() {
        if (carry != 0 || low < 0xFF000000u) {
            out.push_back(static_cast<std::uint8_t>(cache + carry));
            for (; pending != 0; --pending) {
                out.push_back(static_cast<std::uint8_t>(0xFF + carry));
            }
            cache = low >> 24;
            carry = 0;
        } else {
            ++pending;
        }
        low <<= 8;
    }
    void flush() {
        ++low;
        carry |= low == 0 ? 1u : 0u;
        for (int i = 0; i < 5; ++i) {
            shiftLow();
        }
    }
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

// Triples that keep the interval across the point where low would carry, so
// that every byte shifted out is 0xFF, for `run` symbols (one byte each),
// then step above the point (a carry that turns the run into zeros) or below
// it (the run stays). Ordinary symbols before and after, and until an
// interval first holds the point.
std::vector<Triple> runThenStep(std::uint32_t run, bool carry) {
    std::vector<Triple> triples;
    HeldByteEncoder probe;
    auto add = [&](const Triple& t) {
        triples.push_back(t);
        probe.encode(t);
    };
    for (std::uint32_t i = 0; i < 1000; ++i) {
        add({i * 7919 % 255, 1, 256});
    }
    std::uint32_t held = 0;
    std::uint32_t seed = 12345;
    while (held < run) {
        const std::uint64_t toPoint = (std::uint64_t{1} << 32) - probe.low;
        const std::uint32_t r = probe.range / 256;
        if (probe.carry == 0 && toPoint < std::uint64_t{r} * 256) {
            add({static_cast<std::uint32_t>(toPoint / r), 1, 256});
            ++held;
        } else {
            seed = seed * 1664525u + 1013904223u;
            add({seed >> 24, 1, 256});  // until an interval holds the point
        }
    }
    add({carry ? 255u : 0u, 1, 256});
    for (std::uint32_t i = 0; i < 1000; ++i) {
        add({i * 104729 % 200, 3, 256});
    }
    return triples;
}

// Random symbols, except that the first symbol after each drain of the
// writer's buffer whose interval holds the point where low carries is
// placed above that point, until six carries have come with no byte of
// theirs left in the buffer (the writer holds it). The drains are found by
// counting the bytes shifted out as the encoder does.
std::vector<Triple> carriesRightAfterDrains() {
    std::vector<Triple> triples;
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    std::size_t buffered = 1;  // the stream's first byte
    bool drained = false;
    int carried = 0;
    std::uint32_t seed = 2463534242u;
    while (carried < 6) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        Triple t{seed % 65535, 1, 65536};
        const std::uint32_t r = range / t.tot;
        const std::uint64_t toPoint = (std::uint64_t{1} << 32) - low;
        if (drained && toPoint <= std::uint64_t{t.tot - t.freq} * r) {
            t.cum = static_cast<std::uint32_t>((toPoint + r - 1) / r);
            ++carried;
        }
        drained = false;
        low += t.cum * r;
        range = t.freq * r;
        while (range < kRangeTop) {
            range <<= 8;
            low <<= 8;
            ++buffered;
        }
        if (buffered > kStreamBufferSize) {
            buffered = 0;
            drained = true;
        }
        triples.push_back(t);
    }
    return triples;
}

std::size_t longestRunOf(const Bytes& bytes, std::uint8_t value) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (const std::uint8_t b : bytes) {
        run = b == value ? run + 1 : 0;
        longest = run > longest ? run : longest;
    }
    return longest;
}

Bytes heldByteBytes(const std::vector<Triple>& triples) {
    HeldByteEncoder reference;
    for (const Triple& t : triples) {
        reference.encode(t);
    }
    reference.flush();
    return reference.out;
}

// Encodes into `writer`, already opened.
void encodeInto(ByteWriter& writer, const std::vector<Triple>& triples) {
    RangeEncoder encoder;
    encoder.start(writer);
    for (const Triple& t : triples) {
        encoder.encode(t.cum, t.freq, t.tot);
    }
    encoder.flush();
    writer.flush();
}

Bytes encodeTriples(const std::vector<Triple>& triples) {
    auto writer = std::make_unique<ByteWriter>();
    Bytes storage(4 << 20);
    writer->openMemory(storage.data(), storage.size());
    encodeInto(*writer, triples);
    EXPECT_FALSE(writer->overflow);
    storage.resize(writer->written());
    return storage;
}

struct CarryCase {
    const char* name;
    std::vector<Triple> (*triples)();
    std::uint8_t runByte;  // the bytes of the longest run in the stream
    std::size_t runAtLeast;
};

void PrintTo(const CarryCase& c, std::ostream* os) { *os << c.name; }

class Carries : public testing::TestWithParam<CarryCase> {};

// The bytes written at once and raised by carries later are the bytes held
// back until the carry is known, into memory and into a sink, including
// runs of 0xFF longer than the writer's buffer, which a drain must hold
// back, a carry that reaches them after the drain, and carries that come
// when the buffer has just been drained.
TEST_P(Carries, SameBytesAsHoldingThemBack) {
    const CarryCase& c = GetParam();
    const std::vector<Triple> triples = c.triples();
    const Bytes expected = heldByteBytes(triples);
    ASSERT_GE(longestRunOf(expected, c.runByte), c.runAtLeast);

    const Bytes inMemory = encodeTriples(triples);
    EXPECT_TRUE(inMemory == expected);

    Bytes sunk;
    auto writer = std::make_unique<ByteWriter>();
    writer->openSink(
        [](void* opaque, const void* bytes, std::size_t size) {
            const auto* first = static_cast<const std::uint8_t*>(bytes);
            static_cast<Bytes*>(opaque)->insert(static_cast<Bytes*>(opaque)->end(), first,
                                                first + size);
            return 0;
        },
        &sunk);
    encodeInto(*writer, triples);
    EXPECT_FALSE(writer->failed);
    EXPECT_EQ(writer->written(), expected.size());
    EXPECT_TRUE(sunk == expected);
}

INSTANTIATE_TEST_SUITE_P(
    RangeEncoder, Carries,
    testing::Values(
        CarryCase{"Random", randomTriples, 0xFF, 2},
        CarryCase{"RightAfterDrains", carriesRightAfterDrains, 0x00, 0},
        CarryCase{"ShortRunCarried", [] { return runThenStep(20, true); }, 0x00, 20},
        CarryCase{"LongRunCarried", [] { return runThenStep(150000, true); }, 0x00, 150000},
        CarryCase{"LongRunKept", [] { return runThenStep(150000, false); }, 0xFF, 150000}),
    [](const testing::TestParamInfo<CarryCase>& caseInfo) { return caseInfo.param.name; });

// A memory destination too small for the stream takes none of what does not
// fit, and the count is still the whole stream's.
TEST(RangeEncoder, SmallDestinationCountsTheWholeStream) {
    const std::vector<Triple> triples = runThenStep(100000, true);
    const Bytes expected = heldByteBytes(triples);
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1000}, expected.size() - 1}) {
        Bytes storage(capacity + 16, 0xA5);
        auto writer = std::make_unique<ByteWriter>();
        writer->openMemory(capacity == 0 ? nullptr : storage.data(), capacity);
        encodeInto(*writer, triples);
        EXPECT_TRUE(writer->overflow) << capacity;
        EXPECT_EQ(writer->written(), expected.size()) << capacity;
        EXPECT_EQ(storage[capacity], 0xA5) << capacity;
    }
}

TEST(RangeDecoder, StartReadsFiveBytesAndDecodesTheEndFlag) {
    const Bytes stream = test::unhex("00 AA AA AA AB");
    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(stream.data(), stream.size());
    RangeDecoder decoder;
    decoder.start(*reader);
    EXPECT_EQ(decoder.offset, 0xAAAAAAABu);  // code - low, low still 0
    EXPECT_EQ(test::target(decoder, 3), 2u);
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

// The ways of normalising after a symbol: from the reader, byte by byte or
// four bytes at a time, and the same from a window that holds the bytes
// read, without keeping the reader's place.
enum class Normalising { kLoop, kCounted, kWindowLoop, kWindowCounted };

void consumeBy(Normalising form, RangeDecoder& decoder, std::uint32_t cum, std::uint32_t freq) {
    switch (form) {
        case Normalising::kLoop: decoder.consume(cum, freq); break;
        case Normalising::kCounted: decoder.consumeCounted(cum, freq); break;
        case Normalising::kWindowLoop: decoder.consumeInWindow(cum, freq); break;
        case Normalising::kWindowCounted: decoder.consumeCountedInWindow(cum, freq); break;
    }
}

bool keepsReaderPlace(Normalising form) {
    return form == Normalising::kLoop || form == Normalising::kCounted;
}

class RandomIntervals : public testing::TestWithParam<Normalising> {};

// The decoder must return every symbol and read the stream exactly to its
// end, with every normalisation. The window's four bytes past the stream
// are there for the counted window form, which loads four at a time as
// the walks that use it have a margin; no form may take them.
TEST_P(RandomIntervals, RoundTripConsumesTheStreamExactly) {
    const std::vector<Triple> triples = randomTriples();
    Bytes storage = encodeTriples(triples);
    EXPECT_EQ(storage[0], 0);
    const std::size_t streamSize = storage.size();
    storage.insert(storage.end(), 4, 0xEE);

    auto reader = std::make_unique<ByteReader>();
    reader->openMemory(storage.data(), storage.size());
    RangeDecoder decoder;
    decoder.start(*reader);
    for (const Triple& t : triples) {
        const std::uint32_t target = test::target(decoder, t.tot);
        ASSERT_GE(target, t.cum);
        ASSERT_LT(target, t.cum + t.freq);
        consumeBy(GetParam(), decoder, t.cum, t.freq);
    }
    EXPECT_EQ(decoder.next, storage.data() + streamSize);
    EXPECT_FALSE(reader->pastEnd);
    if (keepsReaderPlace(GetParam())) {
        EXPECT_EQ(reader->consumed(), streamSize);
    } else {
        EXPECT_EQ(reader->consumed(), 5u);  // start's bytes: the window's walk keeps the rest
    }
}

INSTANTIATE_TEST_SUITE_P(RangeCoder, RandomIntervals,
                         testing::Values(Normalising::kLoop, Normalising::kCounted,
                                         Normalising::kWindowLoop, Normalising::kWindowCounted),
                         [](const testing::TestParamInfo<Normalising>& caseInfo) {
                             switch (caseInfo.param) {
                                 case Normalising::kLoop: return "Loop";
                                 case Normalising::kCounted: return "Counted";
                                 case Normalising::kWindowLoop: return "WindowLoop";
                                 case Normalising::kWindowCounted: return "WindowCounted";
                             }
                             return "Unknown";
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
            ASSERT_EQ(test::target(loop, t.tot), test::target(counted, t.tot))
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

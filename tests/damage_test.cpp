// Damaged streams: cut at every length, every bit flipped, and hand-made
// malformed streams. The decoder must end on each with kOk or kDamaged,
// never a fault (the sanitizer build runs these too). CTest bounds the time
// of each test, so a decoder that loops shows as a timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "crafted_stream.h"
#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;

// Large enough for four blocks: a damaged stream that inflates stops at the
// first block that does not fit.
constexpr std::size_t kCapacity = std::size_t{64} << 20;

Bytes& outputBuffer() {
    static Bytes buffer(kCapacity);
    return buffer;
}

struct Decoded {
    Result result;
    std::size_t size;
};

Decoded decode(const Bytes& stream) {
    std::size_t size = 0;
    const Result result = decompressBuffer(test::sharedContext(), stream.data(), stream.size(),
                                           outputBuffer().data(), kCapacity, &size);
    return {result, size};
}

bool isPrefixOf(const std::uint8_t* data, std::size_t size, const Bytes& whole) {
    return size <= whole.size() && std::equal(data, data + size, whole.begin());
}

// A fixture of the repository; a missing one fails the test that needs it.
Bytes sample(const char* name) {
    Bytes bytes = test::readFile(test::fixturePath(name));
    EXPECT_FALSE(bytes.empty()) << "no fixture " << test::fixturePath(name);
    return bytes;
}

// Checks one cut of `stream` (its first `cut` bytes) of `original`. Only
// the bytes read after the end mark was decided may be missing from a cut
// that decodes (the normalisation after it reads up to three), and then it
// decodes to the original. A cut that is damaged has written only bytes
// that rest on real input: a prefix of the original.
void checkCut(const Bytes& stream, std::size_t cut, const Bytes& original) {
    const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const Decoded d = decode(part);
    if (d.result == Result::kOk) {
        EXPECT_LE(stream.size() - cut, 3u) << "cut at " << cut;
        EXPECT_EQ(d.size, original.size()) << "cut at " << cut;
        EXPECT_TRUE(isPrefixOf(outputBuffer().data(), d.size, original)) << "cut at " << cut;
    } else {
        // Whole output is possible: the cut may take the bytes that decide
        // the end mark itself, which is then never seen.
        ASSERT_EQ(d.result, Result::kDamaged) << "cut at " << cut;
        EXPECT_TRUE(isPrefixOf(outputBuffer().data(), d.size, original)) << "cut at " << cut;
    }
}

TEST(TruncationSweep, EveryCutOfASmallStream) {
    const Bytes original = sample("xargs.1");
    const Bytes stream = test::compressBytes(original);
    ASSERT_GT(stream.size(), 1000u);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        checkCut(stream, cut, original);
    }
}

TEST(TruncationSweep, WindowOfCutsOfALargerStream) {
    const Bytes original = sample("alice29.txt");
    const Bytes stream = test::compressBytes(original);
    ASSERT_GT(stream.size(), 4096u);
    // The last 512 cuts, where the output is nearly whole, and cuts spread
    // over the rest.
    for (std::size_t cut = stream.size() - 512; cut <= stream.size(); ++cut) {
        checkCut(stream, cut, original);
    }
    for (std::size_t cut = 0; cut < stream.size() - 512; cut += 509) {
        checkCut(stream, cut, original);
    }
}

// Each bit of a small stream flipped in turn: whatever the decoder makes of
// it, it ends with kOk or kDamaged.
TEST(BitFlipSweep, EveryBitOfASmallStream) {
    Bytes original = sample("grammar.lsp");
    original.resize(600);
    const Bytes stream = test::compressBytes(original);
    ASSERT_GT(stream.size(), 100u);
    std::size_t damaged = 0;
    for (std::size_t bit = 0; bit < stream.size() * 8; ++bit) {
        Bytes flipped = stream;
        flipped[bit / 8] = static_cast<std::uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
        const Decoded d = decode(flipped);
        ASSERT_TRUE(d.result == Result::kOk || d.result == Result::kDamaged)
            << "bit " << bit << ": " << resultMessage(d.result);
        damaged += d.result == Result::kDamaged ? 1 : 0;
    }
    // Most flips derail the decoder so that it runs out of input or stops
    // early; a sweep that found none would not be testing damage at all.
    EXPECT_GT(damaged, stream.size());
}

struct MalformedCase {
    const char* name;
    Bytes stream;
    Result expected;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, EndsWithTheExpectedResult) {
    const MalformedCase& c = GetParam();
    const Decoded d = decode(c.stream);
    EXPECT_EQ(d.result, c.expected) << resultMessage(d.result);
}

Bytes repeated(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

Bytes concatenated(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

const Bytes kEmptyStream = {0x00, 0xAA, 0xAA, 0xAA, 0xAB};
const Bytes kOneByteStream = {0x00, 0x20, 0xAA, 0x03, 0xC7, 0xBA, 0x01};

INSTANTIATE_TEST_SUITE_P(
    Streams, Malformed,
    testing::Values(
        MalformedCase{"NoBytes", {}, Result::kDamaged},
        MalformedCase{"FewerThanTheFiveStartBytes", {0x00, 0xAA, 0xAA, 0xAA}, Result::kDamaged},
        MalformedCase{"OneByteStreamCutToFive",
                      Bytes(kOneByteStream.begin(), kOneByteStream.begin() + 5), Result::kDamaged},
        MalformedCase{"ZeroAfterTheEnd", concatenated(kEmptyStream, {0x00}), Result::kDamaged},
        MalformedCase{"TwoStreamsInARow", concatenated(kOneByteStream, kOneByteStream),
                      Result::kDamaged},
        // Zeros: the decoder turns them into symbols until the input runs
        // out, and no end mark comes.
        MalformedCase{"AllZeros", repeated(4096, 0x00), Result::kDamaged},
        // Every stream begins with 0x00; the decoder would never read the
        // first byte, so without this check each of these would decode.
        MalformedCase{"AllOnes", repeated(4096, 0xFF), Result::kDamaged},
        MalformedCase{
            "EmptyStreamWithFirstByteOne", {0x01, 0xAA, 0xAA, 0xAA, 0xAB}, Result::kDamaged},
        MalformedCase{"GzipHeader",
                      {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03},
                      Result::kDamaged}),
    [](const testing::TestParamInfo<MalformedCase>& caseInfo) { return caseInfo.param.name; });

// A match at position 4 of a length near the room left in the block there
// (16,777,212 bytes): no encoder writes one that passes the room, and the
// decoder must say so as soon as the length symbols pass it, before it
// reads the rest of them, through the buffer and the callback calls alike.
struct LongMatchCase {
    const char* name;
    std::uint32_t escapes;
    std::uint32_t last;
    Result expected;
    std::size_t size;  // the bytes restored: "wxyz" repeated
};

void PrintTo(const LongMatchCase& c, std::ostream* os) { *os << c.name; }

class LongMatch : public testing::TestWithParam<LongMatchCase> {};

constexpr std::size_t kBlock = std::size_t{1} << 24;

// Reads of 64 KiB at most, as the stdio call makes them.
struct MemorySource {
    const Bytes& bytes;
    std::size_t at = 0;
    static std::ptrdiff_t read(void* opaque, void* buffer, std::size_t capacity) {
        auto& s = *static_cast<MemorySource*>(opaque);
        const std::size_t n = std::min({capacity, std::size_t{65536}, s.bytes.size() - s.at});
        if (n != 0) {
            std::memcpy(buffer, s.bytes.data() + s.at, n);
        }
        s.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

// Byte i of "wxyz" repeated, the data of every match at position 4 here.
std::uint8_t patternByte(std::size_t i) { return static_cast<std::uint8_t>('w' + i % 4); }

// Checks that what it is given is "wxyz" repeated, and counts it.
struct PatternSink {
    std::size_t size = 0;
    bool matches = true;
    static int write(void* opaque, const void* bytes, std::size_t size) {
        auto& s = *static_cast<PatternSink*>(opaque);
        const auto* b = static_cast<const std::uint8_t*>(bytes);
        for (std::size_t i = 0; i < size; ++i) {
            s.matches = s.matches && b[i] == patternByte(s.size + i);
        }
        s.size += size;
        return 0;
    }
};

TEST_P(LongMatch, IsDamageOnceItPassesTheRoomLeftInTheBlock) {
    const LongMatchCase& c = GetParam();
    const Bytes stream = test::streamWithMatchAt4(c.escapes, c.last);
    ASSERT_FALSE(stream.empty());

    const Decoded d = decode(stream);
    EXPECT_EQ(d.result, c.expected) << resultMessage(d.result);
    ASSERT_EQ(d.size, c.size);
    const std::uint8_t* out = outputBuffer().data();
    for (std::size_t i = 0; i < d.size; i += 1 + i % 4093) {
        ASSERT_EQ(out[i], patternByte(i)) << "byte " << i;
    }

    MemorySource source{stream};
    PatternSink sink;
    Totals totals;
    const Result streamed = decompressStream(test::sharedContext(), MemorySource::read, &source,
                                             PatternSink::write, &sink, &totals);
    EXPECT_EQ(streamed, c.expected) << resultMessage(streamed);
    EXPECT_EQ(sink.size, c.size);
    EXPECT_TRUE(sink.matches);
    if (c.expected == Result::kDamaged) {
        // Told at once: the decoder reads no further than a stream that
        // ends just after the first escape past the room.
        static const std::size_t needed = test::streamWithMatchAt4(65'793, 0).size();
        EXPECT_LE(totals.bytesIn, needed) << "of " << stream.size();
    } else {
        EXPECT_EQ(totals.bytesIn, stream.size());
    }

    // A destination smaller than the match stops at its end, whatever the
    // match's length, without reading its escapes.
    std::size_t size = 0;
    const Result small = decompressBuffer(test::sharedContext(), stream.data(), stream.size(),
                                          outputBuffer().data(), 1000, &size);
    EXPECT_EQ(small, Result::kOutputFull) << resultMessage(small);
}

// Collects what it is given; refuses every write from number `failAt`
// (counted from 1) on, and counts the writes it was asked for.
struct CollectingSink {
    Bytes bytes;
    std::size_t calls = 0;
    std::size_t failAt = SIZE_MAX;
    static int write(void* opaque, const void* data, std::size_t size) {
        auto& s = *static_cast<CollectingSink*>(opaque);
        if (++s.calls >= s.failAt) {
            return -1;
        }
        const auto* b = static_cast<const std::uint8_t*>(data);
        s.bytes.insert(s.bytes.end(), b, b + size);
        return 0;
    }
};

// The callback call hands a sink a block's bytes in steps while it decodes
// the block. A cut anywhere in one large block writes there exactly what
// the buffer call stores, which rests on the input alone; a sink that fails
// partway ends the decoding soon, and is not asked again.
TEST(CallbackOutput, CutsAndFailuresWithinABlockOfSteps) {
    const Bytes original = test::words(std::size_t{5} << 20, 7);
    const Bytes stream = test::compressBytes(original);
    for (const double fraction : {0.05, 0.3, 0.61, 0.999, 1.0}) {
        const auto cut = static_cast<std::size_t>(static_cast<double>(stream.size()) * fraction);
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const Decoded stored = decode(part);
        MemorySource source{part};
        CollectingSink sink;
        Totals totals;
        const Result streamed = decompressStream(test::sharedContext(), MemorySource::read, &source,
                                                 CollectingSink::write, &sink, &totals);
        EXPECT_EQ(streamed, stored.result) << "cut at " << cut;
        ASSERT_EQ(sink.bytes.size(), stored.size) << "cut at " << cut;
        EXPECT_TRUE(isPrefixOf(sink.bytes.data(), sink.bytes.size(), original)) << "cut at " << cut;
        EXPECT_EQ(totals.bytesOut, stored.size) << "cut at " << cut;
        if (cut == stream.size()) {
            EXPECT_EQ(streamed, Result::kOk);
            EXPECT_GT(sink.calls, 2u) << "the block came in one write";
        }
    }

    MemorySource source{stream};
    CollectingSink failing;
    failing.failAt = 2;
    Totals totals;
    EXPECT_EQ(decompressStream(test::sharedContext(), MemorySource::read, &source,
                               CollectingSink::write, &failing, &totals),
              Result::kWriteError);
    EXPECT_EQ(failing.calls, 2u);
    EXPECT_LT(totals.bytesIn, stream.size() / 2) << "decoded on after the sink failed";
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, LongMatch,
    testing::Values(LongMatchCase{"OneByteShortOfTheRoom", 65'792, 249, Result::kOk, kBlock - 1},
                    LongMatchCase{"FillsTheRoomExactly", 65'792, 250, Result::kOk, kBlock},
                    LongMatchCase{"OneBytePastTheRoom", 65'792, 251, Result::kDamaged, 4},
                    LongMatchCase{"LongestLastSymbolPastTheRoom", 65'792, 254, Result::kDamaged, 4},
                    LongMatchCase{"EscapesPassTheRoom", 65'793, 0, Result::kDamaged, 4},
                    LongMatchCase{"TenTimesTheRoomInEscapes", 657'930, 0, Result::kDamaged, 4}),
    [](const testing::TestParamInfo<LongMatchCase>& caseInfo) { return caseInfo.param.name; });

}  // namespace
}  // namespace vemo

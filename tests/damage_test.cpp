// Damaged streams: cut at every length, every bit flipped, and hand-made
// malformed streams. The decoder must end on each with kOk or kDamaged,
// never a fault (the sanitizer build runs these too). CTest bounds the time
// of each test, so a decoder that loops shows as a timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// The FILE* path reads through its own buffer refills; cut streams must
// give it the same results as the memory path.
TEST(TruncationSweep, StreamPathAgreesWithMemoryPath) {
    const Bytes original = sample("grammar.lsp");
    const Bytes stream = test::compressBytes(original);
    for (std::size_t cut = 0; cut <= stream.size(); cut += 7) {
        std::FILE* input = std::tmpfile();
        std::FILE* output = std::tmpfile();
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        ASSERT_EQ(std::fwrite(stream.data(), 1, cut, input), cut);
        std::rewind(input);
        Totals totals;
        const Result streamed = decompressStream(test::sharedContext(), input, output, &totals);
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const Decoded d = decode(part);
        EXPECT_EQ(streamed, d.result) << "cut at " << cut;
        EXPECT_EQ(totals.bytesIn, cut) << "cut at " << cut;
        EXPECT_EQ(totals.bytesOut, d.size) << "cut at " << cut;
        std::fclose(input);
        std::fclose(output);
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

}  // namespace
}  // namespace vemo

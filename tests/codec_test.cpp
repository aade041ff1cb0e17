#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>

#include "coding/symbol_coder.h"
#include "crafted_stream.h"
#include "lzp/lzp_codec.h"
#include "lzp/stream_format.h"
#include "reference_coder.h"
#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;
using test::bytesOf;
using test::hex;

const std::string kBananas = "banana bandana banana";

struct GoldenCase {
    const char* name;
    Bytes input;
    const char* stream;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class GoldenStream : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenStream, CompressesToTheKnownBytesAndBack) {
    const GoldenCase& c = GetParam();
    const Bytes compressed = test::compressBytes(c.input);
    EXPECT_EQ(hex(compressed), c.stream);
    Bytes restored;
    ASSERT_EQ(test::decompressBytes(test::unhex(c.stream), restored, c.input.size() + 16),
              Result::kOk);
    EXPECT_EQ(restored, c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, GoldenStream,
    testing::Values(GoldenCase{"Empty", {}, "00 AA AA AA AB"},
                    GoldenCase{"OneByte", {0x61}, "00 20 AA 03 C7 BA 01"},
                    GoldenCase{"TenEqualBytes", Bytes(10, 0x61), "00 20 7A 5E 35 D6 E3 55"},
                    GoldenCase{"RepeatedAbcd", bytesOf("abcdabcdabcd"),
                               "00 20 86 F0 6D 90 EA CE 17 F1 55"},
                    GoldenCase{"Bananas", bytesOf(kBananas),
                               "00 20 C0 0C 46 38 F4 34 D4 D4 71 04 94 9A B4 22 9C B6 56 AB"}),
    [](const testing::TestParamInfo<GoldenCase>& caseInfo) { return caseInfo.param.name; });

// The worked example's 31 symbols, each with the table it is coded in, coded
// directly through a SymbolCoder, must give the very bytes the compressor
// writes; the flag table the history selects is checked before every flag.
TEST(StreamFormat, BananasIsTheDocumentedSymbolSequence) {
    struct Symbol {
        char kind;
        std::uint32_t value, table;
        int excluded;
    };
    const Symbol sequence[] = {
        {'f', 0, 258, -1}, {'l', 98, 0, -1},    {'f', 0, 258, -1}, {'l', 97, 0, -1},
        {'f', 0, 258, -1}, {'l', 110, 0, -1},   {'f', 0, 258, -1}, {'l', 97, 0, -1},
        {'f', 0, 258, -1}, {'l', 110, 97, -1},  {'f', 0, 258, -1}, {'l', 97, 110, -1},
        {'f', 0, 258, -1}, {'l', 32, 97, -1},   {'f', 1, 258, -1}, {'n', 1, 257, -1},
        {'f', 0, 259, -1}, {'l', 100, 110, 97}, {'f', 0, 260, -1}, {'l', 97, 100, -1},
        {'f', 0, 262, -1}, {'l', 110, 97, -1},  {'f', 0, 266, -1}, {'l', 97, 110, -1},
        {'f', 1, 258, -1}, {'n', 2, 257, -1},   {'f', 0, 259, -1}, {'l', 97, 110, 100},
        {'f', 1, 260, -1}, {'n', 0, 256, -1},   {'f', 2, 263, -1},
    };
    static_assert(sizeof sequence / sizeof sequence[0] == 31);
    auto writer = std::make_unique<coding::ByteWriter>();
    Bytes storage(64);
    writer->openMemory(storage.data(), storage.size());
    auto coder = std::make_unique<coding::SymbolCoder>();
    coder->encoder.start(*writer);
    coder->init();
    for (const Symbol& s : sequence) {
        if (s.kind == 'f') {
            ASSERT_EQ(coding::kFlagContext + coder->history, s.table);
            coder->encode(coding::kFlagContext, s.value);
        } else if (s.excluded >= 0) {
            test::encodeExcluding(*coder, s.table, s.value, static_cast<std::uint32_t>(s.excluded));
        } else {
            coder->encode(s.table, s.value);
        }
    }
    coder->encoder.flush();
    writer->flush();
    storage.resize(writer->written());
    EXPECT_EQ(storage, test::compressBytes(bytesOf(kBananas)));
}

Bytes pattern(std::size_t size, std::uint32_t seed, int alphabet) {
    Bytes bytes(size);
    for (std::uint8_t& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>((seed >> 24) % static_cast<std::uint32_t>(alphabet));
    }
    return bytes;
}

// Four distinct bytes, then a repeat of `length` bytes at position 4
// (predicted from position 0), so the match has exactly that length.
Bytes matchOfLength(std::size_t length) {
    Bytes bytes = bytesOf("wxyz");
    for (std::size_t i = 0; i < length; ++i) {
        bytes.push_back(bytes[i]);
    }
    bytes.push_back('!');
    bytes.push_back('w');
    return bytes;
}

struct RoundTripCase {
    const char* name;
    test::LazyBytes input;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

// What a decode of `stream` with one of the decoder's forms gives: the
// build's own (wide false) or, where the processor runs it, the AVX2 form
// (wide true), which the public API then takes; elsewhere both are the
// build's own.
struct FormResult {
    vemo_result status;
    Bytes output;
    std::uint64_t consumed;
};

FormResult decodeWithForm(const Bytes& stream, bool wide, std::size_t capacity) {
    static const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    FormResult result{VEMO_OK, Bytes(capacity), 0};
    codec->avx2 = wide && lzp::avx2FormsRun();
    codec->reader.openMemory(stream.data(), stream.size());
    codec->writer.openMemory(result.output.data(), result.output.size());
    result.status = lzp::decompress(*codec);
    result.output.resize(static_cast<std::size_t>(codec->writer.written()));
    result.consumed = codec->reader.consumed();
    return result;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, RestoresEveryByteAndConsumesTheWholeStream) {
    const Bytes& input = GetParam().input;
    const Bytes compressed = test::compressBytes(input);
    ASSERT_FALSE(compressed.empty());
    EXPECT_EQ(compressed[0], 0x00);
    Bytes restored;
    ASSERT_EQ(test::decompressBytes(compressed, restored, input.size() + 1), Result::kOk);
    EXPECT_TRUE(restored == input) << "sizes " << restored.size() << " vs " << input.size();
    for (const bool wide : {false, true}) {
        const FormResult form = decodeWithForm(compressed, wide, input.size() + 1);
        EXPECT_EQ(form.status, VEMO_OK) << "wide " << wide;
        EXPECT_TRUE(form.output == input) << "wide " << wide;
        EXPECT_EQ(form.consumed, compressed.size()) << "wide " << wide;
    }
}

// Cut and bit-flipped streams: both decoder forms must end alike, with the
// same bytes written and the same bytes read (the counted normalisation
// falls back to single bytes near the end of the input).
TEST(DecoderForms, AgreeOnDamagedStreams) {
    Bytes input =
        bytesOf("abcdefgh abcdefgX abcdefYh abcdeZgh abcdefgh abcdefgX 0123456789 banana bandana");
    // Repeats of shifted pieces: matches, and literals after them.
    const Bytes start = input;
    for (std::ptrdiff_t i = 0; i < 6; ++i) {
        input.insert(input.end(), start.begin() + i * 7, start.begin() + i * 7 + 40);
    }
    const Bytes stream = test::compressBytes(input);
    std::vector<Bytes> damaged;
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        damaged.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
    }
    for (std::size_t bit = 8; bit < stream.size() * 8; ++bit) {
        Bytes flipped = stream;
        flipped[bit / 8] = static_cast<std::uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
        damaged.push_back(flipped);
    }
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        const FormResult plain = decodeWithForm(damaged[i], false, 4096);
        const FormResult wide = decodeWithForm(damaged[i], true, 4096);
        ASSERT_EQ(plain.status, wide.status) << "stream " << i;
        ASSERT_TRUE(plain.output == wide.output) << "stream " << i;
        ASSERT_EQ(plain.consumed, wide.consumed) << "stream " << i;
    }
}

// What a codec marks as holding its start values must hold them, whatever
// the call before: a compression of any size, or a decode stopped anywhere
// in a block by a cut, a flipped bit or a destination too small. The marks let the next call skip
// setting the predictor (emptied slot by slot by a small block) and the
// frequency tables (set back table by table after a small call); a slot or
// a count that was missed would change that call's bytes.
TEST(CodecState, WhatIsMarkedAsStartValuesHoldsThemAfterEveryCall) {
    const auto codec = std::make_unique<lzp::Codec>();
    const auto fresh = std::make_unique<coding::SymbolCoder>();
    fresh->init();
    auto holdsStartValues = [&] {
        const lzp::MatchPredictor& predictor = codec->predictor;
        const coding::SymbolCoder& coder = codec->coder;
        auto empty = [](std::uint32_t slot) { return slot == 0; };
        const bool predictorEmpty =
            std::all_of(std::begin(predictor.order4Table), std::end(predictor.order4Table),
                        empty) &&
            std::all_of(std::begin(predictor.order2Table), std::end(predictor.order2Table), empty);
        bool tablesFlat = true;
        for (std::uint32_t t = 0; t < coding::kFlagContext; ++t) {
            const coding::GroupedTable& table = coder.tables[t];
            tablesFlat = tablesFlat &&
                         std::equal(std::begin(table.starts), std::end(table.starts),
                                    std::begin(fresh->tables[t].starts)) &&
                         std::equal(std::begin(table.runs), std::end(table.runs),
                                    std::begin(fresh->tables[t].runs));
        }
        return (!codec->predictorEmpty || predictorEmpty) && (!coder.tablesFlat || tablesFlat);
    };
    Bytes output(1 << 17);
    auto run = [&](const Bytes& input, vemo_result (*call)(lzp::Codec&),
                   std::size_t capacity = std::size_t{1} << 17) {
        codec->reader.openMemory(input.data(), input.size());
        codec->writer.openMemory(output.data(), capacity);
        return call(*codec);
    };
    for (const std::size_t size :
         {std::size_t{3}, std::size_t{600}, std::size_t{4096}, std::size_t{4097},
          std::size_t{65'536}, std::size_t{65'537}, std::size_t{2000}}) {
        Bytes input = pattern(size, static_cast<std::uint32_t>(size), 4);
        for (std::uint8_t& b : input) {
            b = static_cast<std::uint8_t>(b + 'a');  // no byte names literal table 0
        }
        run(input, lzp::compress);
        ASSERT_TRUE(holdsStartValues()) << "after compressing " << size << " bytes";
        const Bytes stream = test::compressBytes(input);
        // The block stops a byte past the room: inside the first four
        // bytes, just past them, and further on.
        for (const std::size_t capacity :
             {std::size_t{0}, std::size_t{3}, std::size_t{4}, size / 2, size - 1}) {
            if (capacity >= size) {
                continue;
            }
            ASSERT_EQ(run(stream, lzp::decompress, capacity), VEMO_OUTPUT_FULL)
                << size << " bytes into " << capacity;
            // The block that does not fit is not handed to the writer at all.
            EXPECT_EQ(codec->writer.written(), 0u) << size << " bytes into " << capacity;
            ASSERT_TRUE(holdsStartValues()) << size << " bytes into " << capacity;
        }
        for (std::size_t cut = 6; cut < stream.size(); cut += 1 + stream.size() / 40) {
            Bytes damaged(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            run(damaged, lzp::decompress);
            ASSERT_TRUE(holdsStartValues()) << size << " bytes cut to " << cut;
            damaged = stream;
            damaged[cut] = static_cast<std::uint8_t>(damaged[cut] ^ 0x10);
            run(damaged, lzp::decompress);
            ASSERT_TRUE(holdsStartValues()) << size << " bytes with byte " << cut << " flipped";
        }
    }
    // A match past the room left in the block stops the decode at position
    // 4, after the lookup there recorded it; with room for a whole block,
    // both forms.
    Bytes whole(static_cast<std::size_t>(lzp::kBlockSize));
    for (const bool wide : {false, true}) {
        codec->avx2 = wide && lzp::avx2FormsRun();
        for (const std::uint32_t last : {251u, 254u}) {
            const Bytes stream = test::streamWithMatchAt4(65'792, last);
            codec->reader.openMemory(stream.data(), stream.size());
            codec->writer.openMemory(whole.data(), whole.size());
            ASSERT_EQ(lzp::decompress(*codec), VEMO_DAMAGED) << "wide " << wide;
            EXPECT_EQ(codec->writer.written(), 4u) << "wide " << wide;
            ASSERT_TRUE(holdsStartValues()) << "wide " << wide << ", last symbol " << last;
        }
    }
    codec->avx2 = lzp::avx2FormsRun();
}

std::vector<RoundTripCase> roundTripCases() {
    const std::size_t block = static_cast<std::size_t>(lzp::kBlockSize);
    std::vector<RoundTripCase> cases = {
        {"Bytes1", {7}},
        {"Bytes2", {7, 7}},
        {"Bytes3", {1, 2, 3}},
        {"Bytes4", {1, 2, 1, 2}},
        {"Bytes5Equal", Bytes(5, 9)},
        {"Bytes6Equal", Bytes(6, 9)},
        {"AllZero", [] { return Bytes(100000, 0x00); }},
        {"AllFF", [] { return Bytes(100000, 0xFF); }},
        {"Random", [] { return pattern(300000, 1, 256); }},
        {"SmallAlphabet", [] { return pattern(300000, 2, 3); }},
        {"Match2", matchOfLength(2)},
        {"Match256", matchOfLength(256)},
        {"Match257", matchOfLength(257)},
        {"Match511", matchOfLength(511)},
        {"Match512", matchOfLength(512)},
        {"Match70000", [] { return matchOfLength(70000); }},
        // A literal straight after a match, coded with the match's
        // continuation byte excluded, in many tables.
        {"LiteralsAfterMatches", bytesOf("abcdefgh abcdefgX abcdefYh abcdeZgh abcdefgh abcdefgX")},
    };
    // A period of d bytes is predicted from d bytes back: matches whose
    // source overlaps the bytes they cover, for every distance below eight
    // and a few above, of lengths that are and are not multiples of eight.
    static const char* const periodic[] = {"Period1", "Period2", "Period3", "Period4", "Period5",
                                           "Period6", "Period7", "Period8", "Period9", "Period13"};
    static const std::size_t periods[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13};
    for (std::size_t i = 0; i < 10; ++i) {
        Bytes bytes;
        for (std::size_t run = 0; run < 40; ++run) {
            for (std::size_t k = 0; k < 5 * run + 3; ++k) {
                bytes.push_back(static_cast<std::uint8_t>('a' + (k % periods[i])));
            }
            bytes.push_back(static_cast<std::uint8_t>('0' + run % 10));
        }
        cases.push_back({periodic[i], bytes});
    }
    // Exactly one block, one block and one byte, and a match that ends at the
    // block end followed by a last block of 1 to 4 bytes.
    const auto full = [] { return pattern(block, 3, 16); };
    cases.push_back({"ExactlyOneBlock", full});
    for (std::size_t tail = 1; tail <= 4; ++tail) {
        cases.push_back({tail == 1   ? "BlockPlus1"
                         : tail == 2 ? "BlockPlus2"
                         : tail == 3 ? "BlockPlus3"
                                     : "BlockPlus4",
                         [full, tail] {
                             Bytes longer = full();
                             std::memset(longer.data() + block - 1000, 'q', 1000);
                             longer.insert(longer.end(), tail, 'q');
                             return longer;
                         }});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Inputs, RoundTrip, testing::ValuesIn(roundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

TEST(Decompress, CutStreamIsReportedAsDamaged) {
    const Bytes input = bytesOf(kBananas);
    const Bytes compressed = test::compressBytes(input);
    Bytes restored;
    for (std::size_t cut = 0; cut + 3 < compressed.size(); ++cut) {
        const Bytes part(compressed.begin(), compressed.begin() + static_cast<long>(cut));
        EXPECT_EQ(test::decompressBytes(part, restored, 64), Result::kDamaged) << "cut at " << cut;
        // What was delivered is a prefix of the input.
        ASSERT_LE(restored.size(), input.size());
        EXPECT_TRUE(std::equal(restored.begin(), restored.end(), input.begin()))
            << "cut at " << cut;
    }
}

// The first byte is never needed for decoding, so without a check a stream
// whose first byte is not 0x00 (none of ours) would decode in full.
TEST(Decompress, StreamNotBeginningWithZeroIsRefusedBeforeDecoding) {
    Bytes compressed = test::compressBytes(bytesOf(kBananas));
    compressed[0] = 0x01;
    Bytes restored;
    EXPECT_EQ(test::decompressBytes(compressed, restored, 64), Result::kDamaged);
    EXPECT_TRUE(restored.empty());
}

TEST(Decompress, TrailingBytesAreReportedAsDamaged) {
    Bytes compressed = test::compressBytes(bytesOf(kBananas));
    compressed.push_back(0);
    Bytes restored;
    EXPECT_EQ(test::decompressBytes(compressed, restored, 64), Result::kDamaged);
    EXPECT_EQ(restored, bytesOf(kBananas));
}

TEST(CompressBuffer, TooSmallADestinationReportsTheNeededSize) {
    const Bytes input = bytesOf(kBananas);
    Bytes output(5);
    std::size_t needed = 0;
    EXPECT_EQ(compressBuffer(test::sharedContext(), input.data(), input.size(), output.data(),
                             output.size(), &needed),
              Result::kOutputFull);
    EXPECT_EQ(needed, 20u);
}

}  // namespace
}  // namespace vemo

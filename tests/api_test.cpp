// The public API's promises: contexts share nothing, the stream and buffer
// calls give the same bytes, the byte counts and failure results are as
// declared, and the library never prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;
using test::ContextPtr;
using test::fileWith;

constexpr std::size_t kBlock = std::size_t{1} << 24;

// Text-like data from a fixed generator: words from a small vocabulary with
// some noise, so that both matches and literals occur.
Bytes wordSoup(std::size_t size, std::uint32_t seed) {
    static const char* const words[] = {"range ", "coder ", "predicts ", "the ",      "next ",
                                        "byte ",  "block ", "match\n",   "literal, ", "of "};
    Bytes data;
    data.reserve(size);
    std::uint32_t state = seed;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) == 0) {
            data.push_back(static_cast<std::uint8_t>(state >> 20));
            continue;
        }
        for (const char* c = words[(state >> 16) % 10]; *c != '\0' && data.size() < size; ++c) {
            data.push_back(static_cast<std::uint8_t>(*c));
        }
    }
    return data;
}

// One block plus a little: a second block in the stream, yet fast to code.
Bytes pastOneBlock() {
    Bytes data(kBlock + 300);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i % 251) ^ (i >> 12));
    }
    return data;
}

ContextPtr newContext() {
    ContextPtr context(createContext());
    EXPECT_NE(context, nullptr);
    return context;
}

Bytes compressWith(Context& context, const Bytes& input) {
    std::size_t size = 0;
    EXPECT_EQ(compressBuffer(context, input.data(), input.size(), nullptr, 0, &size),
              Result::kOutputFull);
    Bytes output(size);
    EXPECT_EQ(
        compressBuffer(context, input.data(), input.size(), output.data(), output.size(), &size),
        Result::kOk);
    output.resize(size);
    return output;
}

Bytes contentsOf(std::FILE* file) {
    std::rewind(file);
    return test::readStream(file);
}

struct StreamRun {
    Result result;
    Bytes output;
    Totals totals;
};

StreamRun runStream(bool compressing, const Bytes& input) {
    StreamRun run{};
    std::FILE* in = fileWith(input);
    std::FILE* out = std::tmpfile();
    if (in == nullptr || out == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return run;
    }
    run.result = compressing ? compressStream(test::sharedContext(), in, out, &run.totals)
                             : decompressStream(test::sharedContext(), in, out, &run.totals);
    run.output = contentsOf(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

TEST(Contexts, TwoThreadsGiveTheBytesOfOne) {
    const Bytes inputs[] = {wordSoup(600'000, 1), wordSoup(400'000, 2)};
    Bytes expected[2];
    for (int i = 0; i < 2; ++i) {
        expected[i] = compressWith(test::sharedContext(), inputs[i]);
    }
    // Each thread alternates the two inputs, so at every moment the two
    // contexts hold different data; a shared table or buffer shows as
    // differing bytes.
    Bytes compressed[2][2];
    Bytes restored[2][2];
    auto work = [&](int thread) {
        ContextPtr context = newContext();
        for (int round = 0; round < 2; ++round) {
            const int which = (thread + round) % 2;
            compressed[thread][round] = compressWith(*context, inputs[which]);
            Bytes back(inputs[which].size());
            std::size_t size = 0;
            const Bytes& stream = compressed[thread][round];
            if (decompressBuffer(*context, stream.data(), stream.size(), back.data(), back.size(),
                                 &size) == Result::kOk) {
                back.resize(size);
                restored[thread][round] = back;
            }
        }
    };
    std::thread first(work, 0);
    std::thread second(work, 1);
    first.join();
    second.join();
    for (int thread = 0; thread < 2; ++thread) {
        for (int round = 0; round < 2; ++round) {
            const int which = (thread + round) % 2;
            EXPECT_EQ(compressed[thread][round], expected[which]) << thread << "/" << round;
            EXPECT_EQ(restored[thread][round], inputs[which]) << thread << "/" << round;
        }
    }
}

TEST(Contexts, EveryCallStartsClean) {
    const Bytes input = wordSoup(50'000, 3);
    ContextPtr fresh = newContext();
    const Bytes expected = compressWith(*fresh, input);

    // Leave a context in the middle of a damaged decode, then reuse it.
    ContextPtr used = newContext();
    Bytes cut = expected;
    cut.resize(cut.size() / 2);
    Bytes scratch(input.size());
    std::size_t size = 0;
    EXPECT_EQ(
        decompressBuffer(*used, cut.data(), cut.size(), scratch.data(), scratch.size(), &size),
        Result::kDamaged);
    EXPECT_EQ(compressWith(*used, input), expected);
}

// A context that serves calls of every size, one after another, must give
// the bytes of a fresh context each time: a small block empties its own
// predictor slots when it ends, a large one leaves the next block to clear
// the tables whole, and a damaged decode or a destination too small stops
// in the middle of a block.
TEST(Contexts, CallsOfMixedSizesGiveTheBytesOfFreshContexts) {
    const Bytes inputs[] = {wordSoup(100, 4),    wordSoup(70'000, 5), Bytes{},
                            wordSoup(5, 6),      pastOneBlock(),      wordSoup(1000, 7),
                            wordSoup(65'536, 8), wordSoup(65'537, 9), Bytes(200'000, 'z'),
                            wordSoup(100, 4)};
    ContextPtr used = newContext();
    for (const Bytes& input : inputs) {
        ContextPtr fresh = newContext();
        const Bytes expected = compressWith(*fresh, input);
        EXPECT_EQ(compressWith(*used, input), expected) << input.size() << " bytes";

        Bytes restored(input.size());
        std::size_t size = 0;
        const Bytes cut(expected.begin(),
                        expected.begin() + static_cast<std::ptrdiff_t>(expected.size() / 2));
        EXPECT_EQ(decompressBuffer(*used, cut.data(), cut.size(), restored.data(), restored.size(),
                                   &size),
                  Result::kDamaged)
            << input.size() << " bytes";
        if (!input.empty()) {
            EXPECT_EQ(decompressBuffer(*used, expected.data(), expected.size(), restored.data(),
                                       input.size() / 2, &size),
                      Result::kOutputFull)
                << input.size() << " bytes";
        }
        EXPECT_EQ(decompressBuffer(*used, expected.data(), expected.size(), restored.data(),
                                   restored.size(), &size),
                  Result::kOk)
            << input.size() << " bytes";
        restored.resize(size);
        EXPECT_EQ(restored, input) << input.size() << " bytes";
    }
}

struct AgreeCase {
    const char* name;
    Bytes input;
};

class StreamAndBuffer : public testing::TestWithParam<AgreeCase> {};

TEST_P(StreamAndBuffer, GiveTheSameBytesAndCounts) {
    const Bytes& input = GetParam().input;
    const Bytes compressed = test::compressBytes(input);
    ASSERT_FALSE(compressed.empty());

    const StreamRun packed = runStream(true, input);
    ASSERT_EQ(packed.result, Result::kOk);
    EXPECT_EQ(packed.output, compressed);
    EXPECT_EQ(packed.totals.bytesIn, input.size());
    EXPECT_EQ(packed.totals.bytesOut, compressed.size());

    const StreamRun unpacked = runStream(false, compressed);
    ASSERT_EQ(unpacked.result, Result::kOk);
    EXPECT_TRUE(unpacked.output == input);
    EXPECT_EQ(unpacked.totals.bytesIn, compressed.size());
    EXPECT_EQ(unpacked.totals.bytesOut, input.size());
}

INSTANTIATE_TEST_SUITE_P(Inputs, StreamAndBuffer,
                         testing::Values(AgreeCase{"Empty", {}}, AgreeCase{"OneByte", {0x7f}},
                                         AgreeCase{"Words", wordSoup(200'000, 4)},
                                         AgreeCase{"PastOneBlock", pastOneBlock()}),
                         [](const testing::TestParamInfo<AgreeCase>& caseInfo) {
                             return caseInfo.param.name;
                         });

// The stream calls start where the stream stands and need nothing but fread
// and fwrite: a memory stream serves as well as a file.
TEST(Streams, StartAtTheCurrentPositionOfAnyStdioStream) {
    const Bytes input = wordSoup(30'000, 5);
    const Bytes expected = test::compressBytes(input);
    Bytes prefixed = test::bytesOf("not part of the data");
    const std::size_t skip = prefixed.size();
    prefixed.insert(prefixed.end(), input.begin(), input.end());

    std::FILE* in = test::memoryStream(prefixed);
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(std::fseek(in, static_cast<long>(skip), SEEK_SET), 0);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    Totals totals;
    EXPECT_EQ(compressStream(test::sharedContext(), in, out, &totals), Result::kOk);
    EXPECT_EQ(totals.bytesIn, input.size());
    EXPECT_EQ(contentsOf(out), expected);
    std::fclose(in);
    std::fclose(out);
}

TEST(Streams, ReportReadAndWriteFailures) {
    const Bytes input = wordSoup(10'000, 6);
    const Bytes compressed = test::compressBytes(input);
    Context& context = test::sharedContext();

    // A stream open for writing only fails every read; the failure takes
    // precedence over the stream being cut (it delivered no byte at all).
    const std::filesystem::path writeOnlyPath =
        std::filesystem::temp_directory_path() /
        ("vemo_write_only_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::FILE* writeOnly = std::fopen(writeOnlyPath.string().c_str(), "wb");
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(writeOnly, nullptr);
    ASSERT_NE(sink, nullptr);
    // Not every C library reports it (Wine's msvcrt ends such a read as at the
    // end of the file), and the library sees only what the stream reports.
    std::uint8_t probe = 0;
    const bool readsFail = std::fread(&probe, 1, 1, writeOnly) == 0 && std::ferror(writeOnly) != 0;
    std::clearerr(writeOnly);
    if (readsFail) {
        EXPECT_EQ(compressStream(context, writeOnly, sink), Result::kReadError);
        EXPECT_EQ(decompressStream(context, writeOnly, sink), Result::kReadError);
    }
    std::fclose(writeOnly);
    std::filesystem::remove(writeOnlyPath);

    // /dev/full accepts buffered bytes and fails when they are flushed.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        std::fclose(sink);
        GTEST_SKIP() << "no /dev/full";
    }
    std::FILE* in = fileWith(input);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(compressStream(context, in, full), Result::kWriteError);
    std::fclose(in);
    in = fileWith(compressed);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(decompressStream(context, in, full), Result::kWriteError);
    std::fclose(in);
    std::fclose(full);
    std::fclose(sink);
}

// A cut stream and a stream with a byte after its end are the damage the
// format can see; both calls report it and keep the same decoded bytes.
TEST(Damage, IsReportedAlikeByStreamsAndBuffers) {
    const Bytes input = wordSoup(100'000, 7);
    const Bytes compressed = test::compressBytes(input);
    Bytes cut(compressed.begin(),
              compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 3));
    Bytes trailing = compressed;
    trailing.push_back(0);
    for (const Bytes* damaged : {&cut, &trailing}) {
        Bytes buffered;
        EXPECT_EQ(test::decompressBytes(*damaged, buffered, input.size() + 1), Result::kDamaged);
        const StreamRun streamed = runStream(false, *damaged);
        EXPECT_EQ(streamed.result, Result::kDamaged);
        EXPECT_TRUE(streamed.output == buffered);
        ASSERT_LE(buffered.size(), input.size());
        EXPECT_TRUE(std::equal(buffered.begin(), buffered.end(), input.begin()));
    }
}

TEST(Buffers, CompressedSizeIsMeasuredWithCapacityZero) {
    const Bytes input = wordSoup(20'000, 8);
    const Bytes expected = test::compressBytes(input);
    Context& context = test::sharedContext();
    std::size_t size = 0;
    EXPECT_EQ(compressBuffer(context, input.data(), input.size(), nullptr, 0, &size),
              Result::kOutputFull);
    EXPECT_EQ(size, expected.size());

    Bytes output(expected.size() - 1);
    EXPECT_EQ(
        compressBuffer(context, input.data(), input.size(), output.data(), output.size(), &size),
        Result::kOutputFull);
    EXPECT_EQ(size, expected.size());

    output.assign(expected.size(), 0);
    EXPECT_EQ(
        compressBuffer(context, input.data(), input.size(), output.data(), output.size(), &size),
        Result::kOk);
    EXPECT_EQ(output, expected);
    EXPECT_EQ(compressBuffer(context, nullptr, 0, output.data(), output.size(), &size),
              Result::kOk);
    EXPECT_EQ(size, 5u);
}

// A destination too small keeps the whole blocks that fit and says how many
// bytes those are; never more than the capacity.
TEST(Buffers, FullDestinationKeepsTheBlocksThatFit) {
    const Bytes input = pastOneBlock();
    const Bytes compressed = test::compressBytes(input);
    Context& context = test::sharedContext();
    struct Case {
        std::size_t capacity;
        Result result;
        std::size_t stored;
    };
    const Case cases[] = {
        {0, Result::kOutputFull, 0},
        {kBlock - 1, Result::kOutputFull, 0},
        {kBlock, Result::kOutputFull, kBlock},
        {input.size() - 1, Result::kOutputFull, kBlock},
        {input.size(), Result::kOk, input.size()},
    };
    Bytes output(input.size());
    for (const Case& c : cases) {
        std::size_t size = 12345;
        EXPECT_EQ(decompressBuffer(context, compressed.data(), compressed.size(),
                                   c.capacity == 0 ? nullptr : output.data(), c.capacity, &size),
                  c.result)
            << c.capacity;
        ASSERT_EQ(size, c.stored) << c.capacity;
        EXPECT_EQ(std::memcmp(output.data(), input.data(), size), 0) << c.capacity;
    }
}

// Whatever happens, the library itself writes nothing on the console.
TEST(Console, LibraryNeverPrints) {
    const Bytes input = wordSoup(5'000, 9);
    const Bytes compressed = test::compressBytes(input);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Bytes output;
    test::decompressBytes(compressed, output, input.size());
    test::decompressBytes(Bytes(compressed.begin(), compressed.begin() + 3), output, input.size());
    test::decompressBytes(compressed, output, 10);
    runStream(false, Bytes{1, 2, 3, 4, 5, 6, 7});
    runStream(true, input);
    std::FILE* writeOnly = std::tmpfile();
    if (writeOnly != nullptr) {
        writeOnly = std::freopen(nullptr, "wb", writeOnly);
    }
    if (writeOnly != nullptr) {
        decompressStream(test::sharedContext(), writeOnly, writeOnly);
        std::fclose(writeOnly);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace vemo

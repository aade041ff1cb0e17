// The public API's promises: contexts share nothing, the stream and buffer
// calls give the same bytes, the byte counts and failure results are as
// declared, and the library never prints.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lzp/reported_size.h"
#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;
using test::ContextPtr;
using test::fileWith;
using test::randomBytes;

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

// A read callback over `data` delivering at most the sizes of `chunks` in
// turn; it counts the calls made after one that returned 0.
struct ChunkedSource {
    const Bytes* data = nullptr;
    std::vector<std::size_t> chunks{SIZE_MAX};
    std::size_t at = 0;
    std::size_t calls = 0;
    std::size_t callsAfterEnd = 0;
    bool ended = false;

    static std::ptrdiff_t read(void* opaque, void* buffer, std::size_t capacity) {
        auto& s = *static_cast<ChunkedSource*>(opaque);
        s.callsAfterEnd += s.ended ? 1 : 0;
        const std::size_t chunk = s.chunks[s.calls++ % s.chunks.size()];
        const std::size_t n = std::min({capacity, chunk, s.data->size() - s.at});
        if (n != 0) {
            std::memcpy(buffer, s.data->data() + s.at, n);
        }
        s.at += n;
        s.ended = n == 0;
        return static_cast<std::ptrdiff_t>(n);
    }
};

// A write callback collecting the bytes, or refusing every call when
// `refuses`; it counts the calls made after a refusal.
struct CollectingSink {
    Bytes bytes;
    bool refuses = false;
    bool refused = false;
    std::size_t callsAfterRefusal = 0;

    static int write(void* opaque, const void* bytes, std::size_t size) {
        auto& s = *static_cast<CollectingSink*>(opaque);
        if (s.refuses) {
            s.callsAfterRefusal += s.refused ? 1 : 0;
            s.refused = true;
            return -1;
        }
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        s.bytes.insert(s.bytes.end(), first, first + size);
        return 0;
    }
};

struct StreamRun {
    Result result;
    Bytes output;
    Totals totals;
};

// A stream call over stdio files when `chunks` is empty, else over
// callbacks whose reads deliver at most the sizes of `chunks` in turn.
StreamRun runStream(bool compressing, const Bytes& input,
                    const std::vector<std::size_t>& chunks = {}) {
    StreamRun run{};
    Context& context = test::sharedContext();
    if (!chunks.empty()) {
        ChunkedSource source{&input, chunks};
        CollectingSink sink;
        run.result = compressing ? compressStream(context, ChunkedSource::read, &source,
                                                  CollectingSink::write, &sink, &run.totals)
                                 : decompressStream(context, ChunkedSource::read, &source,
                                                    CollectingSink::write, &sink, &run.totals);
        EXPECT_EQ(source.callsAfterEnd, 0u) << "read again after the end";
        run.output = std::move(sink.bytes);
        return run;
    }
    std::FILE* in = fileWith(input);
    std::FILE* out = test::scratchFile();
    if (in == nullptr || out == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return run;
    }
    run.result = compressing ? compressStream(context, in, out, &run.totals)
                             : decompressStream(context, in, out, &run.totals);
    run.output = contentsOf(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

// A stream call through callbacks whose write callback refuses every call.
Result runRefused(Context& context, bool compressing, const Bytes& input) {
    ChunkedSource source{&input};
    CollectingSink sink;
    sink.refuses = true;
    const Result result =
        compressing
            ? compressStream(context, ChunkedSource::read, &source, CollectingSink::write, &sink)
            : decompressStream(context, ChunkedSource::read, &source, CollectingSink::write, &sink);
    EXPECT_EQ(sink.callsAfterRefusal, 0u) << "written again after a refusal";
    return result;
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

// A call that may stop in the middle of its work, made on `input` and its
// stream `packed`; it checks its own result.
struct Leaving {
    const char* name;
    void (*call)(Context& context, const Bytes& input, const Bytes& packed);
};

const Leaving kLeavingCalls[] = {
    {"a compression", [](Context& context, const Bytes& input,
                         const Bytes& packed) { EXPECT_EQ(compressWith(context, input), packed); }},
    {"a decode of the stream cut in half",
     [](Context& context, const Bytes& input, const Bytes& packed) {
         Bytes restored(input.size());
         std::size_t size = 0;
         EXPECT_EQ(decompressBuffer(context, packed.data(), packed.size() / 2, restored.data(),
                                    restored.size(), &size),
                   Result::kDamaged);
     }},
    {"a decode into half the room",
     [](Context& context, const Bytes& input, const Bytes& packed) {
         Bytes restored(input.size());
         std::size_t size = 0;
         EXPECT_EQ(decompressBuffer(context, packed.data(), packed.size(), restored.data(),
                                    input.size() / 2, &size),
                   input.empty() ? Result::kOk : Result::kOutputFull);
     }},
    {"a whole decode",
     [](Context& context, const Bytes& input, const Bytes& packed) {
         Bytes restored(input.size());
         std::size_t size = 0;
         EXPECT_EQ(decompressBuffer(context, packed.data(), packed.size(), restored.data(),
                                    restored.size(), &size),
                   Result::kOk);
         restored.resize(size);
         EXPECT_TRUE(restored == input);
     }},
    // A stop that skipped counting the block it had just coded once left
    // the tables that block used marked as clean.
    {"a compression stopped by a refused write",
     [](Context& context, const Bytes& input, const Bytes&) {
         EXPECT_EQ(runRefused(context, true, input), Result::kWriteError);
     }},
    {"a decompression stopped by a refused write",
     [](Context& context, const Bytes& input, const Bytes& packed) {
         EXPECT_EQ(runRefused(context, false, packed),
                   input.empty() ? Result::kOk : Result::kWriteError);
     }},
};

// One context serves every call of the table on inputs of every size, one
// after another, and after each the next compression gives the bytes of a
// fresh context: a small block empties its own predictor slots when it
// ends, a large one leaves the next block to clear the tables whole, and a
// damaged decode, a destination too small or a refused write stops in the
// middle of a block.
TEST(Contexts, AfterAnyCallCompressAsAFreshContextDoes) {
    const Bytes inputs[] = {wordSoup(100, 4),
                            wordSoup(50'000, 3),
                            wordSoup(70'000, 5),
                            Bytes{},
                            wordSoup(5, 6),
                            pastOneBlock(),
                            wordSoup(1000, 7),
                            wordSoup(65'536, 8),
                            wordSoup(65'537, 9),
                            Bytes(200'000, 'z'),
                            randomBytes(100'000, 256, 3),
                            wordSoup(100, 4)};
    ContextPtr used = newContext();
    for (const Bytes& input : inputs) {
        ContextPtr fresh = newContext();
        const Bytes expected = compressWith(*fresh, input);
        for (const Leaving& before : kLeavingCalls) {
            SCOPED_TRACE(std::to_string(input.size()) + " bytes, after " + before.name);
            before.call(*used, input, expected);
            EXPECT_EQ(compressWith(*used, input), expected);
        }
    }
}

// The damage the format can see, made to a stream.
enum Damage : unsigned {
    kCutToAThird = 1,
    kCutInHalf = 2,
    kCutEvery7Bytes = 4,  // every cut, 7 bytes apart: the stream calls' refills
    kTrailingZero = 8,    // a byte after the end
    kForeignFirstByte = 16,
};

struct Damaged {
    std::string what;
    Bytes stream;
    bool surely;  // no cut within the last bytes, which may still decode whole
    bool cut;     // then the stream calls count every byte as read
};

std::vector<Damaged> damagedForms(const Bytes& stream, unsigned damage) {
    std::vector<Damaged> forms;
    const auto cut = [&](std::size_t size, bool surely) {
        forms.push_back({"cut to " + std::to_string(size),
                         Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size)),
                         surely, true});
    };
    if ((damage & kCutToAThird) != 0) {
        cut(stream.size() / 3, true);
    }
    if ((damage & kCutInHalf) != 0) {
        cut(stream.size() / 2, true);
    }
    if ((damage & kCutEvery7Bytes) != 0) {
        for (std::size_t size = 0; size <= stream.size(); size += 7) {
            cut(size, false);
        }
    }
    if ((damage & kTrailingZero) != 0) {
        forms.push_back({"a zero after the end", stream, true, false});
        forms.back().stream.push_back(0);
    }
    if ((damage & kForeignFirstByte) != 0) {
        forms.push_back({"a first byte of gzip", stream, true, false});
        forms.back().stream[0] = 0x1f;
    }
    return forms;
}

struct AgreeCase {
    const char* name;
    test::LazyBytes input;
    std::vector<std::size_t> chunks;  // callback read sizes, cycled; none: stdio files
    unsigned damage = 0;
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.name; }

class StreamAndBuffer : public testing::TestWithParam<AgreeCase> {};

// The stream calls give the buffer calls' bytes and counts, however their
// reads are cut, and on a damaged stream the same result and the same
// bytes, which rest on real input only.
TEST_P(StreamAndBuffer, GiveTheSameBytesResultsAndCounts) {
    const AgreeCase& c = GetParam();
    const Bytes& input = c.input;
    // Damage is made to the stream of real data (a missing fixture reads as none).
    ASSERT_TRUE(c.damage == 0 || !input.empty());
    const Bytes compressed = test::compressBytes(input);
    ASSERT_FALSE(compressed.empty());

    const StreamRun packed = runStream(true, input, c.chunks);
    ASSERT_EQ(packed.result, Result::kOk);
    EXPECT_TRUE(packed.output == compressed);
    EXPECT_EQ(packed.totals.bytesIn, input.size());
    EXPECT_EQ(packed.totals.bytesOut, compressed.size());

    const StreamRun unpacked = runStream(false, compressed, c.chunks);
    ASSERT_EQ(unpacked.result, Result::kOk);
    EXPECT_TRUE(unpacked.output == input);
    EXPECT_EQ(unpacked.totals.bytesIn, compressed.size());
    EXPECT_EQ(unpacked.totals.bytesOut, input.size());

    for (const Damaged& damaged : damagedForms(compressed, c.damage)) {
        SCOPED_TRACE(damaged.what);
        Bytes buffered;
        const Result result = test::decompressBytes(damaged.stream, buffered, input.size() + 1);
        if (damaged.surely) {
            EXPECT_EQ(result, Result::kDamaged);
        }
        const StreamRun streamed = runStream(false, damaged.stream, c.chunks);
        EXPECT_EQ(streamed.result, result);
        EXPECT_TRUE(streamed.output == buffered);
        if (damaged.cut) {
            EXPECT_EQ(streamed.totals.bytesIn, damaged.stream.size());
        }
        EXPECT_EQ(streamed.totals.bytesOut, buffered.size());
        ASSERT_LE(buffered.size(), input.size());
        EXPECT_TRUE(std::equal(buffered.begin(), buffered.end(), input.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, StreamAndBuffer,
    testing::Values(
        AgreeCase{"Empty", {}, {}}, AgreeCase{"OneByte", {0x7f}, {}},
        AgreeCase{"Words",
                  [] { return wordSoup(200'000, 4); },
                  {},
                  kCutToAThird | kTrailingZero | kForeignFirstByte},
        AgreeCase{"PastOneBlock", [] { return pastOneBlock(); }, {}},
        AgreeCase{"CutsOfASmallFile",
                  [] { return test::readFile(test::fixturePath("grammar.lsp")); },
                  {},
                  kCutEvery7Bytes},
        AgreeCase{"EmptyThroughCallbacks", {}, {SIZE_MAX}},
        AgreeCase{"OneByteAtATime", [] { return wordSoup(3000, 10); }, {1}},
        AgreeCase{"UnevenReads", [] { return wordSoup(300'000, 11); }, {1, 4095, 7, 65536, 3}},
        AgreeCase{"ReadsOf1000Bytes",
                  [] { return wordSoup(200'000, 12); },
                  {1000},
                  kCutInHalf | kTrailingZero | kForeignFirstByte},
        AgreeCase{"PastOneBlockInLargeReads",
                  [] { return randomBytes((1 << 24) + 999, 4, 1); },
                  {(1 << 22) + 1}}),
    [](const testing::TestParamInfo<AgreeCase>& caseInfo) { return caseInfo.param.name; });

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
    std::FILE* out = test::scratchFile();
    ASSERT_NE(out, nullptr);
    Totals totals;
    EXPECT_EQ(compressStream(test::sharedContext(), in, out, &totals), Result::kOk);
    EXPECT_EQ(totals.bytesIn, input.size());
    EXPECT_EQ(contentsOf(out), expected);
    std::fclose(in);
    std::fclose(out);
}

// A folder of this test's own under the temporary folder, new and empty,
// removed with its contents at the end of the test.
class PrivateFolder {
public:
    PrivateFolder() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        location = std::filesystem::temp_directory_path() /
                   ("vemo_api_" + std::string(info->name()) + "_" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(location);
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(location, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return location; }

private:
    std::filesystem::path location;
};

TEST(Streams, ReportReadAndWriteFailures) {
    const Bytes input = wordSoup(10'000, 6);
    const Bytes compressed = test::compressBytes(input);
    Context& context = test::sharedContext();
    const PrivateFolder folder;

    // A stream open for writing only fails every read; the failure takes
    // precedence over the stream being cut (it delivered no byte at all).
    const std::filesystem::path writeOnlyPath = folder.path() / "write_only";
    std::FILE* writeOnly = std::fopen(writeOnlyPath.string().c_str(), "wb");
    std::FILE* sink = test::scratchFile();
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
    std::fclose(sink);

    // A full device accepts buffered bytes and fails when they are flushed;
    // this test makes its own node rather than open the machine's.
#ifdef _WIN32
    GTEST_SKIP() << "no full device on Windows";
#else
    const std::filesystem::path fullPath = folder.path() / "full";
    if (mknod(fullPath.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "mknod refused (" << std::strerror(errno) << "): no full device";
    }
    std::FILE* full = std::fopen(fullPath.c_str(), "wb");
    ASSERT_NE(full, nullptr) << std::strerror(errno);
    std::FILE* in = fileWith(input);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(compressStream(context, in, full), Result::kWriteError);
    std::fclose(in);
    in = fileWith(compressed);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(decompressStream(context, in, full), Result::kWriteError);
    std::fclose(in);
    std::fclose(full);
#endif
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

// The size a compression reports when it runs out of room is counted in 64
// bits: where a size_t has 32, as on a 32-bit build, a count past it
// reports SIZE_MAX rather than its low bits, which could name a capacity
// that passes for enough.
TEST(Buffers, ReportedSizesSaturateAtWhatASizeHolds) {
    constexpr std::uint64_t kPast32 = std::uint64_t{1} << 32;
    const struct {
        std::uint64_t count;
        std::uint32_t in32;
    } cases[] = {
        {0, 0},
        {UINT32_MAX - 1, UINT32_MAX - 1},
        {UINT32_MAX, UINT32_MAX},
        {kPast32, UINT32_MAX},
        {kPast32 + 100, UINT32_MAX},  // 100 in the low bits
        {UINT64_MAX, UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lzp::reportedSize<std::uint32_t>(c.count), c.in32) << c.count;
        const std::size_t expected =
            c.count < SIZE_MAX ? static_cast<std::size_t>(c.count) : SIZE_MAX;
        EXPECT_EQ(lzp::reportedSize(c.count), expected) << c.count;
    }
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
    std::FILE* writeOnly = test::scratchFile();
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

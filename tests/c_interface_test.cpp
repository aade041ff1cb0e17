// The C interface's promises: versions, contexts in the caller's memory,
// callback streams that fail as declared whatever the callbacks do (errors,
// refused writes), progress reports, streams stored back to back, and the
// compressed-size bound. The callbacks' agreement with the buffer calls is
// in api_test.cpp, among the stream forms of the C++ layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

using test::Bytes;
using test::randomBytes;

vemo_context* shared() { return &test::sharedContext(); }

// Text-like bytes: words with some noise, so that matches and literals mix.
Bytes words(std::size_t size) {
    static const char* const vocabulary[] = {"range ", "coder ", "the ", "next ", "byte\n"};
    Bytes data;
    std::uint32_t x = 5;
    while (data.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char* word = vocabulary[(x >> 16) % 5];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    data.resize(size);
    return data;
}

// Bytes that keep every literal at its least likely: each byte is one of the
// least counted in the literal table the coder codes it with (the one of the
// byte before), tracked with the coder's own adaptation (flat start, +128,
// halving past 65,536), ties broken at random so that no context repeats
// often enough for the predictor to find matches.
Bytes leastLikelyLiterals(std::size_t size) {
    std::vector<std::uint32_t> counts(std::size_t{256} * 256, 1);
    std::vector<std::uint32_t> totals(256, 256);
    Bytes data(size);
    std::uint32_t x = 99;
    unsigned before = 0;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t* table = &counts[std::size_t{before} * 256];
        const std::uint32_t least = *std::min_element(table, table + 256);
        x = x * 1664525u + 1013904223u;
        unsigned pick = x >> 24;
        while (table[pick] != least) {
            pick = (pick + 1) & 255;
        }
        if (totals[before] > 65536) {
            totals[before] = 0;
            for (unsigned s = 0; s < 256; ++s) {
                table[s] -= table[s] >> 1;
                totals[before] += table[s];
            }
        }
        table[pick] += 128;
        totals[before] += 128;
        // The first four bytes of a block are coded in table 0.
        data[i] = static_cast<std::uint8_t>(pick);
        before = i + 1 < 4 ? 0 : pick;
    }
    return data;
}

Bytes compressed(const Bytes& input) {
    Bytes output(vemo_compress_bound(input.size()));
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(shared(), input.data(), input.size(), output.data(),
                                   output.size(), &size),
              VEMO_OK);
    output.resize(size);
    return output;
}

// A read callback over `data`, delivering `chunk` bytes a call at most (the
// sizes cycle through `chunks`), failing once `failAt` bytes are delivered.
struct Source {
    const Bytes* data = nullptr;
    std::vector<std::size_t> chunks{SIZE_MAX};
    std::size_t failAt = SIZE_MAX;
    bool overdeliver = false;  // returns more than the capacity at failAt
    std::size_t at = 0;
    std::size_t calls = 0;
    std::size_t callsAfterLast = 0;  // calls after one returned 0 or an error
    bool over = false;

    static ptrdiff_t read(void* opaque, void* buffer, std::size_t capacity) {
        auto& s = *static_cast<Source*>(opaque);
        s.callsAfterLast += s.over ? 1 : 0;
        const std::size_t chunk = s.chunks[s.calls++ % s.chunks.size()];
        if (s.at >= s.failAt) {
            s.over = true;
            return s.overdeliver ? static_cast<ptrdiff_t>(capacity) + 1 : -1;
        }
        const std::size_t n = std::min({capacity, chunk, s.data->size() - s.at, s.failAt - s.at});
        if (n != 0) {
            std::memcpy(buffer, s.data->data() + s.at, n);
        }
        s.at += n;
        s.over = n == 0;
        return static_cast<ptrdiff_t>(n);
    }
};

// A write callback collecting the bytes, refusing the call that would take
// it past `failAt` bytes.
struct Sink {
    Bytes bytes;
    std::size_t failAt = SIZE_MAX;
    std::size_t callsAfterFailure = 0;
    bool failed = false;

    static int write(void* opaque, const void* bytes, std::size_t size) {
        auto& s = *static_cast<Sink*>(opaque);
        if (s.failed || size > s.failAt - s.bytes.size()) {
            s.callsAfterFailure += s.failed ? 1 : 0;
            s.failed = true;
            return -1;
        }
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        s.bytes.insert(s.bytes.end(), first, first + size);
        return 0;
    }
};

using StreamCall = vemo_result (*)(vemo_context*, vemo_read_fn, void*, vemo_write_fn, void*,
                                   vemo_totals*);

struct Outcome {
    vemo_result result;
    vemo_totals totals;
};

Outcome run(StreamCall call, Source& source, Sink& sink, vemo_context* context = shared()) {
    Outcome r{VEMO_OK, {0, 0}};
    r.result = call(context, Source::read, &source, Sink::write, &sink, &r.totals);
    EXPECT_EQ(source.callsAfterLast, 0u);
    EXPECT_EQ(sink.callsAfterFailure, 0u);
    return r;
}

TEST(Version, NumberStringAndMacrosAgree) {
    EXPECT_EQ(vemo_version_number(), static_cast<unsigned>(VEMO_VERSION_NUMBER));
    EXPECT_STREQ(vemo_version_string(), VEMO_VERSION_STRING);
    const std::string expected = std::to_string(VEMO_VERSION_MAJOR) + "." +
                                 std::to_string(VEMO_VERSION_MINOR) + "." +
                                 std::to_string(VEMO_VERSION_PATCH);
    EXPECT_EQ(expected, VEMO_VERSION_STRING);
}

TEST(Results, EveryValueHasItsMessage) {
    const struct {
        vemo_result result;
        const char* message;
    } cases[] = {
        {VEMO_OK, "ok"},
        {VEMO_DAMAGED, "compressed data is corrupt or truncated"},
        {VEMO_READ_ERROR, "read error"},
        {VEMO_WRITE_ERROR, "write error"},
        {VEMO_OUTPUT_FULL, "output buffer too small"},
        {VEMO_PENDING, "more input or output room needed"},
        {VEMO_INVALID, "call not allowed in the context's state"},
        {static_cast<vemo_result>(7), "unknown result"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(vemo_result_message(c.result), c.message);
    }
}

// A context in the caller's memory works as a created one, and memory that
// cannot hold one is refused.
TEST(Contexts, InitInCallerMemoryOrRefuse) {
    const std::size_t size = vemo_context_size();
    const std::size_t room = (size + std::size_t{2} * VEMO_CONTEXT_ALIGNMENT) /
                             VEMO_CONTEXT_ALIGNMENT * VEMO_CONTEXT_ALIGNMENT;
    // Aligned by hand: Windows has no aligned_alloc.
    std::vector<unsigned char> storage(room + VEMO_CONTEXT_ALIGNMENT);
    void* memory = storage.data();
    std::size_t space = storage.size();
    ASSERT_NE(std::align(VEMO_CONTEXT_ALIGNMENT, room, memory, space), nullptr);
    auto* bytes = static_cast<unsigned char*>(memory);
    EXPECT_EQ(vemo_init_context(nullptr, size), nullptr);
    EXPECT_EQ(vemo_init_context(memory, size - 1), nullptr);
    EXPECT_EQ(vemo_init_context(bytes + 8, size), nullptr);
    vemo_context* context = vemo_init_context(bytes + VEMO_CONTEXT_ALIGNMENT, size);
    ASSERT_EQ(static_cast<void*>(context), bytes + VEMO_CONTEXT_ALIGNMENT);

    const Bytes input = words(100'000);
    const Bytes expected = compressed(input);
    Bytes output(expected.size());
    std::size_t outputSize = 0;
    EXPECT_EQ(vemo_compress_buffer(context, input.data(), input.size(), output.data(),
                                   output.size(), &outputSize),
              VEMO_OK);
    EXPECT_EQ(output, expected);
}

// A stream call whose source or sink fails once `failAt` bytes went through.
struct FailureCase {
    const char* name;
    StreamCall call;
    const Bytes* data;
    std::size_t failAt;
    bool overdeliver = false;  // the source fails by claiming too many bytes
};

// A read error ends the call with VEMO_READ_ERROR, whatever was read before,
// and so does a read callback that claims more bytes than it was asked for;
// neither callback is called again.
TEST(Callbacks, ReadFailuresAreReadErrors) {
    const Bytes input = words(300'000);
    const Bytes stream = compressed(input);
    const FailureCase cases[] = {
        {"compress, at once", vemo_compress_stream, &input, 0, false},
        {"compress, midway", vemo_compress_stream, &input, 100'000, false},
        {"compress, too many bytes", vemo_compress_stream, &input, 100'000, true},
        {"decompress, at once", vemo_decompress_stream, &stream, 0, false},
        {"decompress, midway", vemo_decompress_stream, &stream, stream.size() / 2, false},
        {"decompress, too many bytes", vemo_decompress_stream, &stream, 10, true},
        {"concatenated, at once", vemo_decompress_concatenated, &stream, 0, false},
        {"concatenated, midway", vemo_decompress_concatenated, &stream, 1000, false},
    };
    for (const auto& c : cases) {
        Source source{c.data, {4096}, c.failAt, c.overdeliver};
        Sink sink;
        const Outcome r = run(c.call, source, sink);
        EXPECT_EQ(r.result, VEMO_READ_ERROR) << c.name;
        EXPECT_EQ(r.totals.bytes_in, c.failAt) << c.name;
    }
}

// A refused write ends the call with VEMO_WRITE_ERROR; the write callback is
// not called again, and compression stops reading soon after.
TEST(Callbacks, RefusedWritesAreWriteErrors) {
    const Bytes input = randomBytes((std::size_t{1} << 24) + 5000, 256, 2);
    const Bytes stream = compressed(input);
    const FailureCase cases[] = {
        {"compress, first write", vemo_compress_stream, &input, 0},
        {"compress, midway", vemo_compress_stream, &input, 1'000'000},
        {"compress, last write", vemo_compress_stream, &input, stream.size() - 1},
        {"decompress, first block", vemo_decompress_stream, &stream, 0},
        {"decompress, second block", vemo_decompress_stream, &stream, input.size() - 1},
    };
    for (const auto& c : cases) {
        Source source{c.data, {SIZE_MAX}};
        Sink sink;
        sink.failAt = c.failAt;
        const Outcome r = run(c.call, source, sink);
        EXPECT_EQ(r.result, VEMO_WRITE_ERROR) << c.name;
        EXPECT_LE(sink.bytes.size(), c.failAt) << c.name;
        if (c.call == vemo_compress_stream && c.failAt <= 1'000'000) {
            EXPECT_LT(r.totals.bytes_in, input.size()) << c.name;
        }
    }
}

// Progress comes after each MiB read or more and once at the end of the
// input, never more often, and never from the buffer calls.
TEST(ProgressReports, AboutOncePerMebibyte) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    const Bytes input = randomBytes(5 * kMiB + 12345, 16, 3);
    const Bytes stream = compressed(input);
    std::vector<std::uint64_t> reports;
    auto record = [](void* opaque, std::uint64_t bytesIn) {
        static_cast<std::vector<std::uint64_t>*>(opaque)->push_back(bytesIn);
    };
    ContextPtr owned = makeContext();
    ASSERT_NE(owned, nullptr);
    vemo_context* context = owned.get();
    vemo_set_progress(context, record, &reports);
    const struct {
        const char* name;
        StreamCall call;
        const Bytes* data;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {"compress, whole reads", vemo_compress_stream, &input, {SIZE_MAX}},
        {"compress, short reads", vemo_compress_stream, &input, {10'000, 333}},
        {"decompress, short reads", vemo_decompress_stream, &stream, {777}},
    };
    for (const auto& c : cases) {
        reports.clear();
        Source source{c.data, c.chunks};
        Sink sink;
        EXPECT_EQ(run(c.call, source, sink, context).result, VEMO_OK) << c.name;
        ASSERT_FALSE(reports.empty()) << c.name;
        EXPECT_EQ(reports.back(), c.data->size()) << c.name;
        EXPECT_LE(reports.size(), c.data->size() / kMiB + 1) << c.name;
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
            EXPECT_GE(reports[i], (i + 1) * kMiB) << c.name << ", report " << i;
            EXPECT_GE(reports[i + 1] - reports[i], i + 2 < reports.size() ? kMiB : 1)
                << c.name << ", report " << i;
        }
    }
    reports.clear();
    std::size_t size = 0;
    Bytes output(stream.size());
    vemo_compress_buffer(context, input.data(), input.size(), output.data(), output.size(), &size);
    EXPECT_TRUE(reports.empty());
    vemo_set_progress(context, nullptr, nullptr);
    Source source{&input};
    Sink sink;
    run(vemo_compress_stream, source, sink, context);
    EXPECT_TRUE(reports.empty());
}

struct ConcatenatedCase {
    const char* name;
    std::vector<Bytes> parts;  // the data of each stream
    Bytes after;               // bytes after the last stream
    vemo_result result;
};

void PrintTo(const ConcatenatedCase& c, std::ostream* os) { *os << c.name; }

class Concatenated : public testing::TestWithParam<ConcatenatedCase> {};

// Streams back to back restore to their data one after another; what
// follows a stream must be a whole stream.
TEST_P(Concatenated, RestoresEveryStreamInTurn) {
    const ConcatenatedCase& c = GetParam();
    Bytes input;
    Bytes expected;
    for (const Bytes& part : c.parts) {
        const Bytes packed = compressed(part);
        input.insert(input.end(), packed.begin(), packed.end());
        expected.insert(expected.end(), part.begin(), part.end());
    }
    input.insert(input.end(), c.after.begin(), c.after.end());
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5000}, SIZE_MAX}) {
        Source source{&input, {chunk}};
        Sink sink;
        const Outcome r = run(vemo_decompress_concatenated, source, sink);
        EXPECT_EQ(r.result, c.result) << chunk;
        if (c.result == VEMO_OK) {
            EXPECT_TRUE(sink.bytes == expected) << chunk;
            EXPECT_EQ(r.totals.bytes_in, input.size()) << chunk;
            EXPECT_EQ(r.totals.bytes_out, expected.size()) << chunk;
        } else {
            // Every stream before the damage is restored whole.
            ASSERT_GE(sink.bytes.size(), expected.size()) << chunk;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.bytes.begin()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Concatenated,
    testing::Values(
        ConcatenatedCase{"One", {words(50'000)}, {}, VEMO_OK},
        ConcatenatedCase{"Three", {words(50'000), {}, randomBytes(3000, 256, 4)}, {}, VEMO_OK},
        ConcatenatedCase{"EmptyStreamsOnly", {{}, {}}, {}, VEMO_OK},
        ConcatenatedCase{"EmptyInput", {}, {}, VEMO_DAMAGED},
        ConcatenatedCase{"ThenAByteOtherThanZero", {words(9000)}, {0x01}, VEMO_DAMAGED},
        ConcatenatedCase{"ThenAZeroByte", {words(9000)}, {0x00}, VEMO_DAMAGED},
        ConcatenatedCase{"ThenACutStream", {words(9000)}, {0x00, 0x12, 0x34}, VEMO_DAMAGED}),
    [](const testing::TestParamInfo<ConcatenatedCase>& caseInfo) { return caseInfo.param.name; });

// The C++ layer's stdio form of the same call flushes its output.
TEST(Concatenated, OverStdio) {
    const Bytes first = words(7000);
    const Bytes second = randomBytes(7000, 3, 5);
    Bytes input = compressed(first);
    const Bytes more = compressed(second);
    input.insert(input.end(), more.begin(), more.end());
    std::FILE* in = test::fileWith(input);
    std::FILE* out = test::scratchFile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    Totals totals;
    EXPECT_EQ(decompressConcatenated(test::sharedContext(), in, out, &totals), Result::kOk);
    EXPECT_EQ(totals.bytesIn, input.size());
    std::rewind(out);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(test::readStream(out) == expected);
    std::fclose(in);
    std::fclose(out);
}

// Contexts beside the shared one: frames, and either format with workers.
vemo_context* contextOf(vemo_format format, unsigned threads) {
    static ContextPtr contexts[2][2];
    ContextPtr& context = contexts[format == VEMO_FORMAT_FRAME][threads > 1];
    if (context == nullptr) {
        context = makeContext();
        EXPECT_EQ(vemo_set_format(context.get(), format), 0);
        EXPECT_EQ(vemo_set_threads(context.get(), threads), 0);
    }
    return context.get();
}

Bytes compressedAs(vemo_format format, const Bytes& input) {
    Bytes output(vemo_frame_bound(input.size()) + vemo_compress_bound(input.size()));
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(contextOf(format, 1), input.data(), input.size(), output.data(),
                                   output.size(), &size),
              VEMO_OK);
    output.resize(size);
    return output;
}

// The callbacks of a run that keep what the library asks for and hands out.
struct Recorder {
    Source source;
    Sink sink;
    std::vector<std::size_t> asked;
    std::vector<std::size_t> written;

    static ptrdiff_t read(void* opaque, void* buffer, std::size_t capacity) {
        auto& r = *static_cast<Recorder*>(opaque);
        r.asked.push_back(capacity);
        return Source::read(&r.source, buffer, capacity);
    }
    static int write(void* opaque, const void* bytes, std::size_t size) {
        auto& r = *static_cast<Recorder*>(opaque);
        r.written.push_back(size);
        return Sink::write(&r.sink, bytes, size);
    }
};

constexpr std::size_t kRead = std::size_t{64} << 10;
constexpr std::size_t kWrite = std::size_t{256} << 10;
constexpr std::size_t kBlockBytes = std::size_t{1} << 24;

// The writes of `size` bytes handed out kWrite at a time.
std::vector<std::size_t> pieces(std::size_t size) {
    std::vector<std::size_t> sizes(size / kWrite, kWrite);
    if (size % kWrite != 0) {
        sizes.push_back(size % kWrite);
    }
    return sizes;
}

std::vector<std::size_t> joined(std::vector<std::size_t> first,
                                const std::vector<std::size_t>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Every read asks for 64 KiB; compression writes 256 KiB a call, the last
// less, and so does decoding a plain stream, each stream for itself; a
// frame's block goes out whole in one write. With workers or without.
TEST(Callbacks, ReadAndWriteTheSizesTheHeaderPromises) {
    const Bytes input = randomBytes((std::size_t{1} << 20) + 1000, 256, 7);
    const Bytes second = words(300'000);
    const Bytes twoBlocks = randomBytes(kBlockBytes + 1000, 64, 8);
    const Bytes plain = compressedAs(VEMO_FORMAT_RAW, input);
    const Bytes frames = compressedAs(VEMO_FORMAT_FRAME, twoBlocks);
    Bytes backToBack = plain;
    const Bytes plainSecond = compressedAs(VEMO_FORMAT_RAW, second);
    backToBack.insert(backToBack.end(), plainSecond.begin(), plainSecond.end());
    const struct {
        const char* name;
        StreamCall call;
        vemo_format format;
        const Bytes* data;
        std::vector<std::size_t> writes;
    } cases[] = {
        {"compress, plain", vemo_compress_stream, VEMO_FORMAT_RAW, &input, pieces(plain.size())},
        {"compress, frames", vemo_compress_stream, VEMO_FORMAT_FRAME, &twoBlocks,
         pieces(frames.size())},
        {"decompress, plain", vemo_decompress_stream, VEMO_FORMAT_RAW, &plain,
         pieces(input.size())},
        {"decompress, frames",
         vemo_decompress_stream,
         VEMO_FORMAT_RAW,
         &frames,
         {kBlockBytes, 1000}},
        {"concatenated, two plain streams", vemo_decompress_concatenated, VEMO_FORMAT_RAW,
         &backToBack, joined(pieces(input.size()), pieces(second.size()))},
    };
    for (const unsigned threads : {1u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threads > 1 ? ", with workers" : ""));
            Recorder r{Source{c.data}, Sink{}, {}, {}};
            vemo_totals totals{0, 0};
            EXPECT_EQ(c.call(contextOf(c.format, threads), Recorder::read, &r, Recorder::write, &r,
                             &totals),
                      VEMO_OK);
            ASSERT_FALSE(r.asked.empty());
            EXPECT_EQ(std::count(r.asked.begin(), r.asked.end(), kRead), r.asked.size());
            EXPECT_EQ(r.written, c.writes);
            EXPECT_EQ(totals.bytes_in, c.data->size());
        }
    }
}

// A plain stream missing some of its last bytes: the stream calls give the
// buffer call's result and bytes, however the reads fall, alone and as the
// last of streams back to back.
TEST(Callbacks, CutStreamsEndAsTheBufferCallSays) {
    const Bytes first = words(40'000);
    const Bytes data = words(20'000);
    const Bytes stream = compressed(data);
    Bytes firstStream = compressed(first);
    int whole = 0;
    for (std::size_t missing = 1; missing <= 8; ++missing) {
        const Bytes cut(stream.begin(), stream.end() - static_cast<std::ptrdiff_t>(missing));
        Bytes buffered(data.size() + 1);
        std::size_t size = 0;
        const vemo_result expected = vemo_decompress_buffer(
            shared(), cut.data(), cut.size(), buffered.data(), buffered.size(), &size);
        buffered.resize(size);
        whole += expected == VEMO_OK ? 1 : 0;
        Bytes both = firstStream;
        both.insert(both.end(), cut.begin(), cut.end());
        Bytes bothData = first;
        bothData.insert(bothData.end(), buffered.begin(), buffered.end());
        for (const std::size_t chunk : {std::size_t{1}, cut.size(), SIZE_MAX}) {
            SCOPED_TRACE("missing " + std::to_string(missing) + ", reads of " +
                         std::to_string(chunk));
            Source source{&cut, {chunk}};
            Sink sink;
            const Outcome alone = run(vemo_decompress_stream, source, sink);
            EXPECT_EQ(alone.result, expected);
            EXPECT_TRUE(sink.bytes == buffered);
            EXPECT_EQ(alone.totals.bytes_in, cut.size());
            Source bothSource{&both, {firstStream.size(), chunk}};
            Sink bothSink;
            const Outcome concatenated = run(vemo_decompress_concatenated, bothSource, bothSink);
            EXPECT_EQ(concatenated.result, expected);
            EXPECT_TRUE(bothSink.bytes == bothData);
        }
    }
    // Some cuts fall in the coder's last bytes, which no symbol needs, and
    // some do not.
    EXPECT_GT(whole, 0);
    EXPECT_LT(whole, 8);
}

// Streams back to back, plain and framed, read a byte at a time or in reads
// that end exactly where each stream ends, or one byte before or after.
TEST(Callbacks, StreamsBackToBackWhereverTheReadsEnd) {
    const Bytes parts[] = {words(70'000), {}, randomBytes(5000, 256, 9), words(1000)};
    const Bytes streams[] = {
        compressedAs(VEMO_FORMAT_RAW, parts[0]), compressedAs(VEMO_FORMAT_FRAME, parts[1]),
        compressedAs(VEMO_FORMAT_FRAME, parts[2]), compressedAs(VEMO_FORMAT_RAW, parts[3])};
    Bytes input;
    Bytes expected;
    std::vector<std::size_t> atEnds;
    std::vector<std::size_t> pastEnds;
    for (int i = 0; i < 4; ++i) {
        input.insert(input.end(), streams[i].begin(), streams[i].end());
        expected.insert(expected.end(), parts[i].begin(), parts[i].end());
        atEnds.push_back(streams[i].size());
        pastEnds.push_back(i == 0 ? streams[i].size() + 1 : streams[i].size());
    }
    const std::vector<std::size_t> beforeEnds = {atEnds[0] - 1, atEnds[1] + 1, atEnds[2],
                                                 atEnds[3]};
    const struct {
        const char* name;
        std::vector<std::size_t> chunks;
    } reads[] = {
        {"a byte at a time", {1}},
        {"ending at each stream's end", atEnds},
        {"ending a byte before", beforeEnds},
        {"ending a byte after", pastEnds},
    };
    for (const auto& r : reads) {
        for (const unsigned threads : {1u, 2u}) {
            SCOPED_TRACE(std::string(r.name) + (threads > 1 ? ", with workers" : ""));
            Source source{&input, r.chunks};
            Sink sink;
            const Outcome o = run(vemo_decompress_concatenated, source, sink,
                                  contextOf(VEMO_FORMAT_RAW, threads));
            EXPECT_EQ(o.result, VEMO_OK);
            EXPECT_TRUE(sink.bytes == expected);
            EXPECT_EQ(o.totals.bytes_in, input.size());
            EXPECT_EQ(o.totals.bytes_out, expected.size());
        }
    }
    // One stream: frames back to back are one, and after the plain stream
    // the input must end, wherever the reads end.
    Bytes framesTwice = streams[2];
    framesTwice.insert(framesTwice.end(), streams[1].begin(), streams[1].end());
    Bytes plainThenFrame = streams[0];
    plainThenFrame.insert(plainThenFrame.end(), streams[1].begin(), streams[1].end());
    for (const std::size_t chunk : {std::size_t{1}, streams[2].size(), streams[0].size()}) {
        SCOPED_TRACE(chunk);
        Source framesSource{&framesTwice, {chunk}};
        Sink framesSink;
        EXPECT_EQ(run(vemo_decompress_stream, framesSource, framesSink).result, VEMO_OK);
        EXPECT_TRUE(framesSink.bytes == parts[2]);
        Source plainSource{&plainThenFrame, {chunk}};
        Sink plainSink;
        const Outcome o = run(vemo_decompress_stream, plainSource, plainSink);
        EXPECT_EQ(o.result, VEMO_DAMAGED);
        EXPECT_TRUE(plainSink.bytes == parts[0]);
        EXPECT_EQ(o.totals.bytes_in, streams[0].size());
    }
}

struct BoundCase {
    const char* name;
    test::LazyBytes input;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bound : public testing::TestWithParam<BoundCase> {};

// No input compresses to more than the bound, and the bound's capacity is
// always enough for the buffer call.
TEST_P(Bound, HoldsForInputsBuiltToExpand) {
    const Bytes& input = GetParam().input;
    const std::uint64_t bound = vemo_compress_bound(input.size());
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(shared(), input.data(), input.size(), nullptr, 0, &size),
              VEMO_OUTPUT_FULL);
    EXPECT_LE(size, bound);
    Bytes output(bound);
    EXPECT_EQ(vemo_compress_buffer(shared(), input.data(), input.size(), output.data(),
                                   output.size(), &size),
              VEMO_OK);
    RecordProperty("ratio_to_bound",
                   std::to_string(static_cast<double>(size) / static_cast<double>(bound)));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Bound,
    testing::Values(BoundCase{"Empty", {}}, BoundCase{"OneByte", {0xff}},
                    BoundCase{"FourBytes", {1, 2, 3, 4}},
                    BoundCase{"Random", [] { return randomBytes(1 << 20, 256, 6); }},
                    BoundCase{"RandomOverTwoSymbols", [] { return randomBytes(1 << 20, 2, 7); }},
                    BoundCase{"RandomOverFiveSymbols", [] { return randomBytes(1 << 20, 5, 8); }},
                    BoundCase{"LeastLikelyLiterals", [] { return leastLikelyLiterals(1 << 20); }},
                    BoundCase{"CompressedData",
                              [] { return compressed(randomBytes(1 << 20, 256, 9)); }}),
    [](const testing::TestParamInfo<BoundCase>& caseInfo) { return caseInfo.param.name; });

TEST(Bound, FollowsItsFormulaAndSaturates) {
    const struct {
        std::uint64_t size;
        std::uint64_t bound;
    } cases[] = {
        {0, 8},
        {1, 13},
        {256, 4 * 256 + 33 + 8},
        {1000, 4000 + 129 + 8},
        {std::uint64_t{1} << 40, (std::uint64_t{1} << 42) + (std::uint64_t{33} << 32) + 8},
        {UINT64_MAX / 5 + 1, UINT64_MAX},
        {UINT64_MAX, UINT64_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vemo_compress_bound(c.size), c.bound) << c.size;
    }
    // The largest size that does not saturate still has its own bound.
    EXPECT_LT(vemo_compress_bound(UINT64_MAX / 5), UINT64_MAX);
    EXPECT_GT(vemo_compress_bound(UINT64_MAX / 5), UINT64_MAX / 5 * 4);
}

}  // namespace
}  // namespace vemo

// The plain stream's encoder with the parse on a worker (a context given
// threads) against the encoder on the calling thread alone: the same bytes,
// the same results and the same output when a call fails part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

using test::Bytes;

constexpr std::size_t kBlock = std::size_t{1} << 24;

struct ContextPair {
    vemo_context* single = vemo_create_context();
    vemo_context* threaded = vemo_create_context();
    ContextPair() {
        EXPECT_NE(single, nullptr);
        EXPECT_NE(threaded, nullptr);
        EXPECT_EQ(vemo_set_threads(threaded, 2), 0);
    }
    ~ContextPair() {
        vemo_destroy_context(single);
        vemo_destroy_context(threaded);
    }
    ContextPair(const ContextPair&) = delete;
    ContextPair& operator=(const ContextPair&) = delete;
};

// Two contexts for the whole suite: each is 21 MiB and more.
ContextPair& contexts() {
    static ContextPair pair;
    return pair;
}

// Words from a small vocabulary, with numbers: matches of every length and
// literals between them.
Bytes textLike(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"the ",   "vemo ", "stream ", "block ", "of ",
                                         "match ", "\n",    "record ", "coder ", "parse "};
    Bytes out;
    out.reserve(size + 16);
    const Bytes picks = test::randomBytes(size, 256, seed);
    for (std::size_t i = 0; out.size() < size; ++i) {
        const std::uint8_t pick = picks[i % picks.size()];
        if (pick < 20) {
            const std::string number = std::to_string(std::size_t{pick} * 7919 + i % 1000);
            out.insert(out.end(), number.begin(), number.end());
        } else {
            const char* word = kWords[pick % 10];
            out.insert(out.end(), word, word + std::strlen(word));
        }
    }
    out.resize(size);
    return out;
}

struct Input {
    const char* name;
    test::LazyBytes bytes;
};

// Inputs for the paths of the pipeline: chunks ended by their count of
// records (a two-symbol alphabet), by their stretch of positions (random
// bytes, almost no match), matches of many escapes, blocks on both sides of
// the size below which the calling thread codes alone, and a stream whose
// second block is short.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = [] {
        std::vector<Input> made;
        made.push_back({"empty", {}});
        made.push_back({"three bytes", test::bytesOf("abc")});
        made.push_back({"below the floor", [] { return test::randomBytes(16383, 4, 1); }});
        made.push_back({"at the floor", [] { return test::randomBytes(16384, 4, 2); }});
        made.push_back({"text", [] { return textLike(3 << 20, 3); }});
        made.push_back({"two symbols", [] { return test::randomBytes(2 << 20, 2, 4); }});
        made.push_back({"random", [] { return test::randomBytes(1 << 20, 256, 5); }});
        made.push_back({"long runs", [] {
                            Bytes runs(5 << 20, 0);
                            std::fill(runs.begin() + (1 << 20), runs.begin() + (1 << 20) + 7, 'x');
                            return runs;
                        }});
        made.push_back({"a block and a short one", [] { return textLike(kBlock + 4000, 6); }});
        return made;
    }();
    return all;
}

Bytes compressWith(vemo_context* context, const Bytes& input) {
    Bytes output(vemo_compress_bound(input.size()));
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(context, input.data(), input.size(), output.data(),
                                   output.size(), &size),
              VEMO_OK);
    output.resize(size);
    return output;
}

// A source that hands out at most `piece` bytes a call and fails once
// `failAt` bytes are out.
struct Source {
    const Bytes* bytes;
    std::size_t piece;
    std::size_t failAt = SIZE_MAX;
    std::size_t at = 0;

    static ptrdiff_t read(void* opaque, void* buffer, size_t capacity) {
        auto& source = *static_cast<Source*>(opaque);
        if (source.at >= source.failAt) {
            return -1;
        }
        const std::size_t left = std::min(source.bytes->size(), source.failAt) - source.at;
        const std::size_t size = std::min({capacity, source.piece, left});
        if (size != 0) {
            std::memcpy(buffer, source.bytes->data() + source.at, size);
        }
        source.at += size;
        return static_cast<ptrdiff_t>(size);
    }
};

// A sink that keeps what it takes and refuses everything once it holds
// `failAt` bytes or more.
struct Sink {
    Bytes taken;
    std::size_t failAt = SIZE_MAX;

    static int write(void* opaque, const void* bytes, size_t size) {
        auto& sink = *static_cast<Sink*>(opaque);
        if (sink.taken.size() >= sink.failAt) {
            return -1;
        }
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        sink.taken.insert(sink.taken.end(), first, first + size);
        return 0;
    }
};

struct StreamRun {
    vemo_result result;
    Bytes output;
    vemo_totals totals;
};

StreamRun streamWith(vemo_context* context, const Bytes& input, std::size_t readFailAt,
                     std::size_t writeFailAt) {
    Source source{&input, 100'003, readFailAt};
    Sink sink;
    sink.failAt = writeFailAt;
    StreamRun run{};
    run.result =
        vemo_compress_stream(context, Source::read, &source, Sink::write, &sink, &run.totals);
    run.output = sink.taken;
    return run;
}

class PipelinedEncoder : public testing::TestWithParam<std::size_t> {};

TEST_P(PipelinedEncoder, WritesTheBytesOfOneThreadAndRestores) {
    const Input& input = inputs()[GetParam()];
    const Bytes single = compressWith(contexts().single, input.bytes);
    const Bytes threaded = compressWith(contexts().threaded, input.bytes);
    EXPECT_EQ(threaded.size(), single.size());
    EXPECT_TRUE(threaded == single);
    const StreamRun streamed = streamWith(contexts().threaded, input.bytes, SIZE_MAX, SIZE_MAX);
    EXPECT_EQ(streamed.result, VEMO_OK);
    EXPECT_TRUE(streamed.output == single);
    EXPECT_EQ(streamed.totals.bytes_in, input.bytes->size());
    EXPECT_EQ(streamed.totals.bytes_out, single.size());
    Bytes restored(input.bytes->size() + 1);
    std::size_t size = 0;
    ASSERT_EQ(vemo_decompress_buffer(contexts().single, threaded.data(), threaded.size(),
                                     restored.data(), restored.size(), &size),
              VEMO_OK);
    restored.resize(size);
    EXPECT_TRUE(restored == *input.bytes);
}

INSTANTIATE_TEST_SUITE_P(Inputs, PipelinedEncoder, testing::Range<std::size_t>(0, 9),
                         [](const testing::TestParamInfo<std::size_t>& row) {
                             std::string name = inputs()[row.param].name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// Failures part way through a block: each context gives the same result,
// delivers the same bytes, and codes right again afterwards.
TEST(PipelinedEncoderFailures, EndAsOnOneThread) {
    const Bytes& input = inputs()[8].bytes;  // a block and a short one
    const struct {
        const char* name;
        std::size_t readFailAt;
        std::size_t writeFailAt;
        vemo_result expected;
    } cases[] = {
        {"write fails in the first block", SIZE_MAX, 300'000, VEMO_WRITE_ERROR},
        {"write fails at once", SIZE_MAX, 0, VEMO_WRITE_ERROR},
        {"read fails in the first block", 5'000'017, SIZE_MAX, VEMO_READ_ERROR},
        {"read fails after a block", kBlock + 100, SIZE_MAX, VEMO_READ_ERROR},
        {"both fail", 9'000'000, 100'000, VEMO_READ_ERROR},
    };
    for (const auto& c : cases) {
        const StreamRun single = streamWith(contexts().single, input, c.readFailAt, c.writeFailAt);
        const StreamRun threaded =
            streamWith(contexts().threaded, input, c.readFailAt, c.writeFailAt);
        EXPECT_EQ(single.result, c.expected) << c.name;
        EXPECT_EQ(threaded.result, c.expected) << c.name;
        EXPECT_TRUE(threaded.output == single.output) << c.name;
        EXPECT_EQ(threaded.totals.bytes_in, single.totals.bytes_in) << c.name;
        EXPECT_EQ(threaded.totals.bytes_out, single.totals.bytes_out) << c.name;
    }
    EXPECT_TRUE(compressWith(contexts().threaded, input) == compressWith(contexts().single, input));
}

// The callback call reads straight into the block it gathers while a whole
// read fits there, and through its window otherwise: reads that come short,
// one byte at a time or across a block's end, give either context the
// buffer call's bytes.
TEST(PipelinedEncoderReads, ShortReadsGiveTheBufferBytes) {
    const Bytes text = textLike(200'000, 7);
    const Bytes& twoBlocks = inputs()[8].bytes;  // a block and a short one
    const struct {
        const char* name;
        const Bytes* input;
        std::size_t piece;
    } cases[] = {
        {"one byte a read", &text, 1},
        {"one short of a full read", &twoBlocks, 65'535},
        {"an odd piece across the block's end", &twoBlocks, 4'097},
        {"full reads", &twoBlocks, 65'536},
    };
    for (const auto& c : cases) {
        const Bytes expected = compressWith(contexts().single, *c.input);
        for (vemo_context* context : {contexts().single, contexts().threaded}) {
            Source source{c.input, c.piece};
            Sink sink;
            vemo_totals totals{};
            EXPECT_EQ(
                vemo_compress_stream(context, Source::read, &source, Sink::write, &sink, &totals),
                VEMO_OK)
                << c.name;
            EXPECT_TRUE(sink.taken == expected) << c.name;
            EXPECT_EQ(totals.bytes_in, c.input->size()) << c.name;
            EXPECT_EQ(totals.bytes_out, expected.size()) << c.name;
        }
    }
}

// An output buffer too small stops neither coder early: both tell the size
// the stream needs.
TEST(PipelinedEncoderFailures, OutputTooSmallTellsTheSizeNeeded) {
    const Bytes& input = inputs()[4].bytes;  // text
    const Bytes whole = compressWith(contexts().single, input);
    for (const std::size_t capacity : {std::size_t{0}, std::size_t{1000}, whole.size() - 1}) {
        for (vemo_context* context : {contexts().single, contexts().threaded}) {
            Bytes output(capacity + 1);
            std::size_t size = 0;
            EXPECT_EQ(vemo_compress_buffer(context, input.data(), input.size(), output.data(),
                                           capacity, &size),
                      VEMO_OUTPUT_FULL)
                << capacity;
            EXPECT_EQ(size, whole.size()) << capacity;
        }
    }
    EXPECT_TRUE(compressWith(contexts().threaded, input) == whole);
}

}  // namespace
}  // namespace vemo

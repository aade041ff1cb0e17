// Frames coded by a context's workers: the same bytes whatever the number
// of threads, and the same results and output as one thread for intact,
// damaged, cut and mixed inputs and for failing reads and writes. The
// threaded runs use two and three workers on inputs of several 16 MiB
// blocks, so that blocks finish out of order and slots are reused.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

using test::Bytes;

constexpr std::size_t kBlock = std::size_t{1} << 24;

// Five blocks that differ (text with a different byte salted in), then a
// short tail of noise that is stored rather than coded.
const Bytes& manyBlocks() {
    static const Bytes input = [] {
        const Bytes text = test::readFile(test::fixturePath("alice29.txt"));
        Bytes bytes;
        bytes.reserve(5 * kBlock + 300000);
        for (std::size_t i = 0; bytes.size() < 5 * kBlock; ++i) {
            bytes.insert(bytes.end(), text.begin(), text.end());
            bytes.push_back(static_cast<std::uint8_t>(i));
        }
        bytes.resize(5 * kBlock);
        const Bytes noise = test::randomBytes(300000, 256, 5);
        bytes.insert(bytes.end(), noise.begin(), noise.end());
        return bytes;
    }();
    return input;
}

struct Source {
    const Bytes* bytes;
    std::size_t at = 0;
    std::size_t failAt = SIZE_MAX;  // reads fail once this many bytes came
    std::size_t piece = 100000;     // the most a read gives
};

ptrdiff_t readSource(void* opaque, void* buffer, size_t capacity) {
    auto& source = *static_cast<Source*>(opaque);
    if (source.at >= source.failAt) {
        return -1;
    }
    std::size_t size = std::min(capacity, source.bytes->size() - source.at);
    size = std::min(size, source.piece);  // short reads, as a pipe gives
    // Every byte before the failure comes, however the reads are cut.
    size = std::min(size, source.failAt - source.at);
    std::copy_n(source.bytes->data() + source.at, size, static_cast<std::uint8_t*>(buffer));
    source.at += size;
    return static_cast<ptrdiff_t>(size);
}

struct Collected {
    Bytes bytes;
    int calls = 0;
    int refuseCall = -1;             // the write call, counted from 0, that fails
    std::vector<std::size_t> sizes;  // of every write
};

int writeSink(void* opaque, const void* bytes, size_t size) {
    auto& sink = *static_cast<Collected*>(opaque);
    sink.sizes.push_back(size);
    if (sink.calls++ == sink.refuseCall) {
        return -1;
    }
    const auto* data = static_cast<const std::uint8_t*>(bytes);
    sink.bytes.insert(sink.bytes.end(), data, data + size);
    return 0;
}

struct Outcome {
    vemo_result result;
    Bytes output;
    vemo_totals totals{};
    std::vector<std::size_t> writes{};
};

vemo_context* contextWith(unsigned threads) {
    static vemo_context* contexts[4] = {};
    vemo_context*& context = contexts[threads];
    if (context == nullptr) {
        context = vemo_create_context();
        EXPECT_EQ(vemo_set_format(context, VEMO_FORMAT_FRAME), 0);
        EXPECT_EQ(vemo_set_threads(context, threads), 0);
    }
    return context;
}

Outcome compress(unsigned threads, const Bytes& input, int refuseCall = -1) {
    Source source{&input};
    Collected sink;
    sink.refuseCall = refuseCall;
    const vemo_result result =
        vemo_compress_stream(contextWith(threads), readSource, &source, writeSink, &sink, nullptr);
    return {result, sink.bytes};
}

Outcome decompress(unsigned threads, const Bytes& input, bool concatenated,
                   std::size_t failAt = SIZE_MAX, int refuseCall = -1) {
    Source source{&input, 0, failAt};
    Collected sink;
    sink.refuseCall = refuseCall;
    const auto call = concatenated ? vemo_decompress_concatenated : vemo_decompress_stream;
    const vemo_result result =
        call(contextWith(threads), readSource, &source, writeSink, &sink, nullptr);
    return {result, sink.bytes};
}

const Bytes& oneThreadFrame() {
    static const Bytes frame = compress(1, manyBlocks()).output;
    return frame;
}

TEST(FrameThreads, WriteTheSameFramesWhateverTheCount) {
    ASSERT_FALSE(oneThreadFrame().empty());
    EXPECT_EQ(vemo_threads(contextWith(1)), 0u);
    for (const unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        const Outcome run = compress(threads, manyBlocks());
        EXPECT_EQ(run.result, VEMO_OK);
        EXPECT_TRUE(run.output == oneThreadFrame());
        // Inputs of less than a block, and none.
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
            const Bytes small(manyBlocks().begin(),
                              manyBlocks().begin() + static_cast<std::ptrdiff_t>(size));
            EXPECT_TRUE(compress(threads, small).output == compress(1, small).output) << size;
        }
    }
}

TEST(FrameThreads, StopWritingAtTheFirstRefusedWriteAsOneThreadDoes) {
    // Every write but the last hands out 256 KiB.
    const auto last = static_cast<int>((oneThreadFrame().size() - 1) >> 18);
    ASSERT_GE(last, 2);
    for (const int refuse : {0, 1, last}) {
        SCOPED_TRACE(refuse);
        const Outcome one = compress(1, manyBlocks(), refuse);
        const Outcome two = compress(2, manyBlocks(), refuse);
        EXPECT_EQ(one.result, VEMO_WRITE_ERROR);
        EXPECT_EQ(two.result, one.result);
        EXPECT_TRUE(two.output == one.output);
    }
}

// Where each block of a frame of blocks alone begins: after the 6 bytes of
// the header, each is its tag (a number of 7-bit groups, the payload's size
// above its two low bits), a 4-byte check and the payload.
std::vector<std::size_t> blockStarts(const Bytes& frame) {
    std::vector<std::size_t> starts;
    std::size_t at = 6;
    for (;;) {
        std::uint32_t tag = 0;
        std::size_t end = at;
        for (unsigned shift = 0;; shift += 7) {
            tag |= static_cast<std::uint32_t>(frame[end] & 0x7F) << shift;
            if ((frame[end++] & 0x80) == 0) {
                break;
            }
        }
        if ((tag & 3) == 0) {
            return starts;
        }
        starts.push_back(at);
        at = end + 4 + (tag >> 2);
    }
}

struct Damage {
    const char* name;
    Bytes input;
    bool concatenated;
    std::size_t failAt;
    int refuseCall;
};

std::vector<Damage> damages() {
    const Bytes& frame = oneThreadFrame();
    const auto changed = [&](std::size_t at) {
        Bytes bytes = frame;
        bytes[at] ^= 0x20;
        return bytes;
    };
    const auto cut = [&](std::size_t size) {
        return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
    };
    Bytes withPlain = frame;
    const Bytes plain = test::compressBytes(test::bytesOf("a plain stream after the frame"));
    withPlain.insert(withPlain.end(), plain.begin(), plain.end());
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    Bytes trailing = frame;
    trailing.push_back(0x00);
    const std::vector<std::size_t> starts = blockStarts(frame);
    EXPECT_EQ(starts.size(), 6u);
    const std::size_t third = starts[2] + 100;  // inside the third block's payload
    return {
        {"intact", frame, false, SIZE_MAX, -1},
        {"byte changed in the second block", changed(starts[1] + 50), false, SIZE_MAX, -1},
        {"tag changed in the fourth block", changed(starts[3]), false, SIZE_MAX, -1},
        {"byte changed in the third block", changed(third), false, SIZE_MAX, -1},
        {"byte changed in the stored block", changed(starts[5] + 200000), false, SIZE_MAX, -1},
        {"byte changed in the index", changed(frame.size() - 6), false, SIZE_MAX, -1},
        {"cut in the third block", cut(third), false, SIZE_MAX, -1},
        {"cut right after the third block", cut(starts[3]), false, SIZE_MAX, -1},
        {"cut in the end", cut(frame.size() - 3), false, SIZE_MAX, -1},
        {"a byte after the frame", trailing, false, SIZE_MAX, -1},
        {"frame then plain stream", withPlain, true, SIZE_MAX, -1},
        {"frame twice", twice, true, SIZE_MAX, -1},
        {"frame twice, one stream", twice, false, SIZE_MAX, -1},
        {"read error in the third block", frame, false, third, -1},
        {"refused second write", frame, false, SIZE_MAX, 1},
    };
}

TEST(FrameThreads, DecodeAsOneThreadDoesWhateverTheInput) {
    for (const Damage& damage : damages()) {
        SCOPED_TRACE(damage.name);
        const Outcome one =
            decompress(1, damage.input, damage.concatenated, damage.failAt, damage.refuseCall);
        for (const unsigned threads : {2u, 3u}) {
            SCOPED_TRACE(threads);
            const Outcome two = decompress(threads, damage.input, damage.concatenated,
                                           damage.failAt, damage.refuseCall);
            EXPECT_EQ(two.result, one.result) << vemo_result_message(two.result);
            EXPECT_TRUE(two.output == one.output)
                << two.output.size() << " bytes, one thread " << one.output.size();
            // Whatever failed, what came out is the content's beginning.
            EXPECT_TRUE(std::equal(
                one.output.begin(),
                one.output.begin() +
                    static_cast<std::ptrdiff_t>(std::min(one.output.size(), manyBlocks().size())),
                manyBlocks().begin()));
        }
    }
}

TEST(FrameThreads, DamageInABlockStopsTheOutputBeforeIt) {
    Bytes frame = oneThreadFrame();
    frame[blockStarts(frame)[2] + 1000] ^= 0x01;  // inside the third block
    const Outcome run = decompress(2, frame, false);
    EXPECT_EQ(run.result, VEMO_DAMAGED);
    EXPECT_EQ(run.output.size(), 2 * kBlock);
}

TEST(FrameThreads, BufferDecodingUsesTheWorkersToo) {
    Bytes output(manyBlocks().size());
    std::size_t size = 0;
    EXPECT_EQ(vemo_decompress_buffer(contextWith(3), oneThreadFrame().data(),
                                     oneThreadFrame().size(), output.data(), output.size(), &size),
              VEMO_OK);
    EXPECT_EQ(size, output.size());
    EXPECT_TRUE(output == manyBlocks());
    EXPECT_EQ(vemo_decompress_buffer(contextWith(2), oneThreadFrame().data(),
                                     oneThreadFrame().size(), output.data(), 3 * kBlock - 1, &size),
              VEMO_OUTPUT_FULL);
    EXPECT_EQ(size, 2 * kBlock);
}

// --- The push calls and the buffer call on workers. ---

// Pushes `input` into a frame with windows of `inStep` and `outStep`
// bytes, asking for VEMO_FLUSH every `flushEvery` bytes (0: never), so that
// a small input makes many blocks and the slots are reused.
Bytes pushCompress(vemo_context* context, const Bytes& input, std::size_t inStep,
                   std::size_t outStep, std::size_t flushEvery = 0) {
    EXPECT_EQ(vemo_compress_begin(context, VEMO_FORMAT_FRAME), VEMO_OK);
    Bytes out;
    Bytes window(outStep);
    std::size_t given = 0;
    for (;;) {
        std::size_t next = std::min(input.size(), given + inStep);
        vemo_end end = next == input.size() ? VEMO_FINISH : VEMO_CONTINUE;
        if (flushEvery != 0) {
            const std::size_t mark = (given / flushEvery + 1) * flushEvery;
            if (mark < input.size() && mark <= next) {
                next = mark;
                end = VEMO_FLUSH;
            }
        }
        vemo_in_buffer in{input.data(), next, given};
        vemo_out_buffer o{window.data(), window.size(), 0};
        const vemo_result result = vemo_compress_push(context, &in, &o, end);
        out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(o.pos));
        given = in.pos;
        if (result != VEMO_PENDING) {
            EXPECT_EQ(result, VEMO_OK);
            EXPECT_EQ(given, input.size());
            return out;
        }
    }
}

struct PushOutcome {
    vemo_result result;
    Bytes output;
    std::size_t consumed;
};

// Decodes `stream` by pushes with windows of `inStep` and `outStep` bytes,
// until a result other than VEMO_PENDING or, once every byte is handed in,
// a call that gives nothing: the caller of a cut stream learns no more.
PushOutcome pushDecompress(vemo_context* context, const Bytes& stream, std::size_t inStep,
                           std::size_t outStep) {
    EXPECT_EQ(vemo_decompress_begin(context), VEMO_OK);
    PushOutcome outcome{VEMO_PENDING, {}, 0};
    Bytes window(outStep);
    std::size_t& given = outcome.consumed;
    while (outcome.result == VEMO_PENDING) {
        vemo_in_buffer in{stream.data(), std::min(stream.size(), given + inStep), given};
        vemo_out_buffer o{window.data(), window.size(), 0};
        outcome.result = vemo_decompress_push(context, &in, &o);
        outcome.output.insert(outcome.output.end(), window.begin(),
                              window.begin() + static_cast<std::ptrdiff_t>(o.pos));
        const bool stuck = in.pos == given && o.pos == 0 && in.size == stream.size();
        given = in.pos;
        if (stuck) {
            break;
        }
    }
    return outcome;
}

// Text with noise between, so that some of the flushed blocks are stored.
const Bytes& flushedInput() {
    static const Bytes input = [] {
        Bytes bytes = test::words(90'000, 21);
        const Bytes noise = test::randomBytes(20'000, 256, 22);
        bytes.insert(bytes.begin() + 40'000, noise.begin(), noise.end());
        return bytes;
    }();
    return input;
}

constexpr std::size_t kFlushEvery = 8'000;  // 14 blocks

TEST(FramePushThreads, WriteAndReadTheOneThreadFramesInAnyWindows) {
    const std::size_t windows[] = {1, 7, 4096, 65536};
    const Bytes expected = pushCompress(contextWith(1), flushedInput(), 4096, 4096, kFlushEvery);
    for (const unsigned threads : {2u, 3u}) {
        for (const std::size_t inStep : windows) {
            for (const std::size_t outStep : windows) {
                SCOPED_TRACE(std::to_string(threads) + " threads, in " + std::to_string(inStep) +
                             ", out " + std::to_string(outStep));
                vemo_context* context = contextWith(threads);
                EXPECT_TRUE(pushCompress(context, flushedInput(), inStep, outStep, kFlushEvery) ==
                            expected);
                const PushOutcome back = pushDecompress(context, expected, inStep, outStep);
                EXPECT_EQ(back.result, VEMO_OK);
                EXPECT_EQ(back.consumed, expected.size());
                EXPECT_TRUE(back.output == flushedInput());
            }
        }
    }
}

// A flush hands out every block handed in, however many the workers hold:
// what is out then decodes to all the input so far.
TEST(FramePushThreads, AFlushHandsOutEveryBlockInFlight) {
    vemo_context* context = contextWith(3);
    ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_FRAME), VEMO_OK);
    Bytes out(1 << 20);
    vemo_out_buffer o{out.data(), out.size(), 0};
    std::size_t given = 0;
    for (const std::size_t mark : {kFlushEvery, 3 * kFlushEvery, 7 * kFlushEvery}) {
        vemo_in_buffer in{flushedInput().data(), mark, given};
        ASSERT_EQ(vemo_compress_push(context, &in, &o, VEMO_FLUSH), VEMO_PENDING);
        ASSERT_EQ(in.pos, mark);
        given = mark;
        const PushOutcome part = pushDecompress(
            contextWith(1), Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(o.pos)),
            1 << 20, 1 << 20);
        EXPECT_EQ(part.result, VEMO_PENDING);
        EXPECT_TRUE(part.output ==
                    Bytes(flushedInput().begin(),
                          flushedInput().begin() + static_cast<std::ptrdiff_t>(mark)))
            << mark;
    }
}

// Blocks of 16 MiB, more of them than the slots, with the widest windows
// and one narrower each way.
TEST(FramePushThreads, WriteAndReadFullBlocksAsOneThread) {
    for (const unsigned threads : {2u, 3u}) {
        for (const auto& [inStep, outStep] :
             {std::pair<std::size_t, std::size_t>{65536, 65536}, {4096, 65536}, {65536, 4096}}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, in " + std::to_string(inStep) +
                         ", out " + std::to_string(outStep));
            EXPECT_TRUE(pushCompress(contextWith(threads), manyBlocks(), inStep, outStep) ==
                        oneThreadFrame());
            const PushOutcome back =
                pushDecompress(contextWith(threads), oneThreadFrame(), inStep, outStep);
            EXPECT_EQ(back.result, VEMO_OK);
            EXPECT_TRUE(back.output == manyBlocks());
        }
    }
}

// The damage table through the push calls: the same result and output as
// without workers, on one, two and three.
TEST(FramePushThreads, DecodeDamageAsOneThreadDoes) {
    for (const Damage& damage : damages()) {
        if (damage.failAt != SIZE_MAX || damage.refuseCall >= 0) {
            continue;  // the callbacks' failures: the push calls have none
        }
        SCOPED_TRACE(damage.name);
        const PushOutcome one = pushDecompress(contextWith(1), damage.input, 1 << 20, 1 << 20);
        for (const unsigned threads : {2u, 3u}) {
            SCOPED_TRACE(threads);
            const PushOutcome many =
                pushDecompress(contextWith(threads), damage.input, 1 << 20, 1 << 20);
            EXPECT_EQ(many.result, one.result) << vemo_result_message(many.result);
            // Damage is found once the workers reach it, maybe after more
            // input was read; a frame's end is found at its last byte.
            if (one.result == VEMO_OK) {
                EXPECT_EQ(many.consumed, one.consumed);
            }
            EXPECT_TRUE(many.output == one.output)
                << many.output.size() << " bytes, one thread " << one.output.size();
        }
    }
    // Damage in a block after blocks still in flight: those come out first.
    Bytes frame = pushCompress(contextWith(1), flushedInput(), 65536, 65536, kFlushEvery);
    const std::vector<std::size_t> starts = blockStarts(frame);
    ASSERT_EQ(starts.size(), 14u);
    for (const std::size_t block : {std::size_t{0}, std::size_t{4}, std::size_t{13}}) {
        Bytes changed = frame;
        changed[starts[block] + 9] ^= 0x08;
        const PushOutcome one = pushDecompress(contextWith(1), changed, 1 << 20, 1 << 20);
        EXPECT_EQ(one.result, VEMO_DAMAGED);
        EXPECT_EQ(one.output.size(), block * kFlushEvery);
        const PushOutcome three = pushDecompress(contextWith(3), changed, 1 << 20, 1 << 20);
        EXPECT_EQ(three.result, VEMO_DAMAGED) << block;
        EXPECT_TRUE(three.output == one.output) << block;
    }
}

// A push left under way, with blocks in the workers' hands, is abandoned
// by a begin or any other call, which then runs as on a fresh context; a
// new thread count ends it too.
TEST(FramePushThreads, APushAbandonedWithBlocksInFlight) {
    vemo_context* context = contextWith(2);
    const auto startCompression = [&] {
        ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_FRAME), VEMO_OK);
        vemo_in_buffer in{manyBlocks().data(), 3 * kBlock + 10, 0};
        Bytes room(16);  // the header, and maybe a little more
        vemo_out_buffer out{room.data(), room.size(), 0};
        ASSERT_EQ(vemo_compress_push(context, &in, &out, VEMO_CONTINUE), VEMO_PENDING);
        EXPECT_EQ(in.pos, in.size);
    };
    const auto startDecompression = [&] {
        ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
        vemo_in_buffer in{oneThreadFrame().data(), oneThreadFrame().size(), 0};
        Bytes room(5);
        vemo_out_buffer out{room.data(), room.size(), 0};
        ASSERT_EQ(vemo_decompress_push(context, &in, &out), VEMO_PENDING);
    };
    startCompression();
    EXPECT_TRUE(pushCompress(context, flushedInput(), 65536, 65536, kFlushEvery) ==
                pushCompress(contextWith(1), flushedInput(), 65536, 65536, kFlushEvery));
    startDecompression();
    EXPECT_TRUE(compress(2, manyBlocks()).output == oneThreadFrame());
    startCompression();
    Bytes output(manyBlocks().size());
    std::size_t size = 0;
    EXPECT_EQ(vemo_decompress_buffer(context, oneThreadFrame().data(), oneThreadFrame().size(),
                                     output.data(), output.size(), &size),
              VEMO_OK);
    EXPECT_TRUE(output == manyBlocks());
    startDecompression();
    EXPECT_TRUE(pushDecompress(context, oneThreadFrame(), 1 << 20, 1 << 20).output == manyBlocks());

    vemo_context* own = vemo_create_context();
    ASSERT_EQ(vemo_set_format(own, VEMO_FORMAT_FRAME), 0);
    ASSERT_EQ(vemo_set_threads(own, 2), 0);
    ASSERT_EQ(vemo_compress_begin(own, VEMO_FORMAT_FRAME), VEMO_OK);
    vemo_in_buffer in{manyBlocks().data(), 2 * kBlock, 0};
    Bytes room(16);
    vemo_out_buffer out{room.data(), room.size(), 0};
    ASSERT_EQ(vemo_compress_push(own, &in, &out, VEMO_CONTINUE), VEMO_PENDING);
    ASSERT_EQ(vemo_set_threads(own, 3), 0);
    EXPECT_EQ(vemo_compress_push(own, &in, &out, VEMO_CONTINUE), VEMO_INVALID);

    // Finishing, the last blocks may be coded by two workers each, their
    // parse taken over: abandoned, and the context destroyed, while they are.
    for (const bool destroy : {false, true}) {
        ASSERT_EQ(vemo_compress_begin(own, VEMO_FORMAT_FRAME), VEMO_OK);
        in = {manyBlocks().data(), 2 * kBlock + 3000000, 0};
        out = {room.data(), room.size(), 0};
        ASSERT_EQ(vemo_compress_push(own, &in, &out, VEMO_FINISH), VEMO_PENDING);
        if (!destroy) {
            EXPECT_TRUE(pushCompress(own, flushedInput(), 65536, 65536, kFlushEvery) ==
                        pushCompress(contextWith(1), flushedInput(), 65536, 65536, kFlushEvery));
        }
    }
    vemo_destroy_context(own);
}

TEST(FramePushThreads, BufferCompressionWritesTheOneThreadFrame) {
    const auto compressBuffer = [](unsigned threads, const Bytes& input, std::size_t capacity) {
        Bytes output(capacity);
        std::size_t size = 0;
        const vemo_result result = vemo_compress_buffer(
            contextWith(threads), input.data(), input.size(), output.data(), capacity, &size);
        output.resize(std::min(size, capacity));
        return std::make_pair(result, size);
    };
    const std::size_t frameSize = oneThreadFrame().size();
    for (const unsigned threads : {2u, 3u}) {
        SCOPED_TRACE(threads);
        Bytes output(vemo_frame_bound(manyBlocks().size()));
        std::size_t size = 0;
        EXPECT_EQ(vemo_compress_buffer(contextWith(threads), manyBlocks().data(),
                                       manyBlocks().size(), output.data(), output.size(), &size),
                  VEMO_OK);
        output.resize(size);
        EXPECT_TRUE(output == oneThreadFrame());
        // Too little room, from none to a byte short: the size needed.
        for (const std::size_t capacity :
             {std::size_t{0}, std::size_t{100}, frameSize / 2, frameSize - 1}) {
            EXPECT_EQ(compressBuffer(threads, manyBlocks(), capacity),
                      std::make_pair(VEMO_OUTPUT_FULL, frameSize))
                << capacity;
        }
        for (const std::size_t small : {std::size_t{0}, std::size_t{1}, std::size_t{70000}}) {
            const Bytes input(manyBlocks().begin(),
                              manyBlocks().begin() + static_cast<std::ptrdiff_t>(small));
            EXPECT_EQ(compressBuffer(threads, input, 1 << 20), compressBuffer(1, input, 1 << 20))
                << small;
        }
    }
}

// Once every block is handed in, a worker with no block left takes over
// the parse of one still being coded, from wherever its walk stands (after
// a literal or a match, an exclusion pending or not), and the coder goes on
// from the records. The bytes stay one thread's: for blocks coded to their
// end, and for noise whose coding passes its size after the hand-over and
// is stopped, the block stored. Each input is one block, which a second
// worker idle from the start takes over at once, in every call.
TEST(FrameThreads, AnIdleWorkerTakesOverTheParseOfTheLastBlocks) {
    constexpr std::size_t kSize = std::size_t{1536} * 1024;
    Bytes mixed = test::words(kSize, 31);
    const Bytes noise = test::randomBytes(kSize / 3, 256, 32);
    std::copy(noise.begin(), noise.end(), mixed.begin() + kSize / 3);
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"text", test::words(kSize, 30)},
        {"four symbols", test::randomBytes(kSize, 4, 33)},
        {"noise, stored", test::randomBytes(kSize, 256, 34)},
        {"text with noise", mixed},
    };
    for (const auto& row : cases) {
        const Bytes expected = compress(1, row.input).output;
        for (const unsigned threads : {2u, 3u}) {
            SCOPED_TRACE(std::string(row.name) + ", " + std::to_string(threads) + " threads");
            EXPECT_TRUE(compress(threads, row.input).output == expected);
            Bytes output(vemo_frame_bound(row.input.size()));
            std::size_t size = 0;
            EXPECT_EQ(vemo_compress_buffer(contextWith(threads), row.input.data(), row.input.size(),
                                           output.data(), output.size(), &size),
                      VEMO_OK);
            output.resize(size);
            EXPECT_TRUE(output == expected);
            EXPECT_TRUE(pushCompress(contextWith(threads), row.input, 1 << 16, 1 << 16) ==
                        expected);
        }
    }
}

// --- The callback calls on workers, against one thread. ---

// A callback call run with reads of at most `piece` bytes, failing once
// `failAt` bytes came.
Outcome streamed(unsigned threads, bool compressing, const Bytes& input, std::size_t piece,
                 std::size_t failAt = SIZE_MAX) {
    Source source{&input, 0, failAt, piece};
    Collected sink;
    Outcome run{};
    const auto call = compressing ? vemo_compress_stream : vemo_decompress_concatenated;
    run.result = call(contextWith(threads), readSource, &source, writeSink, &sink, &run.totals);
    run.output = sink.bytes;
    run.writes = sink.sizes;
    return run;
}

void expectSameRun(const Outcome& run, const Outcome& one) {
    EXPECT_EQ(run.result, one.result) << vemo_result_message(run.result);
    EXPECT_TRUE(run.output == one.output)
        << run.output.size() << " bytes, one thread " << one.output.size();
    // Damage is found once a worker reaches it, maybe after more was read.
    if (one.result != VEMO_DAMAGED) {
        EXPECT_EQ(run.totals.bytes_in, one.totals.bytes_in);
    }
    EXPECT_EQ(run.totals.bytes_out, one.totals.bytes_out);
    EXPECT_TRUE(run.writes == one.writes) << run.writes.size() << " writes";
}

// The workers' slots take whole reads straight from the read function and
// the rest through a window: inputs that end on a block's end, reads that
// come short or cross a block's end, and reads that fail give the bytes,
// results, totals and writes of one thread.
TEST(FrameThreads, CallbackCompressionAsOneThreadWhateverTheReads) {
    const auto prefix = [](std::size_t size) {
        return Bytes(manyBlocks().begin(),
                     manyBlocks().begin() + static_cast<std::ptrdiff_t>(size));
    };
    const Bytes twoBlocks = prefix(2 * kBlock);
    const Bytes blockAndByte = prefix(kBlock + 1);
    const struct {
        const char* name;
        const Bytes* input;
        std::size_t piece;
        std::size_t failAt;
    } cases[] = {
        {"two whole blocks, whole reads", &twoBlocks, 65536, SIZE_MAX},
        {"a block and a byte, odd reads", &blockAndByte, 4097, SIZE_MAX},
        {"one byte a read", &flushedInput(), 1, SIZE_MAX},
        {"reads a byte short of whole", &twoBlocks, 65535, SIZE_MAX},
        {"read error in the second block", &manyBlocks(), 65536, kBlock + 12345},
        {"read error at a block's end", &manyBlocks(), 65536, 2 * kBlock},
        {"read error before any byte", &manyBlocks(), 65536, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome one = streamed(1, true, *c.input, c.piece, c.failAt);
        EXPECT_EQ(one.result, c.failAt == SIZE_MAX ? VEMO_OK : VEMO_READ_ERROR);
        for (const unsigned threads : {2u, 3u}) {
            SCOPED_TRACE(threads);
            expectSameRun(streamed(threads, true, *c.input, c.piece, c.failAt), one);
        }
    }
}

// Decoding with reads of a byte or a few, frames of many small blocks:
// back to back with each other and with plain streams, damaged and cut.
TEST(FrameThreads, CallbackDecodingAsOneThreadWithTinyReads) {
    const Bytes frame = pushCompress(contextWith(1), flushedInput(), 65536, 65536, kFlushEvery);
    const std::vector<std::size_t> starts = blockStarts(frame);
    ASSERT_EQ(starts.size(), 14u);
    const Bytes plain = test::compressBytes(test::bytesOf("a plain stream between"));
    Bytes mixed = frame;
    mixed.insert(mixed.end(), plain.begin(), plain.end());
    mixed.insert(mixed.end(), frame.begin(), frame.end());
    Bytes damaged = frame;
    damaged[starts[6] + 9] ^= 0x08;
    const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(starts[9] + 20));
    const struct {
        const char* name;
        const Bytes* input;
        vemo_result result;
    } cases[] = {
        {"intact", &frame, VEMO_OK},
        {"frame, plain stream, frame", &mixed, VEMO_OK},
        {"a block damaged", &damaged, VEMO_DAMAGED},
        {"cut in a block", &cut, VEMO_DAMAGED},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
            const Outcome one = streamed(1, false, *c.input, piece);
            EXPECT_EQ(one.result, c.result);
            for (const unsigned threads : {2u, 3u}) {
                SCOPED_TRACE(threads);
                expectSameRun(streamed(threads, false, *c.input, piece), one);
            }
        }
    }
}

}  // namespace
}  // namespace vemo

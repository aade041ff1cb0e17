// The push calls: the same bytes and results as the buffer calls whatever
// the windows, on one thread and with the parse on a worker, a cut stream
// pending and never ended, the end found with bytes after it, damage, calls
// the context's state does not allow, and a context begun again or used
// otherwise under way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crafted_stream.h"
#include "test_support.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

using test::Bytes;

vemo_context* shared() { return &test::sharedContext(); }

// A context with workers: its compression pushes parse on one of them.
vemo_context* threaded() {
    static const std::unique_ptr<vemo_context, void (*)(vemo_context*)> context = [] {
        std::unique_ptr<vemo_context, void (*)(vemo_context*)> made(vemo_create_context(),
                                                                    vemo_destroy_context);
        EXPECT_EQ(vemo_set_threads(made.get(), 2), 0);
        return made;
    }();
    return context.get();
}

Bytes words(std::size_t size) { return test::words(size, 11); }

struct ContextFree {
    void operator()(vemo_context* context) const { vemo_destroy_context(context); }
};
using OwnedContext = std::unique_ptr<vemo_context, ContextFree>;

// What the buffer call writes for `input` in the context's format; empty
// if it fails.
Bytes bufferStream(vemo_context* context, const Bytes& input) {
    Bytes stream(vemo_compress_bound(input.size()));
    std::size_t size = 0;
    const vemo_result result = vemo_compress_buffer(context, input.data(), input.size(),
                                                    stream.data(), stream.size(), &size);
    stream.resize(result == VEMO_OK ? size : 0);
    return stream;
}

// What a run of push calls gave: its bytes, its last result, and how far
// it read of its input.
struct Pushed {
    Bytes bytes;
    vemo_result result = VEMO_PENDING;
    std::size_t consumed = 0;
};

// Calls are made until a result other than VEMO_PENDING, or until a call
// with input and room left makes no progress (a stall, which fails) or the
// input is used up and nothing more comes.
constexpr int kStallLimit = 3;

// Compresses `input` by pushes with windows of `inWindow` input bytes and
// `outWindow` bytes of room; VEMO_FINISH comes with the window that
// reaches the input's end.
Pushed compressPushed(const Bytes& input, std::size_t inWindow, std::size_t outWindow,
                      vemo_context* context = shared()) {
    Pushed pushed;
    EXPECT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
    std::size_t taken = 0;
    Bytes room(outWindow);
    int stalls = 0;
    while (pushed.result == VEMO_PENDING && stalls < kStallLimit) {
        const std::size_t size = std::min(input.size(), taken + inWindow);
        vemo_in_buffer in{input.data(), size, taken};
        vemo_out_buffer out{room.data(), room.size(), 0};
        pushed.result = vemo_compress_push(context, &in, &out,
                                           size == input.size() ? VEMO_FINISH : VEMO_CONTINUE);
        pushed.bytes.insert(pushed.bytes.end(), room.begin(),
                            room.begin() + static_cast<std::ptrdiff_t>(out.pos));
        stalls = in.pos == taken && out.pos == 0 ? stalls + 1 : 0;
        taken = in.pos;
    }
    EXPECT_LT(stalls, kStallLimit) << "a push made no progress";
    pushed.consumed = taken;
    return pushed;
}

// Decompresses `stream` by pushes with windows as above.
Pushed decompressPushed(const Bytes& stream, std::size_t inWindow, std::size_t outWindow) {
    Pushed pushed;
    vemo_context* context = shared();
    EXPECT_EQ(vemo_decompress_begin(context), VEMO_OK);
    std::size_t taken = 0;
    Bytes room(outWindow);
    int stalls = 0;
    while (pushed.result == VEMO_PENDING && stalls < kStallLimit) {
        const std::size_t size = std::min(stream.size(), taken + inWindow);
        vemo_in_buffer in{stream.data(), size, taken};
        vemo_out_buffer out{room.data(), room.size(), 0};
        pushed.result = vemo_decompress_push(context, &in, &out);
        pushed.bytes.insert(pushed.bytes.end(), room.begin(),
                            room.begin() + static_cast<std::ptrdiff_t>(out.pos));
        stalls = in.pos == taken && out.pos == 0 ? stalls + 1 : 0;
        taken = in.pos;
    }
    pushed.consumed = taken;
    return pushed;
}

struct Input {
    const char* name;
    test::LazyBytes bytes;
    bool large = false;  // more than a block
};

// Inputs of every shape the coders meet: nothing, a byte, the first
// positions of a block alone, text, random bytes, a run long enough for a
// match of thousands of escapes (which the push coders take a part at a
// time), and two blocks.
const std::vector<Input>& inputs() {
    static const std::vector<Input> all = [] {
        std::vector<Input> list;
        list.push_back({"empty", {}});
        list.push_back({"one_byte", {0x41}});
        list.push_back({"three_bytes", test::bytesOf("abc")});
        list.push_back({"text", [] { return words(200'000); }});
        list.push_back({"random", [] { return test::randomBytes(30'000, 256, 3); }});
        list.push_back({"long_run", [] {
                            Bytes run = test::bytesOf("head");
                            run.resize(3'000'000, 0x5A);
                            run.push_back(1);
                            return run;
                        }});
        list.push_back({"two_blocks", [] { return words(std::size_t{1} << 24 | 70'000); }, true});
        return list;
    }();
    return all;
}

const std::size_t kWindows[] = {1, 7, 4096, 65536};

struct WindowCase {
    std::string name;
    const Input* input;
    std::size_t inWindow;
    std::size_t outWindow;
    bool threaded;
};

std::vector<WindowCase> windowCases() {
    std::vector<WindowCase> cases;
    for (const Input& input : inputs()) {
        const bool large = input.large;
        for (const std::size_t in : kWindows) {
            for (const std::size_t out : kWindows) {
                // Two blocks one byte a call would take seconds: the large
                // case varies each window against the widest other.
                if (large && in != 65536 && out != 65536) {
                    continue;
                }
                if (large && (in == 1 || out == 1)) {
                    continue;
                }
                for (const bool threads : {false, true}) {
                    cases.push_back({std::string(input.name) + "_in" + std::to_string(in) + "_out" +
                                         std::to_string(out) + (threads ? "_threads" : ""),
                                     &input, in, out, threads});
                }
            }
        }
    }
    return cases;
}

class PushWindows : public testing::TestWithParam<WindowCase> {};

TEST_P(PushWindows, GiveTheBufferCallsBytesBothWays) {
    const WindowCase& c = GetParam();
    const Bytes& input = c.input->bytes;
    const Bytes expected = test::compressBytes(input);
    ASSERT_FALSE(expected.empty());

    const Pushed compressed =
        compressPushed(input, c.inWindow, c.outWindow, c.threaded ? threaded() : shared());
    ASSERT_EQ(compressed.result, VEMO_OK);
    EXPECT_EQ(compressed.consumed, input.size());
    ASSERT_EQ(compressed.bytes.size(), expected.size());
    EXPECT_TRUE(compressed.bytes == expected) << "the pushed stream differs";

    if (c.threaded) {
        return;  // the plain stream decodes on the calling thread alone
    }
    const Pushed restored = decompressPushed(expected, c.inWindow, c.outWindow);
    ASSERT_EQ(restored.result, VEMO_OK);
    EXPECT_EQ(restored.consumed, expected.size());
    ASSERT_EQ(restored.bytes.size(), input.size());
    EXPECT_TRUE(restored.bytes == input) << "the pushed restore differs";
}

INSTANTIATE_TEST_SUITE_P(Push, PushWindows, testing::ValuesIn(windowCases()),
                         [](const testing::TestParamInfo<WindowCase>& param) {
                             return param.param.name;
                         });

// Windows that change from call to call, from the first of a block's
// positions on: a coder that kept anything of a window across calls would
// show it here.
TEST(PushWindows, ChangingFromCallToCall) {
    const Bytes input = words(300'000);
    const Bytes stream = test::compressBytes(input);
    const std::size_t sizes[] = {1, 3, 0, 9000, 2, 65536, 5, 0, 1};
    for (const bool compressing : {true, false}) {
        const Bytes& source = compressing ? input : stream;
        const Bytes& expected = compressing ? stream : input;
        vemo_context* context = shared();
        ASSERT_EQ(compressing ? vemo_compress_begin(context, VEMO_FORMAT_RAW)
                              : vemo_decompress_begin(context),
                  VEMO_OK);
        Bytes got;
        std::size_t taken = 0;
        vemo_result result = VEMO_PENDING;
        for (std::size_t call = 0; result == VEMO_PENDING && call < 4'000'000; ++call) {
            const std::size_t inSize = sizes[call % 9];
            const std::size_t outSize = sizes[(call + 4) % 9] + 1;
            Bytes room(outSize);
            const std::size_t size = std::min(source.size(), taken + inSize);
            vemo_in_buffer in{source.data(), size, taken};
            vemo_out_buffer out{room.data(), room.size(), 0};
            result = compressing
                         ? vemo_compress_push(context, &in, &out,
                                              size == source.size() ? VEMO_FINISH : VEMO_CONTINUE)
                         : vemo_decompress_push(context, &in, &out);
            got.insert(got.end(), room.begin(),
                       room.begin() + static_cast<std::ptrdiff_t>(out.pos));
            taken = in.pos;
        }
        ASSERT_EQ(result, VEMO_OK) << (compressing ? "compress" : "decompress");
        EXPECT_TRUE(got == expected) << (compressing ? "compress" : "decompress");
    }
}

// A stream cut anywhere stays pending, whether its bytes come one at a
// time or all at once, and never ends with VEMO_OK; the whole stream does.
TEST(PushDecompress, ACutStreamStaysPendingAtEveryByte) {
    const Bytes input = words(700);
    const Bytes stream = test::compressBytes(input);
    ASSERT_GT(stream.size(), 20u);
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        for (const std::size_t window : {std::size_t{1}, std::size_t{100000}}) {
            const Pushed pushed = decompressPushed(part, window, 100000);
            EXPECT_EQ(pushed.result, VEMO_PENDING) << "cut at " << cut << ", window " << window;
            EXPECT_EQ(pushed.consumed, cut);
            EXPECT_LE(pushed.bytes.size(), input.size());
            EXPECT_TRUE(std::equal(pushed.bytes.begin(), pushed.bytes.end(), input.begin()))
                << "cut at " << cut;
        }
    }
    const Pushed whole = decompressPushed(stream, 1, 1);
    EXPECT_EQ(whole.result, VEMO_OK);
    EXPECT_TRUE(whole.bytes == input);
}

// The decoder stops right after the stream's last byte: what follows is
// not read, and a second stream there decodes on a context begun again.
TEST(PushDecompress, StopsRightAfterTheStream) {
    const Bytes first = words(5000);
    const Bytes second = test::bytesOf("and another stream");
    const Bytes a = test::compressBytes(first);
    const Bytes b = test::compressBytes(second);
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    for (const std::size_t window : {std::size_t{1}, std::size_t{7}, both.size()}) {
        const Pushed one = decompressPushed(both, window, 65536);
        ASSERT_EQ(one.result, VEMO_OK) << "window " << window;
        EXPECT_EQ(one.consumed, a.size());
        EXPECT_TRUE(one.bytes == first);
        const Bytes rest(both.begin() + static_cast<std::ptrdiff_t>(one.consumed), both.end());
        const Pushed two = decompressPushed(rest, window, 65536);
        ASSERT_EQ(two.result, VEMO_OK);
        EXPECT_EQ(two.consumed, b.size());
        EXPECT_TRUE(two.bytes == second);
    }
    // Other bytes after the stream are left to the caller too.
    Bytes trailed = a;
    trailed.push_back(0xFF);
    const Pushed trailing = decompressPushed(trailed, trailed.size(), 65536);
    EXPECT_EQ(trailing.result, VEMO_OK);
    EXPECT_EQ(trailing.consumed, a.size());
}

// Damage is told as the buffer call tells it: a first byte that begins no
// stream, before anything is written, and a match past its block's end,
// after the data before it. A match that fills the block exactly is no
// damage.
TEST(PushDecompress, DamageAsTheBufferCall) {
    const struct {
        const char* name;
        Bytes stream;
        vemo_result result;
    } cases[] = {
        {"first byte not 0x00", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, VEMO_DAMAGED},
        {"match one byte past the block", test::streamWithMatchAt4(65'792, 251), VEMO_DAMAGED},
        {"escapes past the block", test::streamWithMatchAt4(65'793, 0), VEMO_DAMAGED},
        {"match filling the block", test::streamWithMatchAt4(65'792, 250), VEMO_OK},
    };
    for (const auto& c : cases) {
        Bytes buffered;
        const Result bufferResult = test::decompressBytes(c.stream, buffered, 1u << 25);
        EXPECT_EQ(static_cast<vemo_result>(bufferResult), c.result) << c.name;
        for (const std::size_t window : {std::size_t{1}, std::size_t{65536}}) {
            const Pushed pushed = decompressPushed(c.stream, window, window);
            EXPECT_EQ(pushed.result, c.result) << c.name << ", window " << window;
            if (c.result == VEMO_OK) {
                EXPECT_TRUE(pushed.bytes == buffered) << c.name;
            } else {
                EXPECT_LE(pushed.bytes.size(), 4u) << c.name;
            }
        }
    }
}

// One byte of room decodes little more than a byte: a call never decodes a
// whole block, nor copies a whole match, before it returns.
TEST(PushDecompress, OneByteOfRoomDecodesLittleAtATime) {
    const Bytes stream = test::streamWithMatchAt4(65'792, 250);
    vemo_context* context = shared();
    ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
    std::uint8_t byte = 0;
    vemo_in_buffer in{stream.data(), stream.size(), 0};
    std::size_t calls = 0;
    vemo_result result = VEMO_PENDING;
    while (result == VEMO_PENDING && calls < 100) {
        vemo_out_buffer out{&byte, 1, 0};
        result = vemo_decompress_push(context, &in, &out);
        EXPECT_EQ(out.pos, 1u);
        ++calls;
    }
    EXPECT_EQ(result, VEMO_PENDING) << "100 calls of one byte each gave the whole block";
}

// Calls the state does not allow return VEMO_INVALID and change nothing.
TEST(PushCalls, InvalidWhereTheStateDoesNotAllowThem) {
    const Bytes input = test::bytesOf("some input to compress");
    Bytes room(256);
    vemo_context* context = shared();
    vemo_in_buffer in{input.data(), input.size(), 0};
    vemo_out_buffer out{room.data(), room.size(), 0};

    // Without a begin: a buffer call ends any push under way.
    ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
    test::compressBytes(input);
    EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_INVALID);
    EXPECT_EQ(vemo_decompress_push(context, &in, &out), VEMO_INVALID);
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(out.pos, 0u);

    // A format this build does not write; a flush the plain stream cannot make,
    // after which the stream goes on unchanged.
    EXPECT_EQ(vemo_compress_begin(context, VEMO_FORMAT_FRAME), VEMO_INVALID);
    ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
    EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FLUSH), VEMO_INVALID);
    EXPECT_EQ(vemo_compress_push(context, &in, &out, static_cast<vemo_end>(3)), VEMO_INVALID);
    EXPECT_EQ(in.pos, 0u);
    EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_OK);
    EXPECT_TRUE(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos)) ==
                test::compressBytes(input));

    // After the end; and after VEMO_FINISH, no VEMO_CONTINUE.
    const std::size_t written = out.pos;
    EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_INVALID);
    EXPECT_EQ(out.pos, written);
    ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
    vemo_in_buffer again{input.data(), input.size(), 0};
    vemo_out_buffer none{room.data(), 0, 0};
    EXPECT_EQ(vemo_compress_push(context, &again, &none, VEMO_FINISH), VEMO_PENDING);
    EXPECT_EQ(vemo_compress_push(context, &again, &none, VEMO_CONTINUE), VEMO_INVALID);

    // Windows whose position lies past their end, or without memory.
    ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
    vemo_in_buffer past{input.data(), 2, 3};
    EXPECT_EQ(vemo_decompress_push(context, &past, &out), VEMO_INVALID);
    vemo_out_buffer nowhere{nullptr, 5, 0};
    EXPECT_EQ(vemo_decompress_push(context, &in, &nowhere), VEMO_INVALID);

    // A decoded stream's end ends the push too.
    const Bytes stream = test::compressBytes(input);
    const Pushed pushed = decompressPushed(stream, 3, 3);
    ASSERT_EQ(pushed.result, VEMO_OK);
    vemo_in_buffer more{stream.data(), stream.size(), 0};
    vemo_out_buffer space{room.data(), room.size(), 0};
    EXPECT_EQ(vemo_decompress_push(context, &more, &space), VEMO_INVALID);
}

// A window may lack memory where its pos is at its size, whatever that
// size: it is an empty window, on either side, in both formats, and the
// stream is the one the buffer call writes.
TEST(PushCalls, WindowsWithoutMemoryAtTheirEndAreEmpty) {
    const Bytes input = words(5000);
    for (const vemo_format format : {VEMO_FORMAT_RAW, VEMO_FORMAT_FRAME}) {
        const OwnedContext context(vemo_create_context());
        ASSERT_EQ(vemo_set_format(context.get(), format), 0);
        const Bytes stream = bufferStream(context.get(), input);
        ASSERT_FALSE(stream.empty());
        vemo_in_buffer none{nullptr, 5, 5};
        vemo_out_buffer nowhere{nullptr, 7, 7};
        Bytes room(stream.size() + input.size());

        ASSERT_EQ(vemo_compress_begin(context.get(), format), VEMO_OK);
        EXPECT_EQ(vemo_compress_push(context.get(), &none, &nowhere, VEMO_CONTINUE), VEMO_PENDING);
        vemo_in_buffer in{input.data(), input.size(), 0};
        EXPECT_EQ(vemo_compress_push(context.get(), &in, &nowhere, VEMO_FINISH), VEMO_PENDING);
        vemo_out_buffer out{room.data(), room.size(), 0};
        EXPECT_EQ(vemo_compress_push(context.get(), &in, &out, VEMO_FINISH), VEMO_OK) << format;
        EXPECT_TRUE(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos)) ==
                    stream)
            << format;

        ASSERT_EQ(vemo_decompress_begin(context.get()), VEMO_OK);
        vemo_in_buffer first{stream.data(), 1, 0};
        out.pos = 0;
        EXPECT_EQ(vemo_decompress_push(context.get(), &first, &nowhere), VEMO_PENDING);
        EXPECT_EQ(vemo_decompress_push(context.get(), &none, &nowhere), VEMO_PENDING);
        EXPECT_EQ(vemo_decompress_push(context.get(), &none, &out), VEMO_PENDING);
        vemo_in_buffer rest{stream.data(), stream.size(), first.pos};
        EXPECT_EQ(vemo_decompress_push(context.get(), &rest, &out), VEMO_OK) << format;
        EXPECT_TRUE(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos)) ==
                    input)
            << format;
        EXPECT_EQ(none.pos, 5u);
        EXPECT_EQ(nowhere.pos, 7u);
    }
}

// Once VEMO_FINISH was given and the block that ends the input is being
// coded, input handed in after it is refused in both formats, and the
// stream is still the buffer call's: nothing is added after its end.
TEST(PushCalls, InputAfterTheLastBlockIsRefused) {
    const Bytes input = words(5000);
    const Bytes more = test::bytesOf("more");
    for (const vemo_format format : {VEMO_FORMAT_RAW, VEMO_FORMAT_FRAME}) {
        const OwnedContext context(vemo_create_context());
        ASSERT_EQ(vemo_set_format(context.get(), format), 0);
        const Bytes stream = bufferStream(context.get(), input);
        ASSERT_FALSE(stream.empty());
        Bytes room(stream.size());
        ASSERT_EQ(vemo_compress_begin(context.get(), format), VEMO_OK);
        vemo_in_buffer in{input.data(), input.size(), 0};
        vemo_out_buffer out{room.data(), 10, 0};
        ASSERT_EQ(vemo_compress_push(context.get(), &in, &out, VEMO_FINISH), VEMO_PENDING);
        ASSERT_EQ(in.pos, input.size());
        vemo_in_buffer extra{more.data(), more.size(), 0};
        out.size = 20;
        EXPECT_EQ(vemo_compress_push(context.get(), &extra, &out, VEMO_FINISH), VEMO_INVALID)
            << format;
        EXPECT_EQ(extra.pos, 0u) << format;
        out.size = room.size();
        EXPECT_EQ(vemo_compress_push(context.get(), &extra, &out, VEMO_FINISH), VEMO_INVALID)
            << format;
        vemo_in_buffer none{input.data(), input.size(), input.size()};
        EXPECT_EQ(vemo_compress_push(context.get(), &none, &out, VEMO_FINISH), VEMO_OK) << format;
        EXPECT_TRUE(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(out.pos)) ==
                    stream)
            << format;
    }
}

// A context begun again under way starts afresh: nothing of the abandoned
// stream shows in the next, in either direction, and a buffer call after
// it gives its own bytes.
TEST(PushCalls, BegunAgainUnderWay) {
    const Bytes first = words(100'000);
    const Bytes second = test::randomBytes(3000, 16, 8);
    const Bytes firstStream = test::compressBytes(first);
    const Bytes secondStream = test::compressBytes(second);
    vemo_context* context = shared();
    Bytes room(1000);

    ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
    vemo_in_buffer in{first.data(), first.size(), 0};
    vemo_out_buffer out{room.data(), room.size(), 0};
    EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_PENDING);
    EXPECT_TRUE(compressPushed(second, 100, 100).bytes == secondStream);

    ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
    vemo_in_buffer part{firstStream.data(), firstStream.size() / 2, 0};
    vemo_out_buffer space{room.data(), room.size(), 0};
    EXPECT_EQ(vemo_decompress_push(context, &part, &space), VEMO_PENDING);
    const Pushed restored = decompressPushed(secondStream, 100, 100);
    EXPECT_EQ(restored.result, VEMO_OK);
    EXPECT_TRUE(restored.bytes == second);

    ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
    part.pos = 0;
    space.pos = 0;
    EXPECT_EQ(vemo_decompress_push(context, &part, &space), VEMO_PENDING);
    EXPECT_TRUE(test::compressBytes(second) == secondStream);
    Bytes decoded;
    EXPECT_EQ(test::decompressBytes(firstStream, decoded, first.size()), Result::kOk);
    EXPECT_TRUE(decoded == first);
}

// A compression push on a context with workers returns while its block's
// parse goes on, once the block is whole or while it is still gathered
// (the parse then waits for the rest); whatever the context does next
// stops that parse first. Each way leaves the push ended (a push after it
// is refused) and the context coding the right bytes; destroying the
// context must not hang.
TEST(PushOnThreads, AbandonedUnderWay) {
    const Bytes first = words(3'000'000);
    const Bytes second = words(50'000);
    const Bytes secondStream = test::compressBytes(second);
    const Bytes firstStream = test::compressBytes(first);
    enum class Way { kBeginAgain, kDecompress, kBuffer, kStream, kThreads, kDestroy };
    const struct {
        const char* name;
        Way way;
        std::size_t firstRoom;   // the first push's
        bool gathering = false;  // the first push hands in part of the block, not all
    } cases[] = {
        {"compression begun again", Way::kBeginAgain, 1000},
        {"compression begun again at the block's last stretch", Way::kBeginAgain,
         firstStream.size() - 100},
        {"decompression begun", Way::kDecompress, 1000},
        {"a buffer call", Way::kBuffer, 1000},
        {"a stream call", Way::kStream, 5000},
        {"the threads changed", Way::kThreads, 1000},
        {"the context destroyed", Way::kDestroy, 1000},
        {"compression begun again while gathering", Way::kBeginAgain, 1000, true},
        {"a buffer call while gathering", Way::kBuffer, 1000, true},
        {"the context destroyed while gathering", Way::kDestroy, 1000, true},
    };
    for (const auto& c : cases) {
        vemo_context* context = vemo_create_context();
        ASSERT_NE(context, nullptr);
        ASSERT_EQ(vemo_set_threads(context, 2), 0);
        ASSERT_EQ(vemo_compress_begin(context, VEMO_FORMAT_RAW), VEMO_OK);
        Bytes room(c.firstRoom);
        vemo_in_buffer in{first.data(), c.gathering ? first.size() / 2 : first.size(), 0};
        vemo_out_buffer out{room.data(), room.size(), 0};
        if (c.gathering) {
            ASSERT_EQ(vemo_compress_push(context, &in, &out, VEMO_CONTINUE), VEMO_PENDING)
                << c.name;
            ASSERT_EQ(out.pos, 0u) << c.name;  // nothing is coded before the block is whole
        } else {
            ASSERT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_PENDING) << c.name;
            ASSERT_TRUE(std::equal(room.begin(), room.end(), firstStream.begin())) << c.name;
        }
        Bytes scratch(second.size() * 2 + 64);
        std::size_t size = 0;
        switch (c.way) {
            case Way::kBeginAgain: break;  // the push below begins again
            case Way::kDecompress: {
                ASSERT_EQ(vemo_decompress_begin(context), VEMO_OK);
                vemo_in_buffer packed{secondStream.data(), secondStream.size(), 0};
                vemo_out_buffer restored{scratch.data(), scratch.size(), 0};
                EXPECT_EQ(vemo_decompress_push(context, &packed, &restored), VEMO_OK) << c.name;
                EXPECT_TRUE(Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(
                                                                         restored.pos)) == second)
                    << c.name;
                break;
            }
            case Way::kBuffer:
                ASSERT_EQ(vemo_compress_buffer(context, second.data(), second.size(),
                                               scratch.data(), scratch.size(), &size),
                          VEMO_OK);
                EXPECT_TRUE(Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(
                                                                         size)) == secondStream)
                    << c.name;
                break;
            case Way::kStream: {
                const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(test::scratchFile(),
                                                                           std::fclose);
                ASSERT_NE(file, nullptr);
                std::fwrite(second.data(), 1, second.size(), file.get());
                std::rewind(file.get());
                const std::unique_ptr<std::FILE, int (*)(std::FILE*)> packed(test::scratchFile(),
                                                                             std::fclose);
                ASSERT_NE(packed, nullptr);
                EXPECT_EQ(vemo_compress_file(context, file.get(), packed.get(), nullptr), VEMO_OK);
                std::rewind(packed.get());
                EXPECT_EQ(std::fread(scratch.data(), 1, scratch.size(), packed.get()),
                          secondStream.size())
                    << c.name;
                break;
            }
            case Way::kThreads: EXPECT_EQ(vemo_set_threads(context, 3), 0); break;
            case Way::kDestroy: vemo_destroy_context(context); continue;
        }
        if (c.way != Way::kBeginAgain) {
            out.pos = 0;
            EXPECT_EQ(vemo_compress_push(context, &in, &out, VEMO_FINISH), VEMO_INVALID) << c.name;
        }
        const Pushed again = compressPushed(second, 4096, 100, context);
        EXPECT_EQ(again.result, VEMO_OK) << c.name;
        EXPECT_TRUE(again.bytes == secondStream) << c.name;
        EXPECT_TRUE(compressPushed(first, 65536, 65536, context).bytes == firstStream) << c.name;
        vemo_destroy_context(context);
    }
}

// The C++ value helpers: the buffer calls' bytes in a vector they grow,
// and the buffer call's results, a cut stream and bytes after the stream
// included; a limit bounds what a decompression allocates.
TEST(ValueHelpers, GiveTheBufferCallsBytesAndResults) {
    const Bytes text = words(150'000);
    const Bytes stream = test::compressBytes(text);
    Bytes trailed = stream;
    trailed.push_back(0);
    const Bytes cut(stream.begin(), stream.end() - 5);
    const auto bytesOf = [](const Bytes& bytes) {
        const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
        return std::vector<std::byte>(first, first + bytes.size());
    };
    const struct {
        const char* name;
        Bytes input;
        std::size_t limit;
        Result result;
        Bytes output;
    } cases[] = {
        {"stream", stream, SIZE_MAX, Result::kOk, text},
        {"exactly the limit", stream, text.size(), Result::kOk, text},
        {"past the limit", stream, 1000, Result::kOutputFull,
         Bytes(text.begin(), text.begin() + 1000)},
        {"bytes after the stream", trailed, SIZE_MAX, Result::kDamaged, text},
        {"cut short", cut, SIZE_MAX, Result::kDamaged, {}},
        {"empty", {}, SIZE_MAX, Result::kDamaged, {}},
    };
    Context& context = test::sharedContext();
    for (const auto& c : cases) {
        const Coded coded = decompress(context, bytesOf(c.input), c.limit);
        EXPECT_EQ(coded.result, c.result) << c.name;
        if (c.name != std::string("cut short")) {
            EXPECT_TRUE(coded.bytes == bytesOf(c.output)) << c.name;
        } else {
            EXPECT_LT(coded.bytes.size(), text.size());
        }
    }
    for (const Bytes& input : {Bytes{}, text, test::randomBytes(100'000, 256, 4)}) {
        const Coded coded = compress(context, bytesOf(input));
        EXPECT_EQ(coded.result, Result::kOk);
        EXPECT_TRUE(coded.bytes == bytesOf(test::compressBytes(input)));
    }
}

// One compression whose content passes a frame's 65,536 blocks goes on in
// a second frame (as a content past 1 TiB does): here 65,537 blocks of one
// byte each, ended by VEMO_FLUSH.
Bytes framesOfOneByteBlocks(std::size_t blocks) {
    Context& context = test::sharedContext();
    EXPECT_TRUE(setFormat(context, Format::kFrame));
    EXPECT_EQ(compressBegin(context, Format::kFrame), Result::kOk);
    // Each block takes its head, one byte and two numbers of the index.
    Bytes stream(blocks * 16 + 64);
    OutBuffer out{stream.data(), stream.size(), 0};
    for (std::size_t i = 0; i < blocks; ++i) {
        const auto byte = static_cast<std::uint8_t>('a' + i % 26);
        InBuffer in{&byte, 1, 0};
        EXPECT_EQ(compressPush(context, in, out, End::kFlush), Result::kPending);
    }
    InBuffer none{nullptr, 0, 0};
    EXPECT_EQ(compressPush(context, none, out, End::kFinish), Result::kOk);
    EXPECT_TRUE(setFormat(context, Format::kRaw));
    stream.resize(out.pos);
    return stream;
}

// The value helper reads what the buffer call reads: frames back to back
// (of one content or of several), and nothing after a plain stream or
// after frames but another frame.
TEST(ValueHelpers, ReadFramesBackToBackAsTheBufferCallDoes) {
    const Bytes first = words(40'000);
    const Bytes second = test::randomBytes(3'000, 256, 9);
    const Bytes frame = test::frameBytes(first);
    const Bytes other = test::frameBytes(second);
    const Bytes plain = test::compressBytes(second);
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes joined;
        for (const Bytes& part : parts) {
            joined.insert(joined.end(), part.begin(), part.end());
        }
        return joined;
    };
    constexpr std::size_t kBlocks = std::size_t{1} << 16 | 1;
    Bytes alphabet(kBlocks);
    for (std::size_t i = 0; i < kBlocks; ++i) {
        alphabet[i] = static_cast<std::uint8_t>('a' + i % 26);
    }
    const Bytes spilled = framesOfOneByteBlocks(kBlocks);
    const struct {
        const char* name;
        Bytes input;
        std::size_t limit;
        Result result;
        Bytes output;  // what comes out before the result
    } cases[] = {
        {"one content in two frames", spilled, SIZE_MAX, Result::kOk, alphabet},
        {"two frames", join({frame, other}), SIZE_MAX, Result::kOk, join({first, second})},
        {"an empty frame between", join({frame, test::frameBytes({}), other}), SIZE_MAX,
         Result::kOk, join({first, second})},
        {"the limit in the second frame", join({frame, other}), first.size() + 10,
         Result::kOutputFull, join({first, Bytes(second.begin(), second.begin() + 10)})},
        {"a plain stream after a frame", join({frame, plain}), SIZE_MAX, Result::kDamaged, first},
        {"a frame after a plain stream", join({plain, frame}), SIZE_MAX, Result::kDamaged, second},
        {"a second frame cut short", join({frame, Bytes(other.begin(), other.begin() + 3)}),
         SIZE_MAX, Result::kDamaged, first},
        {"a byte that begins no frame", join({frame, Bytes{1}}), SIZE_MAX, Result::kDamaged, first},
    };
    const auto asBytes = [](const Bytes& bytes) {
        return std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size());
    };
    Context& context = test::sharedContext();
    for (const auto& c : cases) {
        const Coded coded = decompress(context, asBytes(c.input), c.limit);
        EXPECT_EQ(coded.result, c.result) << c.name;
        EXPECT_TRUE(std::equal(coded.bytes.begin(), coded.bytes.end(), c.output.begin(),
                               c.output.end(),
                               [](std::byte a, std::uint8_t b) { return a == std::byte{b}; }))
            << c.name;
        Bytes restored;
        const std::size_t capacity = c.limit != SIZE_MAX ? c.limit : c.output.size() + 100;
        EXPECT_EQ(test::decompressBytes(c.input, restored, capacity), c.result) << c.name;
    }
}

}  // namespace
}  // namespace vemo

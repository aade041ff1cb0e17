// Frames: their bytes (each block exactly the plain stream of its bytes,
// stored when that does not shrink, a few bytes around), the same frame
// from every form, and damage: every changed, cut, inserted or crafted byte
// is reported, and nothing of the block it lies in comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame_block.h"
#include "frame/frame_codec.h"
#include "test_support.h"
#include "vemo/vemo.h"

namespace vemo {
namespace {

using test::Bytes;
using test::randomBytes;

constexpr std::size_t kBlock = std::size_t{1} << 24;

struct ContextFree {
    void operator()(vemo_context* context) const { vemo_destroy_context(context); }
};
using Owned = std::unique_ptr<vemo_context, ContextFree>;

// One context writing frames for the whole file (each is 21 MiB), and the
// plain shared one.
vemo_context* frames() {
    static Owned context = [] {
        Owned made(vemo_create_context());
        EXPECT_EQ(vemo_set_format(made.get(), VEMO_FORMAT_FRAME), 0);
        return made;
    }();
    return context.get();
}
vemo_context* plain() { return &test::sharedContext(); }

Bytes compressWith(vemo_context* context, const Bytes& input) {
    Bytes output(vemo_frame_bound(input.size()) > vemo_compress_bound(input.size())
                     ? vemo_frame_bound(input.size())
                     : vemo_compress_bound(input.size()));
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(context, input.data(), input.size(), output.data(),
                                   output.size(), &size),
              VEMO_OK);
    output.resize(size);
    return output;
}
Bytes frameOf(const Bytes& input) { return compressWith(frames(), input); }
Bytes plainOf(const Bytes& input) { return compressWith(plain(), input); }

struct Decoded {
    vemo_result result;
    Bytes data;
};

Decoded decodeBuffer(const Bytes& input, std::size_t capacity) {
    Decoded decoded{VEMO_OK, Bytes(capacity)};
    std::size_t size = 0;
    decoded.result = vemo_decompress_buffer(plain(), input.data(), input.size(),
                                            decoded.data.data(), capacity, &size);
    decoded.data.resize(size);
    return decoded;
}

// The callbacks over memory: reads of an odd size, so that units straddle
// the reader's refills.
struct Source {
    const Bytes* bytes;
    std::size_t at = 0;
};
ptrdiff_t readSome(void* opaque, void* buffer, size_t capacity) {
    auto* source = static_cast<Source*>(opaque);
    std::size_t n = source->bytes->size() - source->at;
    n = n < capacity ? n : capacity;
    n = n < 7777 ? n : 7777;
    if (n != 0) {
        std::memcpy(buffer, source->bytes->data() + source->at, n);
    }
    source->at += n;
    return static_cast<ptrdiff_t>(n);
}
int append(void* opaque, const void* bytes, size_t size) {
    auto* out = static_cast<Bytes*>(opaque);
    out->insert(out->end(), static_cast<const std::uint8_t*>(bytes),
                static_cast<const std::uint8_t*>(bytes) + size);
    return 0;
}

using StreamCall = vemo_result (*)(vemo_context*, vemo_read_fn, void*, vemo_write_fn, void*,
                                   vemo_totals*);

Decoded streamCall(StreamCall call, vemo_context* context, const Bytes& input) {
    Source source{&input};
    Decoded out{VEMO_OK, {}};
    vemo_totals totals{};
    out.result = call(context, readSome, &source, append, &out.data, &totals);
    EXPECT_EQ(totals.bytes_out, out.data.size());
    return out;
}

Bytes words(std::size_t size, std::uint32_t seed = 5) { return test::words(size, seed); }

Bytes concat(std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* part : parts) {
        all.insert(all.end(), part->begin(), part->end());
    }
    return all;
}

// --- Building frames by hand, from the description in doc/format.md. ---

void putNumber(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

void putLittle(Bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

struct CraftedBlock {
    std::uint32_t kind;  // 1 coded, 2 stored
    Bytes payload;
    Bytes content;
};

CraftedBlock storedBlock(const Bytes& content) { return {2, content, content}; }
CraftedBlock codedBlock(const Bytes& content) { return {1, plainOf(content), content}; }

// A frame of `blocks`, as the writer would make it unless told otherwise.
struct Crafted {
    std::vector<CraftedBlock> blocks;
    std::uint8_t version = 1;
    std::uint8_t flags = 0;
    std::int64_t countDelta = 0;   // added to the end's block count
    std::int64_t lengthDelta = 0;  // added to the first index length
    bool contentCheckWrong = false;
    std::int64_t endLengthDelta = 0;  // added to the end's own length

    Bytes bytes() const {
        Bytes out = {0xB5, 0x56, 0x4D, 0x46, version, flags};
        frame::Hasher hasher;
        hasher.reset();
        for (const CraftedBlock& block : blocks) {
            putNumber(out, block.payload.size() << 2 | block.kind);
            const std::uint64_t hash = frame::blockHash(block.content.data(), block.content.size());
            putLittle(out, hash, 4);
            out.insert(out.end(), block.payload.begin(), block.payload.end());
            std::uint8_t le[8];
            frame::putLittleEndian(le, hash, 8);
            hasher.add(le, 8);
        }
        const std::size_t endStart = out.size();
        putNumber(out,
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(blocks.size()) + countDelta)
                      << 2);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            putNumber(out, blocks[i].payload.size() << 2 | blocks[i].kind);
            putNumber(out, static_cast<std::uint64_t>(
                               static_cast<std::int64_t>(blocks[i].content.size()) +
                               (i == 0 ? lengthDelta : 0)));
        }
        if (blocks.size() >= 2) {
            putLittle(out, hasher.digest() ^ (contentCheckWrong ? 1 : 0), 8);
        }
        std::uint64_t length = out.size() - endStart;
        length = static_cast<std::uint64_t>(static_cast<std::int64_t>(length) + endLengthDelta);
        Bytes backward;
        putNumber(backward, length);
        // The same bytes, read from the last: the last holds the low bits.
        for (std::size_t i = 0; i < backward.size(); ++i) {
            const std::uint8_t low = backward[backward.size() - 1 - i] & 0x7F;
            out.push_back(static_cast<std::uint8_t>(low | (i + 1 < backward.size() ? 0x80 : 0)));
        }
        return out;
    }
};

// Where each block's head begins in `frame`, and last where its end does.
std::vector<std::size_t> unitStarts(const Bytes& frame) {
    std::vector<std::size_t> starts;
    std::size_t at = 6;
    for (;;) {
        starts.push_back(at);
        std::uint64_t tag = 0;
        int shift = 0;
        do {
            tag |= std::uint64_t{frame[at] & 0x7Fu} << shift;
            shift += 7;
        } while ((frame[at++] & 0x80) != 0);
        if ((tag & 3) == 0) {
            return starts;
        }
        at += 4 + (tag >> 2);
    }
}

// ---------------------------------------------------------------------------

TEST(FrameBytes, EmptyAndOneByteFramesAreAsDocumented) {
    EXPECT_EQ(test::hex(frameOf({})), test::hex(test::unhex("b5564d460100"
                                                            "00"
                                                            "01")));
    // One byte is stored: its plain stream is six bytes.
    const Bytes a = test::bytesOf("a");
    const std::uint64_t hash = frame::blockHash(a.data(), 1);
    Bytes expected = {0xB5, 0x56, 0x4D, 0x46, 1, 0, 0x06};
    putLittle(expected, hash, 4);
    expected.insert(expected.end(), {'a', 0x04, 0x06, 0x01, 0x03});
    EXPECT_EQ(test::hex(frameOf(a)), test::hex(expected));
    EXPECT_EQ(hash, 0xD24EC4F1A98C6E5BULL);  // XXH64 of "a", seed 0
}

// Each block is the plain stream of its bytes alone, or the bytes stored;
// a frame one crafts from those parts is the frame the writer writes.
TEST(FrameBytes, BlocksArePlainStreamsOfTheirBytesOrStored) {
    struct Case {
        const char* name;
        Bytes input;
    };
    const Bytes text = words(kBlock + 300'000);
    const Bytes noise = randomBytes(100'000, 256, 2);
    const Case cases[] = {
        {"small text", words(5000)},
        {"random", randomBytes(3000, 256, 1)},
        {"two blocks", text},
        {"text then random", concat({&text, &noise})},
    };
    for (const Case& c : cases) {
        Crafted crafted;
        for (std::size_t at = 0; at < c.input.size(); at += kBlock) {
            const std::size_t n = std::min(kBlock, c.input.size() - at);
            const Bytes piece(c.input.begin() + static_cast<std::ptrdiff_t>(at),
                              c.input.begin() + static_cast<std::ptrdiff_t>(at + n));
            const CraftedBlock coded = codedBlock(piece);
            crafted.blocks.push_back(coded.payload.size() < n ? coded : storedBlock(piece));
        }
        const Bytes frame = frameOf(c.input);
        EXPECT_TRUE(frame == crafted.bytes()) << c.name;
        const Decoded back = decodeBuffer(frame, c.input.size());
        EXPECT_EQ(back.result, VEMO_OK) << c.name;
        EXPECT_TRUE(back.data == c.input) << c.name;
    }
}

// The same frame from the buffer, callback and FILE forms, and back from
// each decoding form; a frame decodes on a context set to plain too.
TEST(FrameForms, AllWriteTheSameFrameAndReadItBack) {
    const Bytes inputs[] = {
        {}, test::bytesOf("ab"), words(70'000), randomBytes(50'000, 256, 3), words(kBlock + 5)};
    for (const Bytes& input : inputs) {
        const Bytes frame = frameOf(input);
        const Decoded streamed = streamCall(vemo_compress_stream, frames(), input);
        EXPECT_EQ(streamed.result, VEMO_OK);
        EXPECT_TRUE(streamed.data == frame) << input.size();

        Bytes copy = input;
        std::FILE* in = test::memoryStream(copy);
        std::FILE* out = test::scratchFile();
        ASSERT_TRUE(in != nullptr && out != nullptr);
        EXPECT_EQ(vemo_compress_file(frames(), in, out, nullptr), VEMO_OK);
        std::rewind(out);
        EXPECT_TRUE(test::readStream(out) == frame) << input.size();
        std::fclose(in);
        std::fclose(out);

        for (const StreamCall call : {vemo_decompress_stream, vemo_decompress_concatenated}) {
            for (vemo_context* context : {plain(), frames()}) {
                const Decoded back = streamCall(call, context, frame);
                EXPECT_EQ(back.result, VEMO_OK) << input.size();
                EXPECT_TRUE(back.data == input) << input.size();
            }
        }
    }
}

TEST(FrameForms, FormatIsASettingThatLasts) {
    const Owned context(vemo_create_context());
    EXPECT_EQ(vemo_get_format(context.get()), VEMO_FORMAT_RAW);
    const Bytes input = words(1000);
    ASSERT_EQ(vemo_set_format(context.get(), VEMO_FORMAT_FRAME), 0);
    for (int call = 0; call < 2; ++call) {
        EXPECT_TRUE(compressWith(context.get(), input) == frameOf(input));
    }
    ASSERT_EQ(vemo_set_format(context.get(), VEMO_FORMAT_RAW), 0);
    EXPECT_TRUE(compressWith(context.get(), input) == plainOf(input));
}

// What a frame adds: at most 24 bytes to the plain stream of one block,
// whatever its size (the numbers are longest from 512 KiB of coded bytes
// on); for data that does not shrink, the block is stored and the frame
// adds a few bytes to the input, where the plain stream grows by percents.
TEST(FrameSize, OneBlockAddsAtMost24BytesAndIncompressibleDataGrowsBarely) {
    for (const std::size_t size : {std::size_t{100}, std::size_t{1000}, std::size_t{200'000},
                                   std::size_t{3'000'000}, kBlock}) {
        const Bytes input = words(size, 9);
        const Bytes frame = frameOf(input);
        const Bytes stream = plainOf(input);
        ASSERT_LT(stream.size(), input.size()) << size;
        EXPECT_LE(frame.size(), stream.size() + 24) << size;
    }
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{1'000'000}, kBlock + 1}) {
        const Bytes input = randomBytes(size, 256, 11);
        const std::size_t blocks = (size + kBlock - 1) / kBlock;
        const Bytes frame = frameOf(input);
        EXPECT_LE(frame.size(), size + 24 * blocks) << size;
        EXPECT_LE(frame.size(), vemo_frame_bound(size)) << size;
    }
    EXPECT_EQ(vemo_frame_bound(0), 20u);
    EXPECT_EQ(vemo_frame_bound(UINT64_MAX), UINT64_MAX);
}

// A change of any byte of a frame is damage and delivers nothing of the
// block it lies in (a change in the end, after the block was checked,
// delivers the block); a byte cut off or put in anywhere too.
TEST(FrameDamage, EveryChangedCutOrInsertedByteOfASmallFrameIsReported) {
    const Bytes inputs[] = {words(3000, 7), randomBytes(200, 256, 8)};
    for (const Bytes& input : inputs) {
        const Bytes frame = frameOf(input);
        const std::size_t end = unitStarts(frame).back();
        for (std::size_t at = 0; at < frame.size(); ++at) {
            for (const int flip : {0x01, 0x80, 0xFF}) {
                Bytes changed = frame;
                changed[at] = static_cast<std::uint8_t>(changed[at] ^ flip);
                const Decoded back = decodeBuffer(changed, input.size() + 64);
                ASSERT_EQ(back.result, VEMO_DAMAGED) << "byte " << at << " ^ " << flip;
                ASSERT_TRUE(at < end ? back.data.empty() : back.data == input) << "byte " << at;
            }
            Bytes inserted = frame;
            inserted.insert(inserted.begin() + static_cast<std::ptrdiff_t>(at), frame[at]);
            EXPECT_EQ(decodeBuffer(inserted, input.size() + 64).result, VEMO_DAMAGED) << at;
            const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(at));
            const Decoded back = decodeBuffer(cut, input.size() + 64);
            ASSERT_EQ(back.result, VEMO_DAMAGED) << "cut at " << at;
            ASSERT_TRUE(at < end ? back.data.empty() : back.data == input) << "cut at " << at;
            Bytes removed = frame;
            removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(at));
            EXPECT_EQ(decodeBuffer(removed, input.size() + 64).result, VEMO_DAMAGED) << at;
        }
    }
}

// In a frame of three blocks, damage in a block delivers the blocks before
// it, whole, and nothing of it: a sample of positions in each block, its
// head, and the end. Through the callbacks as well as the buffer call.
TEST(FrameDamage, ALargeFrameDeliversTheIntactBlocksBeforeTheDamage) {
    const Bytes input = words(2 * kBlock + 100'000, 3);
    const Bytes frame = frameOf(input);
    const std::vector<std::size_t> starts = unitStarts(frame);
    ASSERT_EQ(starts.size(), 4u);
    struct Probe {
        std::size_t position;
        std::size_t delivered;  // bytes of input expected out
    };
    std::vector<Probe> probes;
    for (std::size_t block = 0; block < 3; ++block) {
        const std::size_t length = starts[block + 1] - starts[block];
        for (const std::size_t offset :
             {std::size_t{0}, std::size_t{3}, std::size_t{6}, std::size_t{9}, length / 3,
              length / 2, length - 5, length - 1}) {
            probes.push_back({starts[block] + offset, block * kBlock});
        }
    }
    for (std::size_t p = starts[3]; p < frame.size(); p += 3) {
        probes.push_back({p, input.size()});  // the index: all blocks were intact
    }
    for (const Probe& probe : probes) {
        Bytes changed = frame;
        changed[probe.position] ^= 0x10;
        const Decoded back = decodeBuffer(changed, input.size());
        EXPECT_EQ(back.result, VEMO_DAMAGED) << probe.position;
        EXPECT_EQ(back.data.size(), probe.delivered) << probe.position;
        EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), input.begin()));
    }
    Bytes changed = frame;
    changed[starts[1] + 1000] ^= 0x04;
    const Decoded streamed = streamCall(vemo_decompress_stream, plain(), changed);
    EXPECT_EQ(streamed.result, VEMO_DAMAGED);
    EXPECT_EQ(streamed.data.size(), kBlock);
    const Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(starts[2] - 1));
    EXPECT_EQ(streamCall(vemo_decompress_stream, plain(), cut).data.size(), kBlock);
}

// Frames whose fields lie to the reader, each built by hand: every one is
// damage, found without decoding more than the blocks there are.
TEST(FrameDamage, CraftedHeadersAndIndexesAreDamage) {
    const Bytes small = words(2000, 4);
    const Bytes other = words(1500, 6);
    const auto twoBlocks = [&] {
        Crafted frame;
        frame.blocks = {codedBlock(small), storedBlock(other)};
        return frame;
    };
    ASSERT_EQ(decodeBuffer(twoBlocks().bytes(), 4000).result, VEMO_OK);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, const Crafted& frame) {
        cases.push_back({name, frame.bytes()});
    };
    Crafted c = twoBlocks();
    c.version = 2;
    add("version 2", c);
    c = twoBlocks();
    c.flags = 1;
    add("a flag set", c);
    c = twoBlocks();
    c.countDelta = 1;
    add("count one more", c);
    c = twoBlocks();
    c.countDelta = -1;
    add("count one less", c);
    c = twoBlocks();
    c.lengthDelta = 1;
    add("index length one more", c);
    c = twoBlocks();
    c.contentCheckWrong = true;
    add("content check", c);
    c = twoBlocks();
    c.endLengthDelta = 1;
    add("end length", c);
    c.blocks = {storedBlock(small)};
    c.endLengthDelta = 0;
    c.blocks[0].kind = 1;
    add("stored bytes called coded", c);
    c.blocks = {codedBlock(small)};
    c.blocks[0].kind = 2;
    add("coded bytes called stored", c);
    c.blocks = {codedBlock(small), codedBlock(small)};
    c.blocks[1].payload = concat({&c.blocks[1].payload, &c.blocks[1].payload});
    c.blocks[1].content = concat({&small, &small});
    add("two plain streams in one block", c);
    const Bytes incompressible = randomBytes(100, 256, 5);
    c.blocks = {codedBlock(incompressible)};
    add("a coded block that does not shrink", c);
    c.blocks = {storedBlock({})};
    add("an empty stored block", c);
    c.blocks = {codedBlock({})};
    add("an empty coded block", c);
    Bytes sixteen(kBlock + 1, 'x');
    c.blocks = {storedBlock(sixteen)};
    add("a stored block past 16 MiB", c);
    for (const Case& k : cases) {
        const Decoded back = decodeBuffer(k.bytes, 2 * kBlock + 4);
        EXPECT_EQ(back.result, VEMO_DAMAGED) << k.name;
        EXPECT_TRUE(back.data.empty() || std::string(k.name).find("index") != std::string::npos ||
                    std::string(k.name).find("count") != std::string::npos ||
                    std::string(k.name).find("check") != std::string::npos ||
                    std::string(k.name).find("end") != std::string::npos ||
                    std::string(k.name).find("two plain") != std::string::npos)
            << k.name;
    }

    // Heads that announce more than the input or the format holds.
    const Bytes header = {0xB5, 0x56, 0x4D, 0x46, 1, 0};
    const std::vector<std::pair<const char*, Bytes>> heads = {
        {"a coded payload of 16 MiB", {0x81, 0x80, 0x80, 0x20}},
        {"a payload past the input", {0xFD, 0xFF, 0xFF, 0x1F, 1, 2, 3, 4, 0}},
        {"kind 3", {0x07, 1, 2, 3, 4, 0}},
        {"a five-byte number", {0x81, 0x80, 0x80, 0x80, 0x00}},
        {"a padded number", {0x86, 0x00, 1, 2, 3, 4, 'a'}},
        {"a count of 2^20 blocks", {0x80, 0x80, 0x80, 0x02}},
        {"nothing after the header", {}},
    };
    for (const auto& [name, bytes] : heads) {
        const Bytes frame = concat({&header, &bytes});
        EXPECT_EQ(decodeBuffer(frame, 1000).result, VEMO_DAMAGED) << name;
        EXPECT_EQ(streamCall(vemo_decompress_stream, plain(), frame).result, VEMO_DAMAGED) << name;
    }

    // More blocks than a frame may hold, each a stored byte: refused at the
    // first one too many, having delivered the ones before.
    Bytes many = header;
    const Bytes one = {'z'};
    const std::uint64_t hash = frame::blockHash(one.data(), 1);
    for (std::uint32_t i = 0; i <= frame::kMaxBlocks; ++i) {
        many.push_back(0x06);
        putLittle(many, hash, 4);
        many.push_back('z');
    }
    const Decoded back = decodeBuffer(many, frame::kMaxBlocks + 10);
    EXPECT_EQ(back.result, VEMO_DAMAGED);
    EXPECT_EQ(back.data.size(), frame::kMaxBlocks);
}

// Frames and plain streams back to back: the concatenated call reads any
// mix; the single-stream calls read frames back to back as one content but
// nothing else after a frame.
TEST(FrameMix, FramesAndPlainStreamsBackToBackDecodeInTurn) {
    const Bytes a = words(5000, 1);
    const Bytes b = randomBytes(3000, 256, 2);
    const Bytes c = words(kBlock + 10, 3);
    const Bytes fa = frameOf(a);
    const Bytes fb = frameOf(b);
    const Bytes fc = frameOf(c);
    const Bytes pa = plainOf(a);
    const Bytes pb = plainOf(b);
    const Bytes all = concat({&a, &b, &c, &a});
    const Bytes mixed = concat({&fa, &pb, &fc, &pa});
    Decoded back = streamCall(vemo_decompress_concatenated, plain(), mixed);
    EXPECT_EQ(back.result, VEMO_OK);
    EXPECT_TRUE(back.data == all);
    const Bytes framesOnly = concat({&fa, &fb});
    back = decodeBuffer(framesOnly, a.size() + b.size());
    EXPECT_EQ(back.result, VEMO_OK);
    EXPECT_EQ(back.data.size(), a.size() + b.size());
    for (const Bytes& bad : {concat({&fa, &pb}), concat({&pa, &fb})}) {
        EXPECT_EQ(decodeBuffer(bad, 10'000).result, VEMO_DAMAGED);
        EXPECT_EQ(streamCall(vemo_decompress_stream, plain(), bad).result, VEMO_DAMAGED);
    }
    const Bytes garbage = {0x42};
    EXPECT_EQ(streamCall(vemo_decompress_concatenated, plain(), concat({&fa, &garbage})).result,
              VEMO_DAMAGED);
}

// The buffer calls' promises hold for frames: a capacity of 0 measures, a
// small one is refused with the blocks that fitted, and a refused write
// ends the call.
TEST(FrameForms, BufferLimitsAndRefusedWrites) {
    const Bytes input = words(kBlock + 50'000, 12);
    const Bytes frame = frameOf(input);
    std::size_t size = 0;
    EXPECT_EQ(vemo_compress_buffer(frames(), input.data(), input.size(), nullptr, 0, &size),
              VEMO_OUTPUT_FULL);
    EXPECT_EQ(size, frame.size());
    Bytes part(frame.size() - 1);
    EXPECT_EQ(
        vemo_compress_buffer(frames(), input.data(), input.size(), part.data(), part.size(), &size),
        VEMO_OUTPUT_FULL);
    EXPECT_EQ(size, frame.size());
    const Decoded back = decodeBuffer(frame, input.size() - 1);
    EXPECT_EQ(back.result, VEMO_OUTPUT_FULL);
    EXPECT_EQ(back.data.size(), kBlock);
    Source source{&input};
    const auto refuse = [](void*, const void*, size_t) { return 1; };
    vemo_totals totals{};
    EXPECT_EQ(vemo_compress_stream(frames(), readSome, &source, refuse, nullptr, &totals),
              VEMO_WRITE_ERROR);
    EXPECT_LE(totals.bytes_in, kBlock);
}

// What a reader of a seekable file does: the end length from the last
// bytes, the index from the end, the frame's start from the sizes, its
// blocks decoded each on its own, in any order.
TEST(FrameBlocks, AnIndexFoundFromTheEndLeadsToEveryBlock) {
    const Bytes input = words(2 * kBlock + 9000, 13);
    const Bytes frame = frameOf(input);
    std::uint64_t endLength = 0;
    const std::uint32_t lengthSize =
        frame::getBackwardNumber(frame.data(), frame.size(), endLength);
    ASSERT_NE(lengthSize, 0u);
    std::size_t at = frame.size() - lengthSize - static_cast<std::size_t>(endLength);
    std::uint32_t endTag = 0;
    at += frame::getNumber(frame.data() + at, frame.size() - at, endTag);
    ASSERT_EQ(endTag & 3, frame::kUnitEnd);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // tag, length
    std::uint64_t blockBytes = 0;
    for (std::uint32_t i = 0; i < endTag >> 2; ++i) {
        std::uint32_t tag = 0;
        std::uint32_t length = 0;
        at += frame::getNumber(frame.data() + at, frame.size() - at, tag);
        at += frame::getNumber(frame.data() + at, frame.size() - at, length);
        entries.emplace_back(tag, length);
        blockBytes += frame::numberSize(tag) + frame::kBlockCheckSize + (tag >> 2);
    }
    ASSERT_EQ(entries.size(), 3u);
    const std::size_t endStart = frame.size() - lengthSize - static_cast<std::size_t>(endLength);
    std::size_t unit = endStart - static_cast<std::size_t>(blockBytes);
    ASSERT_EQ(unit, frame::kHeaderSize);
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    std::size_t offset = 0;
    for (const auto& [tag, length] : entries) {
        std::uint32_t headTag = 0;
        const std::uint32_t tagSize = frame::getNumber(frame.data() + unit, 8, headTag);
        ASSERT_EQ(headTag, tag);
        const frame::BlockHead head{tag & 3, tag >> 2,
                                    static_cast<std::uint32_t>(frame::getLittleEndian(
                                        frame.data() + unit + tagSize, frame::kBlockCheckSize))};
        const frame::DecodedBlock block =
            frame::decodeBlock(*codec, head, frame.data() + unit + tagSize + 4);
        ASSERT_EQ(block.result, VEMO_OK);
        ASSERT_EQ(block.size, length);
        EXPECT_TRUE(std::equal(block.bytes, block.bytes + block.size,
                               input.begin() + static_cast<std::ptrdiff_t>(offset)));
        offset += length;
        unit += tagSize + 4 + head.size;
    }
    EXPECT_EQ(offset, input.size());
    // Padded, overlong and cut numbers are refused.
    std::uint32_t value = 0;
    for (const Bytes& bad : {Bytes{0x80, 0x00}, Bytes{0x80, 0x80, 0x80, 0x80, 0x01}, Bytes{0x80}}) {
        EXPECT_EQ(frame::getNumber(bad.data(), bad.size(), value), 0u) << test::hex(bad);
    }
}

// --- The push calls on frames. ---

// Compresses `input` by push calls, handing in `inStep` bytes and taking
// out at most `outStep` at a time, with `flushAt` ends asked for at those
// offsets; VEMO_FINISH with the last window.
Bytes pushFrame(const Bytes& input, std::size_t inStep, std::size_t outStep,
                const std::vector<std::size_t>& flushAt = {}) {
    EXPECT_EQ(vemo_compress_begin(frames(), VEMO_FORMAT_FRAME), VEMO_OK);
    Bytes out;
    std::size_t given = 0;
    std::vector<std::uint8_t> window(outStep);
    for (int guard = 0; guard < 100'000'000; ++guard) {
        std::size_t next = std::min(input.size(), given + inStep);
        vemo_end end = next == input.size() ? VEMO_FINISH : VEMO_CONTINUE;
        for (const std::size_t f : flushAt) {
            if (f > given && f <= next) {
                next = f;
                end = next == input.size() ? VEMO_FINISH : VEMO_FLUSH;
                break;
            }
        }
        vemo_in_buffer in{input.data(), next, given};
        vemo_out_buffer o{window.data(), window.size(), 0};
        const vemo_result result = vemo_compress_push(frames(), &in, &o, end);
        out.insert(out.end(), window.begin(), window.begin() + static_cast<std::ptrdiff_t>(o.pos));
        given = in.pos;
        if (result != VEMO_PENDING) {
            EXPECT_EQ(result, VEMO_OK);
            return out;
        }
    }
    ADD_FAILURE() << "no end";
    return out;
}

// Decodes `frame` by push calls in windows of `inStep` and `outStep` bytes.
Decoded pushDecode(const Bytes& frame, std::size_t inStep, std::size_t outStep) {
    EXPECT_EQ(vemo_decompress_begin(plain()), VEMO_OK);
    Decoded decoded{VEMO_PENDING, {}};
    std::size_t given = 0;
    std::vector<std::uint8_t> window(outStep);
    for (;;) {
        vemo_in_buffer in{frame.data(), std::min(frame.size(), given + inStep), given};
        vemo_out_buffer o{window.data(), window.size(), 0};
        decoded.result = vemo_decompress_push(plain(), &in, &o);
        decoded.data.insert(decoded.data.end(), window.begin(),
                            window.begin() + static_cast<std::ptrdiff_t>(o.pos));
        const bool stuck = in.pos == given && o.pos == 0 && in.size == frame.size();
        given = in.pos;
        if (decoded.result != VEMO_PENDING || stuck) {
            return decoded;
        }
    }
}

TEST(FramePush, WritesTheBufferCallsFrameInAnyWindows) {
    struct Case {
        Bytes input;
        std::size_t inStep;
        std::size_t outStep;
    };
    const Case cases[] = {
        {{}, 1, 1},
        {test::bytesOf("bananas"), 1, 1},
        {words(70'000), 1, 3},
        {words(70'000), 4096, 7},
        {randomBytes(30'000, 256, 4), 999, 100'000},
        {words(kBlock + 5, 2), 1 << 20, 65'536},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(pushFrame(c.input, c.inStep, c.outStep) == frameOf(c.input))
            << c.input.size() << " in " << c.inStep << " out " << c.outStep;
    }
    // Frames need the staging memory of vemo_set_format.
    EXPECT_EQ(vemo_compress_begin(plain(), VEMO_FORMAT_FRAME), VEMO_INVALID);
}

// VEMO_FORMAT_RAW releases the staging memory a frame push codes into: the
// push under way ends there, and a push after it is refused, not run on
// the released memory.
TEST(FramePush, SettingThePlainFormatEndsAFramePushUnderWay) {
    Owned context(vemo_create_context());
    ASSERT_EQ(vemo_set_format(context.get(), VEMO_FORMAT_FRAME), 0);
    const Bytes input = words(70'000);
    Bytes room(100);
    vemo_in_buffer in{input.data(), input.size(), 0};
    vemo_out_buffer out{room.data(), room.size(), 0};
    ASSERT_EQ(vemo_compress_begin(context.get(), VEMO_FORMAT_FRAME), VEMO_OK);
    ASSERT_EQ(vemo_compress_push(context.get(), &in, &out, VEMO_FINISH), VEMO_PENDING);
    ASSERT_EQ(vemo_set_format(context.get(), VEMO_FORMAT_RAW), 0);
    out.pos = 0;
    EXPECT_EQ(vemo_compress_push(context.get(), &in, &out, VEMO_FINISH), VEMO_INVALID);
    EXPECT_EQ(out.pos, 0u);
}

// A flush ends the block under way: the frame then has the blocks a writer
// cut there would have, and what was written before decodes on its own.
TEST(FramePush, FlushEndsABlock) {
    const Bytes text = words(10'000, 8);
    const Bytes input = concat({&text, &text});
    const Bytes frame = pushFrame(input, 3000, 500, {4000, 10'000, 15'000});
    Crafted crafted;
    std::size_t from = 0;
    for (const std::size_t to :
         {std::size_t{4000}, std::size_t{10'000}, std::size_t{15'000}, input.size()}) {
        const Bytes piece(input.begin() + static_cast<std::ptrdiff_t>(from),
                          input.begin() + static_cast<std::ptrdiff_t>(to));
        const CraftedBlock coded = codedBlock(piece);
        crafted.blocks.push_back(coded.payload.size() < piece.size() ? coded : storedBlock(piece));
        from = to;
    }
    EXPECT_TRUE(frame == crafted.bytes());
    const Decoded back = decodeBuffer(frame, input.size());
    EXPECT_EQ(back.result, VEMO_OK);
    EXPECT_TRUE(back.data == input);
    // Everything before the second block's end is the first two blocks.
    const std::vector<std::size_t> starts = unitStarts(frame);
    const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(starts[2]));
    const Decoded part = pushDecode(head, 1000, 1000);
    EXPECT_EQ(part.result, VEMO_PENDING);
    EXPECT_EQ(part.data.size(), 10'000u);
}

TEST(FramePush, ReadsFramesInAnyWindowsAndStopsAtDamage) {
    const Bytes inputs[] = {{},
                            test::bytesOf("a"),
                            words(70'000, 5),
                            randomBytes(20'000, 256, 6),
                            concat({&inputs[2], &inputs[3]})};
    for (const Bytes& input : inputs) {
        const Bytes frame = frameOf(input);
        for (const auto& [inStep, outStep] : {std::pair<std::size_t, std::size_t>{1, 1},
                                              {5, 1 << 20},
                                              {1 << 20, 3},
                                              {1 << 20, 1 << 20}}) {
            const Decoded back = pushDecode(frame, inStep, outStep);
            EXPECT_EQ(back.result, VEMO_OK) << input.size() << " " << inStep << " " << outStep;
            EXPECT_TRUE(back.data == input) << input.size();
        }
        const std::size_t end = unitStarts(frame).back();
        for (std::size_t at = 0; at < frame.size(); at += 1 + frame.size() / 50) {
            Bytes changed = frame;
            changed[at] ^= 0x20;
            const Decoded back = pushDecode(changed, 777, 1 << 20);
            // A size made larger than the input leaves the push waiting for
            // bytes, which the caller, who knows its input ended, reports.
            EXPECT_TRUE(back.result == VEMO_DAMAGED || back.result == VEMO_PENDING) << at;
            EXPECT_TRUE(at < end ? back.data.empty() : back.data == input) << at;
        }
        const Bytes cut(frame.begin(), frame.end() - 1);
        EXPECT_EQ(pushDecode(cut, 1 << 20, 1 << 20).result, VEMO_PENDING);
    }
}

}  // namespace
}  // namespace vemo

#include "app/frame_listing.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/platform.h"

namespace vemo::app {
namespace {

constexpr unsigned char kMagic[4] = {0xB5, 0x56, 0x4D, 0x46};
constexpr int kVersion = 1;

// The two low bits of a tag; the others give a size (or, for the end, the
// block count).
constexpr std::uint32_t kKindEnd = 0;
constexpr std::uint32_t kKindCoded = 1;
constexpr std::uint32_t kKindStored = 2;

constexpr std::uint64_t kMaxBlockSize = std::uint64_t{1} << 24;
constexpr std::size_t kMaxBlocks = std::size_t{1} << 16;
constexpr std::uint32_t kCheckSize = 4;
constexpr std::uint32_t kContentCheckSize = 8;
// A number (unsigned LEB128 of the fewest bytes) takes at most this many.
constexpr int kMaxNumberSize = 4;

std::uint32_t numberSize(std::uint64_t value) {
    std::uint32_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Reads the frame's fields in order, counting its bytes; the first failure
// sticks and every later read fails too.
class FieldReader {
public:
    FieldReader(std::FILE* stream, bool canSeek) : input(stream), seekable(canSeek) {}

    ListResult result = ListResult::kOk;
    std::uint64_t consumed = 0;

    bool bytes(unsigned char* out, std::size_t size) {
        if (result != ListResult::kOk) {
            return false;
        }
        errno = 0;
        const std::size_t got = std::fread(out, 1, size, input);
        consumed += got;
        if (got != size) {
            fail();
        }
        return got == size;
    }

    bool byte(unsigned& value) {
        unsigned char one = 0;
        if (!bytes(&one, 1)) {
            return false;
        }
        value = one;
        return true;
    }

    // A number: refused when longer than it needs to be or than four bytes.
    bool number(std::uint32_t& value) {
        value = 0;
        for (int i = 0; i < kMaxNumberSize; ++i) {
            unsigned next = 0;
            if (!byte(next)) {
                return false;
            }
            value |= static_cast<std::uint32_t>(next & 0x7F) << (7 * i);
            if ((next & 0x80) == 0) {
                return (next != 0 || i == 0) || damaged();
            }
        }
        return damaged();
    }

    bool littleEndian(std::uint32_t& value) {
        unsigned char raw[kCheckSize];
        if (!bytes(raw, sizeof raw)) {
            return false;
        }
        value = 0;
        for (std::uint32_t i = kCheckSize; i-- > 0;) {
            value = value << 8 | raw[i];
        }
        return true;
    }

    // Passes over `size` bytes, which must all be there.
    bool skip(std::uint64_t size) {
        if (result != ListResult::kOk) {
            return false;
        }
        if (seekable && size > 0) {
            // Past the end a seek succeeds; the next read meets the end,
            // and the frame's size is checked against the file's below.
            if (!skipInput(input, size)) {
                fail();
                return false;
            }
            consumed += size;
            return true;
        }
        unsigned char buffer[1 << 16];
        while (size > 0) {
            const std::size_t part =
                size < sizeof buffer ? static_cast<std::size_t>(size) : sizeof buffer;
            if (!bytes(buffer, part)) {
                return false;
            }
            size -= part;
        }
        return true;
    }

    bool damaged() {
        if (result == ListResult::kOk) {
            result = ListResult::kDamaged;
        }
        return false;
    }

private:
    void fail() {
        if (result == ListResult::kOk) {
            result = std::ferror(input) != 0 ? ListResult::kReadError : ListResult::kDamaged;
        }
    }

    std::FILE* input;
    bool seekable;
};

// Whether `tag` names a block whose payload has a size the format allows:
// a coded one shorter than its block, a stored one as long.
bool validBlock(std::uint32_t kind, std::uint64_t size) {
    return size >= 1 && (kind == kKindCoded ? size < kMaxBlockSize : size <= kMaxBlockSize);
}

}  // namespace

ListResult listFrame(std::FILE* input, bool seekable, ListedFrame& frame) {
    frame = {};
    FieldReader read(input, seekable);
    unsigned char header[6];
    if (!read.bytes(header, sizeof header)) {
        return read.result;
    }
    for (std::size_t i = 0; i < sizeof kMagic; ++i) {
        if (header[i] != kMagic[i]) {
            return ListResult::kDamaged;
        }
    }
    if (header[4] != kVersion || header[5] != 0) {
        return ListResult::kDamaged;
    }
    std::vector<std::uint32_t> tags;
    std::uint32_t tag = 0;
    for (;;) {
        if (!read.number(tag)) {
            return read.result;
        }
        const std::uint32_t kind = tag & 3;
        const std::uint64_t size = tag >> 2;
        if (kind == kKindEnd) {
            break;
        }
        ListedBlock block;
        block.stored = kind == kKindStored;
        block.compressed = numberSize(tag) + kCheckSize + size;
        if ((kind != kKindCoded && kind != kKindStored) || !validBlock(kind, size) ||
            frame.blocks.size() == kMaxBlocks) {
            return ListResult::kDamaged;
        }
        if (!read.littleEndian(block.check) || !read.skip(size)) {
            return read.result;
        }
        frame.blocks.push_back(block);
        tags.push_back(tag);
    }
    // The end: the count, then each block's tag and length again.
    const std::uint64_t endStart = read.consumed - numberSize(tag);
    if ((tag >> 2) != frame.blocks.size()) {
        return ListResult::kDamaged;
    }
    for (std::size_t i = 0; i < frame.blocks.size(); ++i) {
        std::uint32_t entryTag = 0;
        std::uint32_t length = 0;
        if (!read.number(entryTag) || !read.number(length)) {
            return read.result;
        }
        ListedBlock& block = frame.blocks[i];
        const std::uint64_t payload = tags[i] >> 2;
        const bool agrees = entryTag == tags[i] && length >= 1 && length <= kMaxBlockSize &&
                            (block.stored ? length == payload : length > payload);
        if (!agrees) {
            return ListResult::kDamaged;
        }
        block.size = length;
        frame.size += length;
    }
    if (frame.blocks.size() >= 2 && !read.skip(kContentCheckSize)) {
        return read.result;
    }
    // The end's length, written to be read backwards: its first byte has
    // the high bit clear, every later one has it set.
    const std::uint64_t endLength = read.consumed - endStart;
    const std::uint32_t lengthSize = numberSize(endLength);
    for (std::uint32_t i = 0; i < lengthSize; ++i) {
        unsigned next = 0;
        if (!read.byte(next)) {
            return read.result;
        }
        const unsigned expected =
            static_cast<unsigned>((endLength >> (7 * (lengthSize - 1 - i))) & 0x7F) |
            (i != 0 ? 0x80u : 0u);
        if (next != expected) {
            return ListResult::kDamaged;
        }
    }
    frame.compressed = read.consumed;
    return ListResult::kOk;
}

}  // namespace vemo::app

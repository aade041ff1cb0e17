// What the frame readers share, one block at a time or through workers:
// the fields of a frame read from the codec's reader, and the check of a
// frame's end against the blocks delivered before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coding/byte_stream.h"
#include "frame/frame_codec.h"
#include "frame/frame_format.h"
#include "vemo/vemo.h"

namespace vemo::frame {

// A number of at most kMaxNumberSize bytes, in the fewest bytes: anything
// else (a cut, a longer or a padded one) is damage.
inline bool getNumber(coding::ByteReader& in, std::uint32_t& value) {
    value = 0;
    for (std::uint32_t i = 0; i < kMaxNumberSize; ++i) {
        const int byte = in.get();
        if (byte < 0) {
            return false;
        }
        value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            return byte != 0 || i == 0;
        }
    }
    return false;
}

inline bool getBytes(coding::ByteReader& in, std::uint8_t* bytes, std::size_t size) {
    return in.readBlock(bytes, size) == size;
}

inline bool startsFrame(coding::ByteReader& in) { return in.peek() == kMagic[0]; }

// Reads a frame's header: true when it is the magic, this version and no
// flags, the only header a reader takes.
inline bool readHeader(coding::ByteReader& in) {
    std::uint8_t header[kHeaderSize];
    return getBytes(in, header, kHeaderSize) && std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
           header[4] == kVersion && header[5] == 0;
}

// Reads the rest of a frame's end, whose tag `unitTag` began at `endStart`
// bytes into the input, and checks it against the blocks `index` holds:
// their count, tags and lengths, the content check and the end's length.
inline vemo_result checkEnd(coding::ByteReader& in, const FrameIndex& index, std::uint32_t unitTag,
                            std::uint64_t endStart) {
    if (unitTag >> 2 != index.count) {
        return VEMO_DAMAGED;
    }
    for (std::uint32_t i = 0; i < index.count; ++i) {
        std::uint32_t listedTag = 0;
        std::uint32_t listedLength = 0;
        if (!getNumber(in, listedTag) || !getNumber(in, listedLength) ||
            listedTag != index.tags[i] || listedLength != index.lengths[i]) {
            return VEMO_DAMAGED;
        }
    }
    if (index.count >= 2) {
        std::uint8_t check[kContentCheckSize];
        if (!getBytes(in, check, kContentCheckSize) ||
            getLittleEndian(check, kContentCheckSize) != index.content.digest()) {
            return VEMO_DAMAGED;
        }
    }
    std::uint8_t expected[kMaxNumberSize];
    std::uint8_t length[kMaxNumberSize];
    const auto size =
        static_cast<std::size_t>(putBackwardNumber(expected, in.consumed() - endStart) - expected);
    if (!getBytes(in, length, size) || std::memcmp(length, expected, size) != 0) {
        return VEMO_DAMAGED;
    }
    return VEMO_OK;
}

}  // namespace vemo::frame

#include "frame/frame_block.h"

#include <cstring>

// Header-only, every function static: libvemo gains no symbol and needs
// nothing beyond the C library. XXH3 is not used.
#define XXH_INLINE_ALL
#define XXH_NO_XXH3
#include <xxhash.h>

namespace vemo::frame {
namespace {

static_assert(sizeof(XXH64_state_t) <= sizeof(Hasher::state) &&
              alignof(XXH64_state_t) <= alignof(Hasher));

XXH64_state_t* xxhState(Hasher& hasher) { return reinterpret_cast<XXH64_state_t*>(hasher.state); }

// The check of a block's bytes against its head; `decoded` bytes at `bytes`.
DecodedBlock checked(const BlockHead& head, const std::uint8_t* bytes, std::uint32_t decoded) {
    const std::uint64_t hash = blockHash(bytes, decoded);
    if (static_cast<std::uint32_t>(hash) != head.check) {
        return {VEMO_DAMAGED, nullptr, 0, 0};
    }
    return {VEMO_OK, bytes, decoded, hash};
}

constexpr DecodedBlock kDamaged{VEMO_DAMAGED, nullptr, 0, 0};

}  // namespace

// The bytes are never null where there are any; saying so spares xxHash's
// own test for a null input, which the analyser would follow.
std::uint64_t blockHash(const std::uint8_t* bytes, std::size_t size) {
    static const std::uint8_t kNone = 0;
    return XXH64(bytes != nullptr ? bytes : &kNone, bytes != nullptr ? size : 0, 0);
}

void Hasher::reset() { XXH64_reset(xxhState(*this), 0); }

void Hasher::add(const void* bytes, std::size_t size) {
    if (bytes != nullptr && size != 0) {
        XXH64_update(xxhState(*this), bytes, size);
    }
}

std::uint64_t Hasher::digest() const {
    return XXH64_digest(reinterpret_cast<const XXH64_state_t*>(state));
}

bool validBlockTag(std::uint32_t tag) {
    const std::uint32_t size = tag >> 2;
    switch (tag & 3) {
        case kUnitCoded: return size >= 1 && size < kMaxBlockSize;
        case kUnitStored: return size >= 1 && size <= kMaxBlockSize;
        default: return false;
    }
}

EncodedBlock encodeBlock(lzp::Codec& codec, const std::uint8_t* in, std::uint32_t size,
                         std::uint8_t* out, std::size_t capacity) {
    const std::uint64_t hash = blockHash(in, size);
    if (in != codec.block) {
        std::memcpy(codec.block, in, size);
    }
    // The payload goes where the longest head leaves room for it; a coded
    // payload of 2^19 bytes or more has a tag of kMaxNumberSize bytes, so
    // only a shorter one leaves a gap before its head.
    const std::size_t room = capacity > kMaxBlockHead ? capacity - kMaxBlockHead : 0;
    const std::uint32_t keep = size - 1;  // the most a coded payload may take
    codec.writer.openMemory(room != 0 ? out + kMaxBlockHead : nullptr, room < keep ? room : keep);
    lzp::compressBlock(codec, size, keep);
    codec.writer.flush();
    const std::uint64_t coded = codec.writer.written();
    std::uint32_t kind = kUnitCoded;
    std::uint32_t payload = static_cast<std::uint32_t>(coded);
    if (coded > keep) {
        kind = kUnitStored;
        payload = size;
    }
    const std::uint32_t unitTag = tag(payload, kind);
    const std::uint32_t head = numberSize(unitTag) + kBlockCheckSize;
    EncodedBlock block{kMaxBlockHead - head, head + payload, unitTag, hash, false};
    if (kind == kUnitStored) {
        // Stored right after its head, at the start of the output.
        block.offset = 0;
        block.fits = capacity >= block.size;
        if (block.fits) {
            std::memcpy(out + head, codec.block, size);
        }
    } else {
        block.fits = !codec.writer.overflow;
    }
    if (block.fits) {
        std::uint8_t* at = putNumber(out + block.offset, unitTag);
        putLittleEndian(at, static_cast<std::uint32_t>(hash), kBlockCheckSize);
    }
    return block;
}

DecodedBlock decodeBlock(lzp::Codec& codec, const BlockHead& head, const std::uint8_t* payload) {
    if (head.kind == kUnitStored) {
        return checked(head, payload, head.size);
    }
    codec.reader.openMemory(payload, head.size);
    return readBlock(codec, head);
}

DecodedBlock readBlock(lzp::Codec& codec, const BlockHead& head) {
    if (head.kind == kUnitStored) {
        if (codec.reader.readBlock(codec.block, head.size) != head.size) {
            return kDamaged;
        }
        return checked(head, codec.block, head.size);
    }
    const std::uint64_t start = codec.reader.consumed();
    const lzp::OneBlock decoded = lzp::decodeOneBlock(codec);
    // A coded block is shorter than its bytes, and its stream ends exactly
    // where the payload does.
    if (decoded.result != VEMO_OK || decoded.length <= head.size ||
        codec.reader.consumed() - start != head.size) {
        return kDamaged;
    }
    return checked(head, codec.block, decoded.length);
}

}  // namespace vemo::frame

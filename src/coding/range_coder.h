// A 32-bit range coder with carry propagation (the "carryless" byte-oriented
// coder of Subbotin's lineage, with the carry kept explicitly).
//
// Interval convention. The encoder holds [low, low + range) as two unsigned
// 32-bit numbers; a symbol (cumFreq, freq) of totFreq narrows it to
//   low += cumFreq * r,  range = freq * r,  where r = range / totFreq.
// The slice range - totFreq * r belongs to no symbol; that is the coder's
// only loss. Since cumFreq * r + freq * r <= totFreq * r <= range, neither
// product overflows.
//
// Why 2^24. After every step range >= kRangeTop = 2^24, so with totFreq at
// most 131,074 the quotient r is at least 127: every symbol with a non-zero
// count keeps a non-empty interval, and freq * r never overflows.
//
// Carries. low + cumFreq * r may overflow 32 bits. The overflow is kept in
// `carry` and added to the bytes not yet written: `cache` (the last byte
// shifted out of low) and `pendingCount` bytes of 0xFF behind it, which a
// carry turns into cache + 1 followed by zeros. A top byte of 0xFF cannot be
// written at once, since a later carry would change it, so it is held as one
// more pending byte. Between two shifts carry * 2^32 + low + range never
// grows and stays below 2^33, so at most one carry arrives per shift and a
// carry always finds cache <= 0xFE: it never travels into written bytes.
//
// The stream starts with the initial cache, 0x00, which no carry can reach,
// and ends with the flush: low + 1, big-endian, after the held bytes. Its
// length is exactly five bytes more than the number of normalisation shifts.
//
// The decoder selects symbols by code - low modulo 2^32, so the carries
// cancel and it needs no carry logic. Its range
// follows the encoder's exactly, so it reads exactly the bytes written.
#pragma once

#include <cstdint>
#include <cstring>

#include "coding/byte_stream.h"

namespace vemo::coding {

inline constexpr std::uint32_t kRangeTop = 1u << 24;

#ifdef VEMO_RANGE_TRACE
// Benchmark builds only (bench/range_floor.cpp): receives every triple the
// encoder codes, so the range coder can later be timed alone on them.
void traceTriple(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq);
#endif

struct RangeEncoder {
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint32_t pendingCount = 0;
    std::uint32_t cache = 0;
    std::uint32_t carry = 0;
    ByteWriter* out = nullptr;

    void start(ByteWriter& output) {
        low = 0;
        range = 0xFFFFFFFFu;
        pendingCount = 0;
        cache = 0;
        carry = 0;
        out = &output;
    }

    // REQUIRES: freq >= 1, cumFreq + freq <= totFreq, 1 <= totFreq <= 131,074.
    void encode(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
#ifdef VEMO_RANGE_TRACE
        traceTriple(cumFreq, freq, totFreq);
#endif
        const std::uint32_t r = range / totFreq;
        const std::uint32_t newLow = low + cumFreq * r;
        carry |= newLow < low ? 1u : 0u;
        low = newLow;
        range = freq * r;
        while (range < kRangeTop) {
            range <<= 8;
            shiftLow();
        }
    }

    void shiftLow() {
        if (carry != 0) {
            out->put(static_cast<std::uint8_t>(cache + 1));
            carry = 0;
            for (; pendingCount != 0; --pendingCount) {
                out->put(0x00);
            }
            cache = low >> 24;
        } else if (low < 0xFF000000u) {
            out->put(static_cast<std::uint8_t>(cache));
            for (; pendingCount != 0; --pendingCount) {
                out->put(0xFF);
            }
            cache = low >> 24;
        } else {
            ++pendingCount;
        }
        low <<= 8;
    }

    // Writes the last bytes: low + 1 (wrapping into the carry), then five
    // shifts, the last of which always empties the held bytes.
    void flush() {
        ++low;
        if (low == 0) {
            carry = 1;
        }
        for (int i = 0; i < 5; ++i) {
            shiftLow();
        }
    }
};

// Four bytes from `bytes`, the first in the top eight bits.
inline std::uint32_t loadBigEndian(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

// The decoder's state is the range and the offset code - low (modulo 2^32)
// alone, not code and low: only their difference selects a symbol, and it
// follows from itself (low += r * cum is offset -= r * cum; a shift of both
// by a byte b is offset = offset << 8 | b, since low's low byte is then 0).
struct RangeDecoder {
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint32_t offset = 0;  // code - low, modulo 2^32
    ByteReader* in = nullptr;

    // Reads five bytes: the first (always 0x00 from this encoder) is shifted
    // out by the other four; low starts at 0, so offset is code.
    void start(ByteReader& input) {
        in = &input;
        range = 0xFFFFFFFFu;
        offset = 0;
        for (int i = 0; i < 5; ++i) {
            offset = (offset << 8) | static_cast<std::uint32_t>(in->get());
        }
    }

    // Divides range by totFreq and returns the count the coded value lies at:
    // below totFreq for a well-formed stream, up to 0xFFFFFFFF / 127 otherwise.
    std::uint32_t target(std::uint32_t totFreq) {
        range /= totFreq;
        return offset / range;
    }

    // The first step of target() alone: range / totFreq becomes the range
    // (the quotient r) and is returned. The target is offset / r, so
    // "target >= c" is "offset >= c * r", which a caller may test without
    // the second division (c * r never exceeds the range before this step,
    // so it fits in 32 bits).
    std::uint32_t divideRange(std::uint32_t totFreq) {
        range /= totFreq;
        return range;
    }

    // REQUIRES: a preceding target() or divideRange(); freq <= the totFreq
    // passed to it.
    void consume(std::uint32_t cumFreq, std::uint32_t freq) {
        offset -= range * cumFreq;
        range *= freq;
        while (range < kRangeTop) {
            // At the end of the input get() returns -1, and the OR fills
            // code with one bits, as the format prescribes for a cut stream.
            // The offset is then all ones as well, not code - low: no
            // symbol is decoded after a byte past the end (SymbolCoder
            // refuses), so nothing reads it.
            offset = (offset << 8) | static_cast<std::uint32_t>(in->get());
            range <<= 8;
        }
    }

    // consume() with the number of bytes to shift in taken from the range's
    // leading zeros (0-7: none, 8-15: one, 16-23: two, 24 or 25: three; the
    // range is at least 127 here) and the bytes from one load, while four
    // are at hand: no branch on the number, which no predictor can guess.
    // Worth it only where counting the zeros takes one step (LZCNT); the
    // bytes read and the state left are those of consume().
    void consumeCounted(std::uint32_t cumFreq, std::uint32_t freq) {
#if defined(__GNUC__)
        if (in->end - in->next >= 4) [[likely]] {
            offset -= range * cumFreq;
            range *= freq;
            const auto shift = static_cast<std::uint32_t>(__builtin_clz(range)) & 24u;
            const std::uint64_t ahead = (std::uint64_t{offset} << 32) | loadBigEndian(in->next);
            offset = static_cast<std::uint32_t>(ahead >> (32 - shift));
            range <<= shift;
            in->next += shift >> 3;
            return;
        }
#endif
        consume(cumFreq, freq);
    }
};

}  // namespace vemo::coding

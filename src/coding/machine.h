// What differs between processors, in one place: bit scans, byte order,
// prefetches, inlining, and whether the build has the x86 forms (x86/).
// The project builds with GCC and Clang alone (the build's flags are theirs
// too), so each helper is their builtin; the byte-order helpers also have a
// plain form, chosen at compile time, for a machine of neither order.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>

#if !defined(__GNUC__)
#error "vemo builds with GCC or Clang"
#endif

// VEMO_SIMD_X86: the build has the x86 forms of x86/ (SSE2, which every
// x86-64 has, and AVX2 behind a check of the processor). Off in a portable
// build (VEMO_PORTABLE) and on any other processor, where the scalar forms
// serve.
#if !defined(VEMO_PORTABLE) && defined(__x86_64__) && defined(__SSE2__)
#define VEMO_SIMD_X86 1
#endif

// Inlines a function into its caller even where the compiler would not;
// the forms compiled for one target rely on it to share one body.
#define VEMO_ALWAYS_INLINE [[gnu::always_inline]] inline

// Inlines every call inside a function into it, so that a function compiled
// for another target takes the forms it calls along into that target.
#define VEMO_FLATTEN __attribute__((flatten))

namespace vemo::coding {

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;
inline constexpr bool kBigEndian = std::endian::native == std::endian::big;

// Number of zero bits above the highest one bit of a non-zero value.
inline std::uint32_t leadingZeros32(std::uint32_t value) {
    assert(value != 0);
    return static_cast<std::uint32_t>(__builtin_clz(value));
}

inline std::uint32_t leadingZeros64(std::uint64_t value) {
    assert(value != 0);
    return static_cast<std::uint32_t>(__builtin_clzll(value));
}

// Number of zero bits below the lowest one bit of a non-zero value.
inline std::uint32_t trailingZeros32(std::uint32_t value) {
    assert(value != 0);
    return static_cast<std::uint32_t>(__builtin_ctz(value));
}

inline std::uint32_t trailingZeros64(std::uint64_t value) {
    assert(value != 0);
    return static_cast<std::uint32_t>(__builtin_ctzll(value));
}

// The high 32 bits of the 96-bit product of a 32-bit and a 64-bit value,
// `value` * `factor` / 2^64: one multiplication where the compiler has a
// 128-bit type (every 64-bit target of GCC and Clang), two of 32 by 32 bits
// otherwise.
inline std::uint32_t multiplyHigh(std::uint32_t value, std::uint64_t factor) {
#ifdef __SIZEOF_INT128__
    __extension__ using Wide = unsigned __int128;
    return static_cast<std::uint32_t>((Wide{value} * factor) >> 64);
#else
    const std::uint64_t low = std::uint64_t{value} * static_cast<std::uint32_t>(factor);
    const std::uint64_t high = std::uint64_t{value} * (factor >> 32);
    return static_cast<std::uint32_t>((high + (low >> 32)) >> 32);
#endif
}

// Number of one bits; one instruction where the function is compiled for
// POPCNT.
inline std::uint32_t popCount32(std::uint32_t value) {
    return static_cast<std::uint32_t>(__builtin_popcount(value));
}

// The same as a 64-bit number, ready to index or move a pointer with.
inline std::uint64_t popCount64(std::uint64_t value) {
    return static_cast<std::uint64_t>(__builtin_popcountll(value));
}

inline std::uint32_t byteSwap32(std::uint32_t value) { return __builtin_bswap32(value); }

// Four bytes from `bytes` as a number, the first the least significant.
inline std::uint32_t loadLittleEndian32(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (kBigEndian) {
        value = byteSwap32(value);
    } else if constexpr (!kLittleEndian) {
        value = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    }
    return value;
}

// Four bytes from `bytes` as a number, the first the most significant.
inline std::uint32_t loadBigEndian32(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    if constexpr (kLittleEndian) {
        value = byteSwap32(value);
    } else if constexpr (!kBigEndian) {
        value = std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
    }
    return value;
}

// Four bytes of `value` to `bytes`, the most significant first.
inline void storeBigEndian32(std::uint8_t* bytes, std::uint32_t value) {
    if constexpr (kLittleEndian || kBigEndian) {
        if constexpr (kLittleEndian) {
            value = byteSwap32(value);
        }
        std::memcpy(bytes, &value, sizeof value);
    } else {
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
        }
    }
}

// Eight bytes from `bytes` as they lie in memory, for comparisons only.
inline std::uint64_t loadWord64(const std::uint8_t* bytes) {
    std::uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Number of the first differing byte, in memory order, of two unequal words
// loaded by loadWord64.
inline std::uint32_t firstDifferingByte(std::uint64_t a, std::uint64_t b) {
    if constexpr (kBigEndian) {
        return leadingZeros64(a ^ b) >> 3;
    } else if constexpr (kLittleEndian) {
        return trailingZeros64(a ^ b) >> 3;
    } else {
        std::uint8_t x[8];
        std::uint8_t y[8];
        std::memcpy(x, &a, sizeof x);
        std::memcpy(y, &b, sizeof y);
        std::uint32_t i = 0;
        while (x[i] == y[i]) {
            ++i;
        }
        return i;
    }
}

// Asks the memory system for the line holding `address`; changes nothing
// and never faults. Always inlined, as are the predictor's requests built
// on it: g++ (12) otherwise takes a call of such a wrapper for one without
// effect and drops it before inlining, and the coders lost every request.
VEMO_ALWAYS_INLINE void prefetch(const void* address) { __builtin_prefetch(address); }

}  // namespace vemo::coding

// The LZP predictor: one predicted position per looked-up position, from the
// latest earlier position of the current block with the same four-byte
// context (a 20-bit hash, confirmed against the stored context), else the
// latest with the same two-byte context. Never a search, never a second
// candidate; the encoder and decoder call it in the same sequence, so both
// hold identical tables everywhere.
#pragma once

#include <cstdint>
#include <cstring>

#include "lzp/stream_format.h"

namespace vemo::lzp {

struct Order4Entry {
    std::uint32_t position;  // 0: empty (no position below 4 is ever recorded)
    std::uint32_t context4;
};

inline constexpr std::uint32_t kOrder4Bits = 20;
inline constexpr std::uint32_t kOrder4Size = 1u << kOrder4Bits;
inline constexpr std::uint32_t kOrder2Size = 1u << 16;

inline std::uint32_t order4Hash(std::uint32_t context4) {
    return (context4 ^ (context4 >> 11)) & (kOrder4Size - 1);
}

// The four bytes before `position`, little-endian: block[position - 1] is the
// most significant byte.
inline std::uint32_t contextBefore(const std::uint8_t* block, std::uint32_t position) {
    std::uint32_t value;
    std::memcpy(&value, block + position - 4, sizeof value);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

struct MatchPredictor {
    Order4Entry order4Table[kOrder4Size];
    std::uint32_t order2Table[kOrder2Size];
    std::uint32_t lastContext4 = 0;
    std::uint32_t lastContext2 = 0;
    std::uint32_t lastHash = 0;
    std::uint32_t lengthContext = kLengthContextOrder2;

    void reset() {
        std::memset(order4Table, 0, sizeof order4Table);
        std::memset(order2Table, 0, sizeof order2Table);
    }

    // REQUIRES: position >= 4; reads only block[position - 4 .. position - 1].
    // Returns a position below `position`.
    std::uint32_t lookup(const std::uint8_t* block, std::uint32_t position) {
        return lookupContext(contextBefore(block, position));
    }

    // The same lookup, given the context4 of the position (as contextBefore
    // forms it) by a caller that already holds it in a register.
    std::uint32_t lookupContext(std::uint32_t context4) {
        skipLookup(context4);
        const Order4Entry& entry = order4Table[lastHash];
        if (entry.position != 0 && entry.context4 == context4) {
            lengthContext = kLengthContextOrder4;
            return entry.position;
        }
        lengthContext = kLengthContextOrder2;
        return order2Table[lastContext2];
    }

    // What lookupContext leaves for update(), without reading the tables:
    // for a position whose prediction its caller will not use (the decoder
    // at a literal), so that no load waits on a slot from memory.
    void skipLookup(std::uint32_t context4) {
        lastContext4 = context4;
        lastContext2 = context4 >> 16;
        lastHash = order4Hash(context4);
    }

    // lookupContext(context4) followed by update(position), for a caller
    // that has formed context4 and its order-4 hash: the same answer and
    // the same tables, with the answer's length table in `lengthTable`
    // instead of the last* fields and lengthContext, which it leaves alone.
    std::uint32_t lookupAndUpdate(std::uint32_t position, std::uint32_t context4,
                                  std::uint32_t hash, std::uint32_t& lengthTable) {
        Order4Entry& entry = order4Table[hash];
        std::uint32_t& entry2 = order2Table[context4 >> 16];
        std::uint32_t predicted;
        if (entry.position != 0 && entry.context4 == context4) {
            predicted = entry.position;
            lengthTable = kLengthContextOrder4;
        } else {
            predicted = entry2;
            lengthTable = kLengthContextOrder2;
        }
        entry = Order4Entry{position, context4};
        entry2 = position;
        return predicted;
    }

    // Asks for the order-4 slot of a context4 ahead of its lookup.
    void prefetchContext(std::uint32_t context4) const {
#if defined(__GNUC__)
        __builtin_prefetch(&order4Table[order4Hash(context4)]);
#else
        (void)context4;
#endif
    }

    // Asks the memory system for the order-4 slot of `position` ahead of
    // its lookup; changes nothing. REQUIRES: position >= 4.
    void prefetch(const std::uint8_t* block, std::uint32_t position) const {
        prefetchContext(contextBefore(block, position));
    }

    // Asks for the block bytes that a lookup of `position` would predict if
    // it were made now (both candidates), so that a lookup one position
    // ahead finds them loaded; changes nothing. REQUIRES: position >= 4.
    void prefetchPrediction(const std::uint8_t* block, std::uint32_t position) const {
#if defined(__GNUC__)
        const std::uint32_t context4 = contextBefore(block, position);
        __builtin_prefetch(block + order4Table[order4Hash(context4)].position);
        __builtin_prefetch(block + order2Table[context4 >> 16]);
#else
        (void)block;
        (void)position;
#endif
    }

    // Records `position` for the contexts of the lookup just made there.
    void update(std::uint32_t position) {
        order4Table[lastHash] = Order4Entry{position, lastContext4};
        order2Table[lastContext2] = position;
    }
};

}  // namespace vemo::lzp

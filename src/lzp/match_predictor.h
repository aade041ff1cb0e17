// The LZP predictor: one predicted position per looked-up position, from the
// latest earlier position of the current block with the same four-byte
// context (a 20-bit hash, confirmed against the context), else the latest
// with the same two-byte context. Never a search, never a second candidate;
// the encoder and decoder call it in the same sequence, so both hold
// identical tables everywhere.
//
// An order-4 slot is one 32-bit word: the position (below kBlockSize, so 24
// bits; 0 means empty, since no position below 4 is ever recorded) and, in
// the top 8 bits, the byte before it. The context recorded with a position
// is not stored: it is the four block bytes before that position, which
// stay as they were for the rest of the block. A lookup compares the byte
// first, which answers from the slot alone for nearly every context that
// merely shares the hash, and then the four bytes; these lie next to the
// predicted bytes, which a match reads anyway. So the table is 4 MiB, not
// the 8 of a slot holding the whole context, and more of it stays cached.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>

#include "coding/machine.h"
#include "lzp/stream_format.h"

namespace vemo::lzp {

inline constexpr std::uint32_t kOrder4Bits = 20;
inline constexpr std::uint32_t kOrder4Size = 1u << kOrder4Bits;
inline constexpr std::uint32_t kOrder2Size = 1u << 16;

inline std::uint32_t order4Hash(std::uint32_t context4) {
    return (context4 ^ (context4 >> 11)) & (kOrder4Size - 1);
}

// The four bytes before `position`, little-endian: block[position - 1] is the
// most significant byte.
inline std::uint32_t contextBefore(const std::uint8_t* block, std::uint32_t position) {
    return coding::loadLittleEndian32(block + position - 4);
}

// The position bits of an order-4 slot; the rest hold the byte before it.
inline constexpr std::uint32_t kSlotPosition = static_cast<std::uint32_t>(kBlockSize) - 1;
static_assert((kSlotPosition & 0xFF000000u) == 0, "a slot's top byte is free");

struct MatchPredictor {
    std::uint32_t order4Table[kOrder4Size];
    std::uint32_t order2Table[kOrder2Size];

    // Empties both tables.
    void reset() {
        std::memset(order4Table, 0, sizeof order4Table);
        std::memset(order2Table, 0, sizeof order2Table);
    }

    // Empties the slots that recording any of the positions 4 to end - 1 of
    // `block` can have set: after a block that began with reset() and whose
    // bytes below `end` are still those it was coded with, the tables are
    // as reset() leaves them, at the cost of a few stores a position instead
    // of the 4.25 MiB of both tables.
    void forget(const std::uint8_t* block, std::uint32_t end) {
        assert(end <= static_cast<std::uint32_t>(kBlockSize));
        for (std::uint32_t position = 4; position < end; ++position) {
            const std::uint32_t context4 = contextBefore(block, position);
            order4Table[order4Hash(context4)] = 0;
            order2Table[context4 >> 16] = 0;
        }
    }

    // The prediction for `position`, whose context4 (as contextBefore forms
    // it) and order4Hash(context4) the caller has formed in registers, with
    // its length table in `lengthTable`; then records the position. Reads
    // block[position - 4 .. position - 1] and, for a candidate from the
    // order-4 table, the four bytes before it. Returns a position below
    // `position`, provided that the block bytes before every position
    // recorded since the reset are those it was recorded with (the encoder
    // and decoder only ever write at and beyond the position they code).
    std::uint32_t lookupAndUpdate(const std::uint8_t* block, std::uint32_t position,
                                  std::uint32_t context4, std::uint32_t hash,
                                  std::uint32_t& lengthTable) {
        assert(context4 == contextBefore(block, position) && hash == order4Hash(context4));
        const std::uint32_t predicted = predict(block, context4, hash, lengthTable);
        assert(predicted < position);
        record(context4, hash, position);
        return predicted;
    }

    // The prediction for context4 and its hash, and its length table in
    // `lengthTable`; changes nothing. A slot's candidate counts only if the
    // byte stored with it and the four bytes before it are the context.
    std::uint32_t predict(const std::uint8_t* block, std::uint32_t context4, std::uint32_t hash,
                          std::uint32_t& lengthTable) const {
        const std::uint32_t slot = order4Table[hash];
        const std::uint32_t candidate = slot & kSlotPosition;
        if (candidate != 0 && ((slot ^ context4) & ~kSlotPosition) == 0 &&
            contextBefore(block, candidate) == context4) {
            lengthTable = kLengthContextOrder4;
            return candidate;
        }
        lengthTable = kLengthContextOrder2;
        return order2Table[context4 >> 16];
    }

    // Asks for the order-4 slot of a hash ahead of its lookup.
    VEMO_ALWAYS_INLINE void prefetchSlot(std::uint32_t hash) const {
        coding::prefetch(&order4Table[hash]);
    }

    // Asks the memory system for the order-4 slot of `position` ahead of
    // its lookup; changes nothing.
    VEMO_ALWAYS_INLINE void prefetch(const std::uint8_t* block, std::uint32_t position) const {
        assert(position >= 4);
        prefetchSlot(order4Hash(contextBefore(block, position)));
    }

    // Asks for the block bytes that a lookup of `position` would predict if
    // it were made now (both candidates), so that a lookup one position
    // ahead finds them loaded; changes nothing.
    VEMO_ALWAYS_INLINE void prefetchPrediction(const std::uint8_t* block,
                                               std::uint32_t position) const {
        assert(position >= 4);
        const std::uint32_t context4 = contextBefore(block, position);
        coding::prefetch(block + (order4Table[order4Hash(context4)] & kSlotPosition));
        coding::prefetch(block + order2Table[context4 >> 16]);
    }

    // Records `position` for its context4 and order4Hash(context4), as
    // lookupAndUpdate would, without the lookup: for a position whose
    // prediction its caller will not use (the decoder at a literal), so
    // that no load waits on a slot from memory.
    void record(std::uint32_t context4, std::uint32_t hash, std::uint32_t position) {
        assert(position >= 4 && position < static_cast<std::uint32_t>(kBlockSize));
        assert(hash == order4Hash(context4));
        order4Table[hash] = position | (context4 & ~kSlotPosition);
        order2Table[context4 >> 16] = position;
    }
};

}  // namespace vemo::lzp

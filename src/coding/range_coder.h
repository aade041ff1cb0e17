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
// Carries. low + cumFreq * r may overflow 32 bits. The overflow belongs to
// the bytes already shifted out: it adds one to the number they form, which
// raises the last byte below 0xFF and turns the 0xFF bytes after it into
// zeros. Between two shifts carry * 2^32 + low + range never grows and stays
// below 2^33, so at most one carry arrives per shift, and it never travels
// past the byte below 0xFF: never into the stream's first byte. The classic
// form holds that byte and its 0xFF followers back until it knows; here
// they are written at once and raised when the carry comes, the same bytes:
// - the encoder stores each byte shifted out straight into the writer's
//   buffer and adds the carry (0 or 1) to the byte before `next` itself;
// - only a carry into 0xFF goes further, to ByteWriter::carry, which walks
//   back over the 0xFF bytes, buffered and then held, turning them to zeros
//   and raising the byte before them;
// - the byte before the writer's buffer always holds 0xFF, so a carry at
//   the buffer's start takes that same way;
// - a drain of the buffer holds back its last byte below 0xFF and the 0xFF
//   bytes after it (one byte and a count), the only bytes a carry can still
//   change, until a carry or a later byte below 0xFF settles them.
//
// The stream starts with 0x00, which no carry can reach, and ends with the
// flush: low + 1, big-endian. Its length is exactly five bytes more than the
// number of normalisation shifts.
//
// The decoder selects symbols by code - low modulo 2^32, so the carries
// cancel and it needs no carry logic. Its range follows the encoder's
// exactly, so it reads exactly the bytes written.
#pragma once

#include <cassert>
#include <cstdint>

#include "coding/byte_stream.h"
#include "coding/machine.h"

namespace vemo::coding {

inline constexpr std::uint32_t kRangeTop = 1u << 24;
// The largest total a table reaches: a halving total of kRescaleLimit plus
// one step, with an excluded count of at most 65,410 put back unhalved.
inline constexpr std::uint32_t kMaxTotFreq = 131'074;
static_assert(kRangeTop / kMaxTotFreq >= 127, "r >= 127, as doc/format.md's bound takes it");

#ifdef VEMO_RANGE_TRACE
// Benchmark builds only (bench/range_floor.cpp): receives every triple the
// encoder codes, so the range coder can later be timed alone on them.
void traceTriple(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq);
#endif

// Carries as at the top of this file. The writes need no check per byte: the
// encoder stores low's four bytes, moves on by the number shifted out and
// makes room only once `next` passes `end`. A caller may work on a copy
// (symbol_coder.h), copied back before the writer is used.
struct RangeEncoder {
    std::uint32_t low = 0;
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint8_t* next = nullptr;  // where the next byte shifted out goes
    std::uint8_t* end = nullptr;   // the writer's limit
    ByteWriter* out = nullptr;

    // Writes the stream's first byte, 0x00, which no carry reaches.
    void start(ByteWriter& output) {
        low = 0;
        range = 0xFFFFFFFFu;
        out = &output;
        next = output.next;
        end = output.limit;
        *next++ = 0;
        makeRoomIfFull();
    }

    void encode(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
        assert(freq >= 1 && cumFreq + freq <= totFreq && totFreq <= kMaxTotFreq);
#ifdef VEMO_RANGE_TRACE
        traceTriple(cumFreq, freq, totFreq);
#endif
        narrow(cumFreq, freq, range / totFreq);
    }

    // encode() for a `reciprocal` of totFreq as the decoder's divideRangeBy
    // takes it (reciprocalOf, grouped_table.h): the same r from a
    // multiplication, whose latency is a fraction of the division's on the
    // chain from one symbol's range to the next.
    void encodeBy(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq,
                  std::uint64_t reciprocal) {
        assert(freq >= 1 && cumFreq + freq <= totFreq && totFreq <= kMaxTotFreq);
        assert(multiplyHigh(range, reciprocal) == range / totFreq);
#ifdef VEMO_RANGE_TRACE
        traceTriple(cumFreq, freq, totFreq);
#endif
        static_cast<void>(totFreq);
        narrow(cumFreq, freq, multiplyHigh(range, reciprocal));
    }

    // Narrows the interval to the symbol's, r being range / totFreq.
    void narrow(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t r) {
        const std::uint32_t offset = cumFreq * r;
        const std::uint64_t sum = std::uint64_t{low} + offset;
        low = static_cast<std::uint32_t>(sum);
        // Added and stored back whether there is a carry or not: carries
        // come at about one symbol in ten, with no pattern, so a branch on
        // one would often be guessed wrong (measured: a fifth fewer
        // mispredictions, encode 3-8% faster).
        const auto raised = static_cast<std::uint32_t>(next[-1] + (sum >> 32));
        if (raised > 0xFF) [[unlikely]] {
            out->carry(next);
        } else {
            next[-1] = static_cast<std::uint8_t>(raised);
        }
        range = freq * r;
        normalise();
    }

    // Shifts out the bytes that bring range back to kRangeTop or more: as
    // many as its leading zero bytes (none to three, since range >= 127
    // here), without a branch on their number, which no predictor guesses.
    void normalise() {
        const auto shift = leadingZeros32(range) & 24u;
        storeBigEndian32(next, low);
        next += shift >> 3;
        low <<= shift;
        range <<= shift;
        makeRoomIfFull();
    }

    // Writes the last bytes: low + 1 (a wrap is a carry), all four of them.
    // Hands `next` back to the writer, which then holds every byte.
    void flush() {
        ++low;
        if (low == 0) {
            out->carry(next);
        }
        storeBigEndian32(next, low);
        next += 4;
        out->next = next;
    }

private:
    void makeRoomIfFull() {
        if (next > end) [[unlikely]] {
            next = out->makeRoom(next);
        }
    }
};

// The decoder's state is the range and the offset code - low (modulo 2^32)
// alone, not code and low: only their difference selects a symbol, and it
// follows from itself (low += r * cum is offset -= r * cum; a shift of both
// by a byte b is offset = offset << 8 | b, since low's low byte is then 0).
//
// It reads from a copy of the reader's window, `next` and `end`, and stores
// `next` back into the reader after every byte, so that the reader is
// always where the decoder stands. A block decoder that works on a local
// copy of this state (symbol_coder.h) then keeps the position of the next
// input byte in a register: read back through the reader, which a byte
// store into the block may have changed as far as the compiler knows, it
// would wait on that store at every symbol.
struct RangeDecoder {
    std::uint32_t range = 0xFFFFFFFFu;
    std::uint32_t offset = 0;  // code - low, modulo 2^32
    const std::uint8_t* next = nullptr;
    const std::uint8_t* end = nullptr;
    ByteReader* in = nullptr;
    // Nothing more may be decoded: a byte was asked for past the end of the
    // input (the reader's pastEnd), or the caller stopped it (SymbolCoder,
    // at the end mark). One test a symbol, on the local copy.
    bool stopped = false;

    // Reads five bytes: the first (always 0x00 from this encoder) is shifted
    // out by the other four; low starts at 0, so offset is code.
    void start(ByteReader& input) {
        in = &input;
        range = 0xFFFFFFFFu;
        offset = 0;
        for (int i = 0; i < 5; ++i) {
            offset = (offset << 8) | static_cast<std::uint32_t>(in->get());
        }
        next = in->next;
        end = in->end;
        stopped = in->pastEnd;
    }

    // range / totFreq becomes the range (the quotient r) and is returned.
    // The count the coded value lies at, the target, is offset / r: below
    // totFreq for a well-formed stream, up to 0xFFFFFFFF / 127 otherwise.
    // So "target >= c" is "offset >= c * r", which a caller may test
    // without the second division (c * r never exceeds the range before
    // this step, so it fits in 32 bits).
    std::uint32_t divideRange(std::uint32_t totFreq) {
        range /= totFreq;
        return range;
    }

    // divideRange(totFreq) for a `reciprocal` of totFreq that makes the
    // high half of range * reciprocal / 2^64 the quotient for every range
    // (reciprocalOf, grouped_table.h): the same r from a multiplication.
    std::uint32_t divideRangeBy(std::uint64_t reciprocal) {
        range = multiplyHigh(range, reciprocal);
        return range;
    }

    // Follows a divideRange(), whose totFreq is at least `freq`:
    // the range is then the quotient r, and freq * r fits.
    void consume(std::uint32_t cumFreq, std::uint32_t freq) {
        assert(freq >= 1 && std::uint64_t{range} * freq <= 0xFFFFFFFFu);
        offset -= range * cumFreq;
        range *= freq;
        while (range < kRangeTop) {
            // At the end of the input get() returns -1, and the OR fills
            // code with one bits, as the format prescribes for a cut stream.
            // The offset is then all ones as well, not code - low: no
            // symbol is decoded after a byte past the end (SymbolCoder
            // refuses), so nothing reads it.
            offset = (offset << 8) | static_cast<std::uint32_t>(get());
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
        assert(freq >= 1 && std::uint64_t{range} * freq <= 0xFFFFFFFFu);
        if (end - next >= 4) [[likely]] {
            consumeCountedInWindow(cumFreq, freq);
            in->next = next;
            return;
        }
        consume(cumFreq, freq);
    }
    // consume() and consumeCounted() for a caller whose window holds every
    // byte the normalisation reads (four at least for the counted one) and
    // who stores `next` back itself: no test of the window's end and no
    // store into the reader, two steps fewer at every symbol of a walk that
    // keeps a margin of input.
    void consumeInWindow(std::uint32_t cumFreq, std::uint32_t freq) {
        assert(freq >= 1 && std::uint64_t{range} * freq <= 0xFFFFFFFFu);
        offset -= range * cumFreq;
        range *= freq;
        while (range < kRangeTop) {
            assert(next != end);
            offset = (offset << 8) | *next++;
            range <<= 8;
        }
    }
    void consumeCountedInWindow(std::uint32_t cumFreq, std::uint32_t freq) {
        assert(freq >= 1 && std::uint64_t{range} * freq <= 0xFFFFFFFFu && end - next >= 4);
        offset -= range * cumFreq;
        range *= freq;
        const auto shift = leadingZeros32(range) & 24u;
        const std::uint64_t ahead = (std::uint64_t{offset} << 32) | loadBigEndian32(next);
        offset = static_cast<std::uint32_t>(ahead >> (32 - shift));
        range <<= shift;
        next += shift >> 3;
    }

private:
    // ByteReader::get() on the copy of the window.
    int get() {
        if (next != end) [[likely]] {
            const int byte = *next++;
            in->next = next;
            return byte;
        }
        in->next = next;
        const int byte = in->get();
        next = in->next;
        end = in->end;
        stopped = stopped || in->pastEnd;
        return byte;
    }
};

}  // namespace vemo::coding

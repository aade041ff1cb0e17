// The push coders: the plain stream coded in windows the caller hands in,
// each call doing what its input and room allow and returning. The bytes
// are those of compress() and decompress(); all state is here and in the
// Codec, so a coder may be begun again at any time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzp/lzp_codec.h"
#include "vemo/vemo.h"

namespace vemo::lzp {

// Where the encoder stands.
enum class EncodeStep : std::uint8_t {
    kGather,  // input goes into codec.block until it is full or finished
    kHead,    // positions 0-3 of the block
    kWalk,    // the predicted positions
    kLength,  // the length symbols of a long match, some at a time
    kEnd,     // the end mark and the coder's flush
    kDone,    // the stream is written once the writer's queue is empty
};

struct PushEncoder {
    EncodeStep step = EncodeStep::kGather;
    bool finishing = false;      // VEMO_FINISH was given
    std::uint32_t filled = 0;    // bytes of codec.block gathered
    std::uint32_t p = 0;         // the next position to code
    std::uint32_t excluded = 0;  // the walk's exclusion
    std::uint32_t pendingRest = 0;
    std::uint32_t pendingTable = 0;
    std::uint32_t blocks = 0;  // blocks coded, and the length of the last
    std::uint32_t last = 0;
    // The block's parse is on a worker (pipelined_encoder.h): the chunk of
    // its ring being coded, its next record, and whether the coder holds
    // that chunk.
    bool parsed = false;
    bool held = false;
    std::uint32_t chunk = 0;
    std::uint32_t record = 0;
};

struct ParseRing;
struct WorkerPool;

// Where the decoder stands: before which symbol, or what it is doing
// between symbols.
enum class DecodeStep : std::uint8_t {
    kStart,        // the coder's first five bytes
    kBlockFlag,    // the flag before a block: its first literal, or the end
    kHeadLiteral,  // a literal of positions 0-3, in table 0
    kHeadFlag,     // the flag after one: another literal, or the end
    kFlag,         // the flag of a predicted position
    kLiteral,      // the literal it announced
    kLength,       // the length symbols of the match it announced
    kCopy,         // the match's bytes, as far as the room goes
    kBlockFull,    // the block holds kBlockSize bytes
    kStreamEnd,    // the end mark was decoded at p
    kEnded,        // the coder's last bytes, then the delivery of the rest
};

struct PushDecoder {
    DecodeStep step = DecodeStep::kStart;
    std::uint32_t startBytes = 0;  // of the five, read so far
    std::uint32_t p = 0;           // bytes of codec.block decoded
    std::uint32_t delivered = 0;   // of those, handed to the caller
    std::uint32_t context = 0;     // of position p, once p >= 4
    std::uint32_t hash = 0;
    std::uint32_t excluded = kNoExclusion;
    std::uint32_t length = 0;  // of the match under way, so far
    std::uint32_t lengthTable = 0;
    std::uint32_t source = 0;    // the match's next byte to copy
    std::uint32_t copyRest = 0;  // and how many are left
    std::uint32_t blocks = 0;    // blocks begun, and the length of the last
    std::uint32_t last = 0;
};

// Starts the plain stream's encoder: the writer is opened in queue mode.
void beginCompression(Codec& codec, PushEncoder& encoder);

// One push: VEMO_OK once the whole stream is handed out, VEMO_PENDING
// otherwise. `finish`: the input ends with this window. With `pool` and
// `ring`, each block's parse runs on a worker; a push may then return with
// the parse under way, which abandonParse stops.
vemo_result pushCompression(Codec& codec, PushEncoder& encoder, vemo_in_buffer& in,
                            vemo_out_buffer& out, bool finish, WorkerPool* pool = nullptr,
                            ParseRing* ring = nullptr);

// The stream calls read straight into the block being gathered rather than
// through a window that the push would copy: the room where the next input
// goes (null while the encoder takes none), and then how many bytes were
// put there. `*room` is what is left of the block.
std::uint8_t* gatherRoom(Codec& codec, const PushEncoder& encoder, std::size_t* room);
void gathered(PushEncoder& encoder, std::size_t size);

void beginDecompression(Codec& codec, PushDecoder& decoder);

// One push: VEMO_OK once the end mark and the stream's last byte are read
// and every byte delivered; VEMO_PENDING while input or room is needed;
// VEMO_DAMAGED at a first byte other than 0x00 or a match past its
// block's end.
vemo_result pushDecompression(Codec& codec, PushDecoder& decoder, vemo_in_buffer& in,
                              vemo_out_buffer& out);

// As pushDecompression for a stream that holds at most one block, of which
// nothing is delivered: the block stays in codec.block for the caller to
// check before it releases it (the frame's blocks). VEMO_OK once the stream
// is read to its last byte, codec.block holding `*length` bytes;
// VEMO_PENDING for more input; VEMO_DAMAGED as pushDecompression, and for a
// stream that goes on into a second block.
vemo_result pushDecodeHeld(Codec& codec, PushDecoder& decoder, vemo_in_buffer& in,
                           std::uint32_t* length);

}  // namespace vemo::lzp

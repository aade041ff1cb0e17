// The block encoder and decoder, and the working state they share.
#pragma once

#include <cstdint>

#include "coding/byte_stream.h"
#include "coding/symbol_coder.h"
#include "lzp/match_predictor.h"
#include "lzp/stream_format.h"
#include "vemo/vemo.h"

namespace vemo::lzp {

// Whether this processor runs the AVX2 forms of the block encoder and
// decoder (compiled for AVX2 with BMI1/2 and LZCNT, x86::Avx2Forms): only
// where the build has them and the processor and system have all of those.
bool avx2FormsRun();

struct Codec;
struct WorkerPool;
struct ParseRing;

// Set on the codec of a pool's worker: the pool whose idle workers may
// parse the rest of a block this codec codes alone (compressBlock), the
// ring the records then come through, and handParse and codeHandedOver
// (pipelined_encoder.h), reached from here so that the block coder links
// without the threads.
struct BlockHelpers {
    WorkerPool* pool = nullptr;
    ParseRing* ring = nullptr;
    bool (*handParse)(Codec& codec, std::uint32_t p, std::uint32_t length) noexcept = nullptr;
    void (*codeHandedOver)(Codec& codec, std::uint32_t excluded, std::uint64_t stopPast) = nullptr;
};

// All working state of one run, about 21 MiB, fixed whatever the input. One
// Codec serves any number of runs, one at a time; each run sets up what it
// uses. Nothing is allocated.
struct Codec {
    coding::SymbolCoder coder;
    MatchPredictor predictor;
    // The predictor's tables are empty: the last block emptied the slots it
    // had set (MatchPredictor::forget), and the next needs no reset.
    bool predictorEmpty = false;
    // Read once, when the Codec is made; compress() and decompress() take
    // the AVX2 forms when it is set, the build's own otherwise, with the
    // same bytes (tests clear it to compare the forms).
    bool avx2 = avx2FormsRun();
    coding::ByteReader reader;
    coding::ByteWriter writer;
    std::uint8_t block[kBlockSize];
    // After the block, which keeps its place in the Codec's pages.
    BlockHelpers helpers;
};

// Compresses everything `codec.reader` holds into `codec.writer`, which the
// caller has opened; flushes the writer. Returns VEMO_OK, VEMO_READ_ERROR,
// VEMO_WRITE_ERROR or VEMO_OUTPUT_FULL.
vemo_result compress(Codec& codec);

// How compressWith codes each block, `length` bytes in codec.block, as a
// block of the stream under way: the symbols encodeWholeBlock codes.
using BlockEncoder = void (*)(Codec& codec, std::uint32_t length, void* data);

// compress(), each block coded by encode(codec, length, data).
vemo_result compressWith(Codec& codec, BlockEncoder encode, void* data);

// Codes the `length` bytes in codec.block as the next block of the stream
// under way, on the calling thread.
void encodeWholeBlock(Codec& codec, std::uint32_t length);

// Restores the data of the stream in `codec.reader` into `codec.writer`.
// Every block decoded before a stop is written out, as far as its bytes rest
// on the input: to a sink in steps of 1 MiB as the block is decoded, to
// memory whole; a block that does not fit a memory destination is not
// written at all, so the writer counts exactly the bytes stored. Returns
// VEMO_DAMAGED when the input ran out before the end mark or has bytes after
// it, and as soon as a match's length passes the room left in its block;
// read and write failures take precedence over damage.
vemo_result decompress(Codec& codec);

// Decodes one stream from where the reader stands to its end mark into the
// writer; leaves the reader just after the stream's last byte (the decoder
// reads exactly the bytes the encoder wrote). Does not flush the writer.
// VEMO_DAMAGED for a first byte other than 0x00, a cut stream or a match
// past its block's end; VEMO_OUTPUT_FULL or VEMO_WRITE_ERROR as the writer
// says.
vemo_result decodeStream(Codec& codec);

// The result of a decoding run, once the writer is flushed: read and write
// failures take precedence over damage.
vemo_result decodingResult(Codec& codec, vemo_result decoded);

// Codes the `length` bytes in codec.block as a stream of their own (the
// bytes compress() writes for them alone) into codec.writer, which the
// caller has opened, and does not flush it. Once the writer has drained more
// than `stopPast` bytes the rest of the block is not coded (the stream then
// ends early and is of no use), so an encoding that cannot win stops soon.
// With codec.helpers set, an idle worker of that pool may take over the
// parse part way (pipelined_encoder.h): the same bytes, sooner.
void compressBlock(Codec& codec, std::uint32_t length, std::uint64_t stopPast);

// What decodeOneBlock gave: on VEMO_OK, codec.block holds the stream's
// `length` bytes.
struct OneBlock {
    vemo_result result;
    std::uint32_t length;
};

// Decodes into codec.block a stream in codec.reader that holds at most one
// block, without writing anything. VEMO_DAMAGED when the stream does not
// begin with 0x00, is cut short, holds a match past its block's end, goes
// on into a second block or ends with other bytes than the encoder's flush. Leaves the reader after
// the stream's last byte when it is well formed.
OneBlock decodeOneBlock(Codec& codec);

}  // namespace vemo::lzp

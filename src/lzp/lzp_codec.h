// The block encoder and decoder, and the working state they share.
#pragma once

#include <cstdint>

#include "coding/byte_stream.h"
#include "coding/symbol_coder.h"
#include "lzp/match_predictor.h"
#include "lzp/stream_format.h"

namespace vemo::lzp {

enum class Status {
    kOk,
    kDamaged,     // the compressed input is cut short, has bytes after its end
                  // or holds a match that runs past the end of its block
    kReadError,   // the input stream reported an error
    kWriteError,  // the output stream reported an error
    kOutputFull,  // a memory destination was too small
};

// Whether this processor runs the AVX2 forms of the block encoder and
// decoder (compiled for AVX2 with BMI1/2 and LZCNT, x86::Avx2Forms): only
// where the build has them and the processor and system have all of those.
bool avx2FormsRun();

// All working state of one run, about 21 MiB, fixed whatever the input. One
// Codec serves any number of runs, one at a time; each run sets up what it
// uses. Nothing is allocated.
struct Codec {
    coding::SymbolCoder coder;
    MatchPredictor predictor;
    // The predictor's tables are empty: the last block emptied the slots it
    // had set (MatchPredictor::forget), and the next needs no reset.
    bool predictorEmpty = false;
    std::int32_t position = 0;  // the length of the last block coded
    // How far the last block was coded: bytes below it are as coded, and
    // no position at or past it was recorded or coded.
    std::int32_t blockEnd = 0;
    // Read once, when the Codec is made; compress() and decompress() take
    // the AVX2 forms when it is set, the build's own otherwise, with the
    // same bytes (tests clear it to compare the forms).
    bool avx2 = avx2FormsRun();
    coding::ByteReader reader;
    coding::ByteWriter writer;
    std::uint8_t block[kBlockSize];
};

// Compresses everything `codec.reader` holds into `codec.writer`, which the
// caller has opened; flushes the writer. Returns kOk, kReadError, kWriteError
// or kOutputFull.
Status compress(Codec& codec);

// Restores the data of the stream in `codec.reader` into `codec.writer`.
// Every block decoded before a stop is written out. Returns kDamaged when
// the input ran out before the end mark or has bytes after it, and as soon
// as a match's length passes the room left in its block; read and write
// failures take precedence over damage.
Status decompress(Codec& codec);

// Restores the data of one or more streams stored back to back in
// `codec.reader`: each must begin where the one before ended. Returns
// kDamaged for an empty input and for anything after a stream that is not a
// whole stream; otherwise as decompress().
Status decompressConcatenated(Codec& codec);

}  // namespace vemo::lzp

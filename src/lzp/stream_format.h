// Constants of the compressed stream. The stream has no header, no length
// and no checksum: it is the range coder's bytes for this symbol sequence,
//   per block:  4 x (flag kFlagLiteral, literal in table 0)
//               then per coded position: flag, and a literal or a length
//   at the end: flag kFlagEnd, then the coder's flush.
// Blocks are not marked: every block but the last holds kBlockSize bytes.
#pragma once

#include <cstdint>

#include "coding/symbol_coder.h"

namespace vemo::lzp {

inline constexpr std::uint32_t kBlockSize = std::uint32_t{1} << 24;
inline constexpr std::uint32_t kMinMatch = 2;
inline constexpr std::uint32_t kLengthEscape = 255;
// No byte has this value: after a literal, no symbol is excluded.
inline constexpr std::uint32_t kNoExclusion = 256;
// Positions 0-3 of a block have no four-byte context: they are literals in
// table 0, and prediction starts at position 4.
inline constexpr std::uint32_t kFirstPredicted = 4;

using coding::kFlagContext;
using coding::kFlagEnd;
using coding::kFlagLiteral;
using coding::kFlagMatch;
using coding::kLengthContextOrder2;
using coding::kLengthContextOrder4;

}  // namespace vemo::lzp

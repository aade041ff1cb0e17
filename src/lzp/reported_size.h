// The byte count a buffer call reports through its size_t: the writer
// counts in 64 bits, and a compression that runs out of room reports what
// it would have needed, which on a 32-bit build can pass what a size_t
// holds. Such a count saturates, so that no caller is told of a small
// capacity that would suffice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace vemo::lzp {

template <class Size = std::size_t>
constexpr Size reportedSize(std::uint64_t count) {
    constexpr std::uint64_t kMost = std::numeric_limits<Size>::max();
    return static_cast<Size>(count < kMost ? count : kMost);
}

}  // namespace vemo::lzp

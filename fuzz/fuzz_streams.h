// Memory behind the C interface's callback streams, for the fuzz harnesses:
// a source that delivers its bytes in reads of varying, often short, sizes
// and a sink that collects what it is given up to a cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vemo/vemo.h"

namespace vemo::fuzz {

struct Source {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t seed;  // picks the read sizes
    std::size_t at = 0;

    static std::ptrdiff_t read(void* opaque, void* buffer, std::size_t capacity) {
        auto& s = *static_cast<Source*>(opaque);
        s.seed = s.seed * 1664525u + 1013904223u;
        // Mostly short reads (1 to 4,096 bytes), now and then all that is asked.
        const std::size_t wanted = (s.seed >> 28) == 0 ? capacity : 1 + (s.seed >> 20) % 4096;
        const std::size_t n = std::min({capacity, wanted, s.size - s.at});
        if (n != 0) {
            std::memcpy(buffer, s.data + s.at, n);
        }
        s.at += n;
        return static_cast<std::ptrdiff_t>(n);
    }
};

struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t cap;  // a write that would pass it is refused

    static int write(void* opaque, const void* bytes, std::size_t size) {
        auto& s = *static_cast<Sink*>(opaque);
        if (size > s.cap - s.bytes.size()) {
            return -1;
        }
        const auto* first = static_cast<const std::uint8_t*>(bytes);
        s.bytes.insert(s.bytes.end(), first, first + size);
        return 0;
    }
};

// A seed for the read sizes taken from the input, so a replay is exact.
inline std::uint32_t seedOf(const std::uint8_t* data, std::size_t size) {
    std::uint32_t seed = static_cast<std::uint32_t>(size);
    for (std::size_t i = 0; i < size && i < 16; ++i) {
        seed = seed * 31u + data[i];
    }
    return seed;
}

}  // namespace vemo::fuzz

// SHA-256 for the regression tables: it names an input and a compressed
// stream by their bytes, so a table row can be compared with sha256sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vemo::test {

struct Sha256 {
    Sha256();
    void add(const void* data, std::size_t size);
    // The digest as 64 lower-case hex digits; ends the hash.
    std::string hex();

private:
    void compressChunk(const std::uint8_t* block);
    std::uint32_t state[8];
    std::uint8_t chunk[64] = {};
    std::size_t pending = 0;
    std::uint64_t length = 0;
};

std::string sha256Hex(const void* data, std::size_t size);

}  // namespace vemo::test

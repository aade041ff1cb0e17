// The recording half of range_floor, built from a separate copy of the codec.
#pragma once

#include <cstdint>
#include <vector>

// Compresses `input` into `compressed` and returns every triple the range
// encoder was given, packed by packTriple; false if the compression failed.
bool traceTriples(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& compressed,
                  std::vector<std::uint64_t>& triples);

// cumFreq and totFreq are below 2^18 and freq below 2^17: one word a triple.
inline std::uint64_t packTriple(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
    return static_cast<std::uint64_t>(cumFreq) | static_cast<std::uint64_t>(freq) << 20 |
           static_cast<std::uint64_t>(totFreq) << 40;
}
inline std::uint32_t cumOf(std::uint64_t t) { return static_cast<std::uint32_t>(t & 0xFFFFF); }
inline std::uint32_t freqOf(std::uint64_t t) {
    return static_cast<std::uint32_t>((t >> 20) & 0xFFFFF);
}
inline std::uint32_t totOf(std::uint64_t t) { return static_cast<std::uint32_t>(t >> 40); }

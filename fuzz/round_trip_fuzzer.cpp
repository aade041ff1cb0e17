// Compresses any byte string twice and decompresses it: both compressions
// must give the same bytes, and the decompression must give the input back.
//
// An input whose first byte is odd is first expanded as (byte, n) pairs into
// runs of n * n + 1 bytes, so the fuzzer reaches long matches and escape
// chains (lengths past 255, 511 and 65,536) that raw inputs of a few KiB
// rarely hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_context.h"
#include "vemo/vemo.hpp"

namespace {

constexpr std::size_t kExpandedLimit = std::size_t{256} << 10;

std::vector<std::uint8_t> plainInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::vector<std::uint8_t>(data, data + size);
    }
    std::vector<std::uint8_t> runs;
    for (std::size_t i = 1; i + 1 < size && runs.size() < kExpandedLimit; i += 2) {
        const std::size_t n = std::size_t{data[i + 1]} * data[i + 1] + 1;
        runs.insert(runs.end(), n, data[i]);
    }
    return runs;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& input) {
    vemo::Context& context = vemo::fuzz::sharedContext();
    std::vector<std::uint8_t> output(input.size() / 2 + 64);
    std::size_t size = 0;
    vemo::Result result = vemo::compressBuffer(context, input.data(), input.size(), output.data(),
                                               output.size(), &size);
    if (result == vemo::Result::kOutputFull) {
        FUZZ_CHECK(size > output.size());
        output.resize(size);
        result = vemo::compressBuffer(context, input.data(), input.size(), output.data(),
                                      output.size(), &size);
    }
    FUZZ_CHECK(result == vemo::Result::kOk);
    FUZZ_CHECK(size <= output.size());
    output.resize(size);
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input = plainInput(data, size);
    const std::vector<std::uint8_t> first = compress(input);
    // The stream starts with the coder's zero byte and holds at least its
    // five start bytes.
    FUZZ_CHECK(first.size() >= 5);
    FUZZ_CHECK(first[0] == 0);
    const std::vector<std::uint8_t> second = compress(input);
    FUZZ_CHECK(first == second);

    // Room for one byte more than the input, so a longer output shows.
    std::vector<std::uint8_t> restored(input.size() + 1);
    std::size_t restoredSize = 0;
    const vemo::Result result =
        vemo::decompressBuffer(vemo::fuzz::sharedContext(), first.data(), first.size(),
                               restored.data(), restored.size(), &restoredSize);
    FUZZ_CHECK(result == vemo::Result::kOk);
    FUZZ_CHECK(restoredSize == input.size());
    FUZZ_CHECK(std::equal(input.begin(), input.end(), restored.begin()));
    return 0;
}

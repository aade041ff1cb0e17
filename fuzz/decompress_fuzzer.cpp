// Decompresses any byte string. The decoder must end without a fault and
// with one of the results a memory run can give; the memory and the FILE*
// paths of the byte streams must agree on the result and on every byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_context.h"
#include "vemo/vemo.hpp"

namespace {

// A damaged stream may announce gigabytes of matches; the cap bounds the
// work (decompressBuffer stops at the first block that does not fit).
constexpr std::size_t kOutputCap = std::size_t{64} << 20;

// Outputs up to this size are decoded a second time through FILE* streams.
constexpr std::size_t kStreamCheckLimit = std::size_t{1} << 20;

// Decodes `data` through fmemopen streams and checks that the result and
// the bytes equal those of the memory run.
void checkStreamPath(const std::uint8_t* data, std::size_t size, vemo::Result expected,
                     const std::uint8_t* expectedOutput, std::size_t expectedSize) {
    static std::vector<std::uint8_t> streamed(kStreamCheckLimit + 1);
    // fmemopen refuses a zero-sized buffer; one spare byte also makes an
    // output longer than expected visible.
    std::vector<std::uint8_t> source(data, data + size);
    source.push_back(0);
    std::FILE* input = fmemopen(source.data(), size == 0 ? 1 : size, "rb");
    FUZZ_CHECK(input != nullptr);
    if (size == 0) {
        std::fgetc(input);  // an empty source: stand at its end
    }
    std::FILE* output = fmemopen(streamed.data(), streamed.size(), "wb");
    FUZZ_CHECK(output != nullptr);
    vemo::Totals totals;
    const vemo::Result result =
        vemo::decompressStream(vemo::fuzz::sharedContext(), input, output, &totals);
    std::fclose(input);
    std::fclose(output);
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(totals.bytesOut == expectedSize);
    // A whole stream is consumed exactly to its last byte.
    if (result == vemo::Result::kOk) {
        FUZZ_CHECK(totals.bytesIn == size);
    }
    FUZZ_CHECK(std::equal(expectedOutput, expectedOutput + expectedSize, streamed.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> output(kOutputCap);
    std::size_t outputSize = 0;
    const vemo::Result result = vemo::decompressBuffer(vemo::fuzz::sharedContext(), data, size,
                                                       output.data(), output.size(), &outputSize);
    FUZZ_CHECK(result == vemo::Result::kOk || result == vemo::Result::kDamaged ||
               result == vemo::Result::kOutputFull);
    if (result == vemo::Result::kOutputFull) {
        return 0;
    }
    FUZZ_CHECK(outputSize <= output.size());
    // A stream shorter than the coder's five start bytes cannot be whole.
    if (size < 5) {
        FUZZ_CHECK(result == vemo::Result::kDamaged);
    }
    if (outputSize <= kStreamCheckLimit) {
        checkStreamPath(data, size, result, output.data(), outputSize);
    }
    return 0;
}

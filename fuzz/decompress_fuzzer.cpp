// Decompresses any byte string. The decoder must end without a fault and
// with one of the results a memory run can give; the buffer call and the
// callback stream call (fed in short reads) must agree on the result and on
// every byte; a stream that decodes, stored twice back to back, gives
// its data at least once more through vemo_decompress_concatenated; and
// the push call, fed in windows of random sizes, agrees with the buffer
// call: it ends where the stream does, and a stream it does not see end
// (cut) stays pending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_context.h"
#include "fuzz_streams.h"
#include "vemo/vemo.h"

namespace {

using vemo::fuzz::Sink;
using vemo::fuzz::Source;

// A damaged stream may announce gigabytes of matches in a few bytes; the
// cap bounds the work, since vemo_decompress_buffer stops a few bytes past
// it. Past 64 KiB, so that a block too large to empty its own predictor
// slots is reached; longer outputs run no other code below a whole block,
// and only cost time.
constexpr std::size_t kOutputCap = std::size_t{128} << 10;

// Decodes `data` through the callbacks and checks that the result and the
// bytes equal those of the buffer call.
void checkStreamPath(const std::uint8_t* data, std::size_t size, vemo_result expected,
                     const std::uint8_t* expectedOutput, std::size_t expectedSize) {
    Source source{data, size, vemo::fuzz::seedOf(data, size)};
    // One byte of room more than expected makes a longer output visible.
    Sink sink{{}, kOutputCap + 1};
    vemo_totals totals{0, 0};
    const vemo_result result = vemo_decompress_stream(vemo::fuzz::sharedContext(), Source::read,
                                                      &source, Sink::write, &sink, &totals);
    FUZZ_CHECK(result == expected);
    FUZZ_CHECK(totals.bytes_out == expectedSize);
    FUZZ_CHECK(sink.bytes.size() == expectedSize);
    FUZZ_CHECK(std::equal(expectedOutput, expectedOutput + expectedSize, sink.bytes.begin()));
    if (result != VEMO_OK) {
        return;
    }
    FUZZ_CHECK(totals.bytes_in == size);
    // Stored twice back to back, the stream decodes to its data at least
    // once: everything is decided before the end mark, and the bytes read
    // after it (a stream cut by up to three bytes still decodes) are the
    // second copy's. Whether the second copy then decodes depends on that.
    std::vector<std::uint8_t> twice(data, data + size);
    twice.insert(twice.end(), data, data + size);
    Source both{twice.data(), twice.size(), source.seed};
    Sink doubled{{}, 2 * expectedSize + 1};
    const vemo_result again = vemo_decompress_concatenated(
        vemo::fuzz::sharedContext(), Source::read, &both, Sink::write, &doubled, &totals);
    // A second copy read from the wrong place may also outgrow the sink.
    FUZZ_CHECK(again == VEMO_OK || again == VEMO_DAMAGED || again == VEMO_WRITE_ERROR);
    FUZZ_CHECK(doubled.bytes.size() >= expectedSize);
    FUZZ_CHECK(std::equal(expectedOutput, expectedOutput + expectedSize, doubled.bytes.begin()));
}

// Whether the shorter of two byte strings begins the longer.
bool onePrefixOfOther(const std::uint8_t* a, std::size_t aSize, const std::uint8_t* b,
                      std::size_t bSize) {
    return std::equal(a, a + std::min(aSize, bSize), b);
}

// The push call decodes the same symbols as the buffer call, each once its
// code is whole: its end mark is the buffer call's (which then found bytes
// after it or none), a stream it does not see end is one the buffer call
// found cut (or cut in the end mark's last bytes, which it does not need),
// and its damage is the buffer call's.
void checkPushPath(const std::uint8_t* data, std::size_t size, vemo_result expected,
                   const std::uint8_t* expectedOutput, std::size_t expectedSize) {
    const vemo::fuzz::Pushed pushed =
        vemo::fuzz::push(false, data, size, vemo::fuzz::seedOf(data, size) ^ 0x5EEDu, kOutputCap);
    if (pushed.result == VEMO_OK) {
        FUZZ_CHECK(expected == (pushed.consumed == size ? VEMO_OK : VEMO_DAMAGED));
        FUZZ_CHECK(pushed.bytes.size() == expectedSize);
    } else if (pushed.result == VEMO_PENDING) {
        FUZZ_CHECK(pushed.consumed == size);
        FUZZ_CHECK(expected == VEMO_DAMAGED || expected == VEMO_OK);
    } else {
        FUZZ_CHECK(pushed.result == VEMO_DAMAGED && expected == VEMO_DAMAGED);
        FUZZ_CHECK(pushed.bytes.size() <= expectedSize);
    }
    FUZZ_CHECK(
        onePrefixOfOther(pushed.bytes.data(), pushed.bytes.size(), expectedOutput, expectedSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> output(kOutputCap);
    std::size_t outputSize = 0;
    const vemo_result result = vemo_decompress_buffer(vemo::fuzz::sharedContext(), data, size,
                                                      output.data(), output.size(), &outputSize);
    FUZZ_CHECK(result == VEMO_OK || result == VEMO_DAMAGED || result == VEMO_OUTPUT_FULL);
    if (result == VEMO_OUTPUT_FULL) {
        return 0;
    }
    FUZZ_CHECK(outputSize <= output.size());
    // A stream shorter than the coder's five start bytes cannot be whole.
    if (size < 5) {
        FUZZ_CHECK(result == VEMO_DAMAGED);
    }
    checkStreamPath(data, size, result, output.data(), outputSize);
    checkPushPath(data, size, result, output.data(), outputSize);
    return 0;
}

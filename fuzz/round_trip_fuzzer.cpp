// Compresses any byte string twice and decompresses it: the buffer call
// (given vemo_compress_bound bytes, which must be enough; on one thread and
// with a context's threads, the parse on a worker) and the callback
// stream call (fed in short reads) and the push call (in windows of random
// sizes) must give the same bytes, the decompressions must give the input
// back, the push decompression stopping right after the stream, and the
// stream stored twice back to back must give it twice.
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
#include "fuzz_streams.h"
#include "vemo/vemo.h"

namespace {

using vemo::fuzz::Sink;
using vemo::fuzz::Source;

// Past 64 KiB, so that an expanded input reaches a match longer than
// 65,536 bytes and a block too large to empty its own predictor slots; a
// larger input only costs time (each is coded five times).
constexpr std::size_t kExpandedLimit = std::size_t{72} << 10;

std::vector<std::uint8_t> plainInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || (data[0] & 1) == 0) {
        return std::vector<std::uint8_t>(data, data + size);
    }
    std::vector<std::uint8_t> runs;
    for (std::size_t i = 1; i + 1 < size && runs.size() < kExpandedLimit; i += 2) {
        const std::size_t n = std::size_t{data[i + 1]} * data[i + 1] + 1;
        runs.insert(runs.end(), std::min(n, kExpandedLimit - runs.size()), data[i]);
    }
    return runs;
}

std::vector<std::uint8_t> compressIntoBound(const std::vector<std::uint8_t>& input,
                                            vemo_context* context) {
    const std::uint64_t bound = vemo_compress_bound(input.size());
    std::vector<std::uint8_t> output(static_cast<std::size_t>(bound));
    std::size_t size = 0;
    FUZZ_CHECK(vemo_compress_buffer(context, input.data(), input.size(), output.data(),
                                    output.size(), &size) == VEMO_OK);
    FUZZ_CHECK(size <= bound);
    output.resize(size);
    return output;
}

std::vector<std::uint8_t> compressThroughCallbacks(const std::vector<std::uint8_t>& input,
                                                   std::uint32_t seed) {
    Source source{input.data(), input.size(), seed};
    Sink sink{{}, static_cast<std::size_t>(vemo_compress_bound(input.size()))};
    vemo_totals totals{0, 0};
    FUZZ_CHECK(vemo_compress_stream(vemo::fuzz::sharedContext(), Source::read, &source, Sink::write,
                                    &sink, &totals) == VEMO_OK);
    FUZZ_CHECK(totals.bytes_in == input.size());
    FUZZ_CHECK(totals.bytes_out == sink.bytes.size());
    return sink.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> input = plainInput(data, size);
    const std::vector<std::uint8_t> first = compressIntoBound(input, vemo::fuzz::sharedContext());
    FUZZ_CHECK(compressIntoBound(input, vemo::fuzz::threadedContext()) == first);
    // The stream starts with the coder's zero byte and holds at least its
    // five start bytes.
    FUZZ_CHECK(first.size() >= 5);
    FUZZ_CHECK(first[0] == 0);
    const std::uint32_t seed = vemo::fuzz::seedOf(data, size);
    FUZZ_CHECK(compressThroughCallbacks(input, seed) == first);
    const vemo::fuzz::Pushed pushedStream =
        vemo::fuzz::push(true, input.data(), input.size(), seed, first.size());
    FUZZ_CHECK(pushedStream.result == VEMO_OK);
    FUZZ_CHECK(pushedStream.consumed == input.size());
    FUZZ_CHECK(pushedStream.bytes == first);

    // Room for one byte more than the input, so a longer output shows.
    std::vector<std::uint8_t> restored(input.size() + 1);
    std::size_t restoredSize = 0;
    FUZZ_CHECK(vemo_decompress_buffer(vemo::fuzz::sharedContext(), first.data(), first.size(),
                                      restored.data(), restored.size(), &restoredSize) == VEMO_OK);
    FUZZ_CHECK(restoredSize == input.size());
    FUZZ_CHECK(std::equal(input.begin(), input.end(), restored.begin()));

    Source source{first.data(), first.size(), seed};
    Sink sink{{}, input.size() + 1};
    FUZZ_CHECK(vemo_decompress_stream(vemo::fuzz::sharedContext(), Source::read, &source,
                                      Sink::write, &sink, nullptr) == VEMO_OK);
    FUZZ_CHECK(sink.bytes == input);

    // In windows, the push call stops right after the stream, before the
    // second copy.
    std::vector<std::uint8_t> twiceStored(first);
    twiceStored.insert(twiceStored.end(), first.begin(), first.end());
    const vemo::fuzz::Pushed pushed =
        vemo::fuzz::push(false, twiceStored.data(), twiceStored.size(), seed, input.size());
    FUZZ_CHECK(pushed.result == VEMO_OK);
    FUZZ_CHECK(pushed.consumed == first.size());
    FUZZ_CHECK(pushed.bytes == input);

    // The encoder's streams end exactly where the decoder stops, so two of
    // them back to back restore the input twice.
    std::vector<std::uint8_t> twice(first);
    twice.insert(twice.end(), first.begin(), first.end());
    Source both{twice.data(), twice.size(), seed};
    Sink doubled{{}, 2 * input.size() + 1};
    FUZZ_CHECK(vemo_decompress_concatenated(vemo::fuzz::sharedContext(), Source::read, &both,
                                            Sink::write, &doubled, nullptr) == VEMO_OK);
    FUZZ_CHECK(doubled.bytes.size() == 2 * input.size());
    FUZZ_CHECK(std::equal(input.begin(), input.end(), doubled.bytes.begin()));
    FUZZ_CHECK(std::equal(input.begin(), input.end(),
                          doubled.bytes.begin() + static_cast<std::ptrdiff_t>(input.size())));
    return 0;
}

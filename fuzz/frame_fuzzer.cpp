// Frames, both ways. An input whose first byte is even is content: its
// frame from the buffer call and from the callback call (fed in short
// reads) must be equal, within vemo_frame_bound, and decode back; then one
// byte of the frame, chosen by the input, is changed, which must be damage
// with nothing of the changed block delivered. An input whose first byte is
// odd follows a frame header as a frame's body: the buffer and callback
// decoders must agree on the result and every byte, and on damage deliver
// nothing that does not end at a block.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_streams.h"
#include "vemo/vemo.h"

namespace {

using vemo::fuzz::Sink;
using vemo::fuzz::Source;

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kOutputCap = std::size_t{128} << 10;

vemo_context* frameContext() {
    static vemo_context* const context = [] {
        vemo_context* made = vemo_create_context();
        FUZZ_CHECK(made != nullptr && vemo_set_format(made, VEMO_FORMAT_FRAME) == 0);
        return made;
    }();
    return context;
}

// Decodes `frame` both ways; they must agree. Returns the result, with the
// bytes in `out`.
vemo_result decodeBothWays(const Bytes& frame, std::uint32_t seed, Bytes& out) {
    out.assign(kOutputCap, 0);
    std::size_t size = 0;
    const vemo_result result = vemo_decompress_buffer(frameContext(), frame.data(), frame.size(),
                                                      out.data(), out.size(), &size);
    FUZZ_CHECK(result == VEMO_OK || result == VEMO_DAMAGED || result == VEMO_OUTPUT_FULL);
    out.resize(size);
    if (result == VEMO_OUTPUT_FULL) {
        return result;
    }
    Source source{frame.data(), frame.size(), seed};
    Sink sink{{}, kOutputCap + 1};
    const vemo_result streamed =
        vemo_decompress_stream(frameContext(), Source::read, &source, Sink::write, &sink, nullptr);
    FUZZ_CHECK(streamed == result);
    FUZZ_CHECK(sink.bytes == out);
    return result;
}

void roundTrip(const Bytes& content, std::uint32_t seed) {
    const std::uint64_t bound = vemo_frame_bound(content.size());
    Bytes frame(static_cast<std::size_t>(bound));
    std::size_t size = 0;
    FUZZ_CHECK(vemo_compress_buffer(frameContext(), content.data(), content.size(), frame.data(),
                                    frame.size(), &size) == VEMO_OK);
    frame.resize(size);
    // A block that does not shrink is stored: a frame of one block adds at
    // most 24 bytes to its content.
    FUZZ_CHECK(frame.size() <= content.size() + 24);
    Source source{content.data(), content.size(), seed};
    Sink sink{{}, static_cast<std::size_t>(bound)};
    FUZZ_CHECK(vemo_compress_stream(frameContext(), Source::read, &source, Sink::write, &sink,
                                    nullptr) == VEMO_OK);
    FUZZ_CHECK(sink.bytes == frame);
    Bytes out;
    FUZZ_CHECK(decodeBothWays(frame, seed, out) == VEMO_OK);
    FUZZ_CHECK(out == content);
    // One block (the contents here are far below 16 MiB): a change before
    // the end delivers nothing, one in the end delivers the whole content.
    const std::size_t at = seed % frame.size();
    frame[at] = static_cast<std::uint8_t>(frame[at] ^ (1u << (seed >> 29)));
    FUZZ_CHECK(decodeBothWays(frame, seed, out) == VEMO_DAMAGED);
    FUZZ_CHECK(out.empty() || out == content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint32_t seed = vemo::fuzz::seedOf(data, size);
    if ((data[0] & 1) == 0) {
        roundTrip(Bytes(data + 1, data + size), seed);
        return 0;
    }
    Bytes frame = {0xB5, 0x56, 0x4D, 0x46, 0x01, 0x00};
    frame.insert(frame.end(), data + 1, data + size);
    Bytes out;
    decodeBothWays(frame, seed, out);
    return 0;
}

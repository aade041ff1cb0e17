// Frames, both ways. An input whose first byte is even is content: its
// frame from the buffer call and from the callback call (fed in short
// reads) must be equal, within vemo_frame_bound, and decode back; then one
// byte of the frame, chosen by the input, is changed, which must be damage
// with nothing of the changed block delivered. An input whose first byte is
// odd follows a frame header as a frame's body: the buffer, callback and
// push decoders must agree on the result and every byte.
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
    // The push calls, in windows the seed picks: the same bytes, and the
    // same result but where the frame is cut (a push waits for more).
    FUZZ_CHECK(vemo_decompress_begin(frameContext()) == VEMO_OK);
    Bytes pushed;
    std::uint8_t room[4096];
    std::size_t given = 0;
    vemo_result last = VEMO_PENDING;
    std::uint32_t x = seed;
    while (last == VEMO_PENDING) {
        x = x * 1664525u + 1013904223u;
        const std::size_t step = 1 + (x >> 20) % 5000;
        vemo_in_buffer in{frame.data(), std::min(frame.size(), given + step), given};
        vemo_out_buffer window{room, 1 + (x >> 8) % sizeof room, 0};
        last = vemo_decompress_push(frameContext(), &in, &window);
        pushed.insert(pushed.end(), room, room + window.pos);
        FUZZ_CHECK(pushed.size() <= out.size());
        if (last == VEMO_PENDING && in.pos == given && window.pos == 0 && in.size == frame.size()) {
            break;  // waits for bytes the frame does not have
        }
        given = in.pos;
    }
    // A push ends with one frame, where the buffer call may read more.
    FUZZ_CHECK(last == result || (last == VEMO_PENDING && result == VEMO_DAMAGED) ||
               (last == VEMO_OK && result == VEMO_DAMAGED && given < frame.size()));
    FUZZ_CHECK(std::equal(pushed.begin(), pushed.end(), out.begin()));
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

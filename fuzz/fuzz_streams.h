// Memory behind the C interface's callback streams, for the fuzz harnesses:
// a source that delivers its bytes in reads of varying, often short, sizes
// and a sink that collects what it is given up to a cap; and the push
// calls driven through windows of such sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_context.h"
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

// Window sizes for the push calls: mostly short (1 to 4,096 bytes), now and
// then empty or 64 KiB.
struct Windows {
    std::uint32_t seed;

    std::size_t next() {
        seed = seed * 1664525u + 1013904223u;
        const std::uint32_t kind = seed >> 28;
        return kind == 0 ? 0 : kind == 1 ? 65536 : 1 + (seed >> 16) % 4096;
    }
};

// What a run of push calls gave.
struct Pushed {
    std::vector<std::uint8_t> bytes;
    vemo_result result = VEMO_PENDING;
    std::size_t consumed = 0;
};

// Pushes `size` bytes at `data` through vemo_compress_push (compressing)
// or vemo_decompress_push, in windows of sizes from `seed`, until a result
// other than VEMO_PENDING, until the output passes `cap`, or until eight
// calls in a row took and gave nothing (the input is used up: a cut
// stream). A compression gives VEMO_FINISH with the window that reaches
// the input's end.
inline Pushed push(bool compressing, const std::uint8_t* data, std::size_t size, std::uint32_t seed,
                   std::size_t cap) {
    vemo_context* context = sharedContext();
    Pushed pushed;
    const vemo_result begun = compressing ? vemo_compress_begin(context, VEMO_FORMAT_RAW)
                                          : vemo_decompress_begin(context);
    FUZZ_CHECK(begun == VEMO_OK);
    Windows windows{seed};
    std::vector<std::uint8_t> room(65536);
    for (int idle = 0; pushed.result == VEMO_PENDING && idle < 8 && pushed.bytes.size() <= cap;) {
        const std::size_t end = std::min(size, pushed.consumed + windows.next());
        vemo_in_buffer in{data, end, pushed.consumed};
        vemo_out_buffer out{room.data(), windows.next(), 0};
        pushed.result = compressing ? vemo_compress_push(context, &in, &out,
                                                         end == size ? VEMO_FINISH : VEMO_CONTINUE)
                                    : vemo_decompress_push(context, &in, &out);
        FUZZ_CHECK(in.pos >= pushed.consumed && in.pos <= end && out.pos <= out.size);
        idle = in.pos == pushed.consumed && out.pos == 0 ? idle + 1 : 0;
        pushed.consumed = in.pos;
        pushed.bytes.insert(pushed.bytes.end(), room.begin(),
                            room.begin() + static_cast<std::ptrdiff_t>(out.pos));
    }
    return pushed;
}

}  // namespace vemo::fuzz

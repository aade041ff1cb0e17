// range_floor: the speed limit that the format sets.
//
//   usage: range_floor INPUT [RUNS]
//
// Compresses INPUT once with a build of the codec that records every
// (cumFreq, freq, totFreq) triple handed to the range encoder, then times
// the range coder alone over those triples in memory, best of RUNS (5):
//   encode  RangeEncoder::encode per triple (one division, carries, bytes)
//   decode  the target (tests/reference_coder.h) then consume per triple
//           (two divisions)
// Each symbol's range depends on the one before, so this chain cannot be
// overlapped; the rest of the codec can only add to it. Speeds are MB/s of
// INPUT (10^6 bytes per second). The encoded bytes are checked against the
// codec's own output, and the decoder's targets against the triples.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "coding/range_coder.h"
#include "range_trace.h"
#include "reference_coder.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::vector<std::uint8_t> readAll(const char* path) {
    std::vector<std::uint8_t> data;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return data;
    }
    std::uint8_t chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) != 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    std::fclose(file);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vemo;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: range_floor INPUT [RUNS]\n");
        return 2;
    }
    const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
    const std::vector<std::uint8_t> input = readAll(argv[1]);
    if (input.empty()) {
        std::fprintf(stderr, "range_floor: cannot read %s, or it is empty\n", argv[1]);
        return 2;
    }
    std::vector<std::uint8_t> compressed;
    std::vector<std::uint64_t> triples;
    if (!traceTriples(input, compressed, triples)) {
        std::fprintf(stderr, "range_floor: compression failed\n");
        return 1;
    }

    std::vector<std::uint8_t> stream(compressed.size() + 64);
    double bestEncode = 1e30;
    double bestDecode = 1e30;
    bool same = true;
    for (int run = 0; run < runs; ++run) {
        auto writer = std::make_unique<coding::ByteWriter>();
        writer->openMemory(stream.data(), stream.size());
        coding::RangeEncoder encoder;
        auto start = std::chrono::steady_clock::now();
        encoder.start(*writer);
        for (const std::uint64_t t : triples) {
            encoder.encode(cumOf(t), freqOf(t), totOf(t));
        }
        encoder.flush();
        writer->flush();
        const double encodeTime = seconds(start);
        bestEncode = encodeTime < bestEncode ? encodeTime : bestEncode;
        same = same && writer->written() == compressed.size() &&
               std::equal(compressed.begin(), compressed.end(), stream.begin());

        auto reader = std::make_unique<coding::ByteReader>();
        reader->openMemory(compressed.data(), compressed.size());
        coding::RangeDecoder decoder;
        std::uint32_t misses = 0;
        start = std::chrono::steady_clock::now();
        decoder.start(*reader);
        for (const std::uint64_t t : triples) {
            const std::uint32_t target = vemo::test::target(decoder, totOf(t));
            misses += target - cumOf(t) >= freqOf(t) ? 1u : 0u;
            decoder.consume(cumOf(t), freqOf(t));
        }
        const double decodeTime = seconds(start);
        bestDecode = decodeTime < bestDecode ? decodeTime : bestDecode;
        same = same && misses == 0 && !reader->pastEnd && reader->atEnd();
    }
    const double megabytes = static_cast<double>(input.size()) / 1e6;
    std::printf(
        "input_bytes=%zu symbols=%zu symbols_per_byte=%.4f compressed_bytes=%zu "
        "encode_floor_MBps=%.1f decode_floor_MBps=%.1f checked=%s\n",
        input.size(), triples.size(),
        static_cast<double>(triples.size()) / static_cast<double>(input.size()), compressed.size(),
        megabytes / bestEncode, megabytes / bestDecode, same ? "yes" : "NO");
    return same ? 0 : 1;
}

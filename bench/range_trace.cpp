// Built, like the codec sources beside it in this target, with
// VEMO_RANGE_TRACE and with the namespace vemo renamed (bench/CMakeLists.txt):
// the traced RangeEncoder is then a type of its own, and the untraced one
// that range_floor times is never confused with it.
#include "range_trace.h"

#include <memory>

#include "lzp/lzp_codec.h"

namespace {
std::vector<std::uint64_t>* sink = nullptr;
}  // namespace

namespace vemo::coding {
void traceTriple(std::uint32_t cumFreq, std::uint32_t freq, std::uint32_t totFreq) {
    sink->push_back(packTriple(cumFreq, freq, totFreq));
}
}  // namespace vemo::coding

bool traceTriples(const std::vector<std::uint8_t>& input, std::vector<std::uint8_t>& compressed,
                  std::vector<std::uint64_t>& triples) {
    // Default-initialised on the heap: 21 MiB is too much for a temporary.
    const std::unique_ptr<vemo::lzp::Codec> codec(new vemo::lzp::Codec);
    compressed.assign(input.size() + input.size() / 2 + 64, 0);
    triples.clear();
    triples.reserve(input.size() + input.size() / 4);
    sink = &triples;
    codec->reader.openMemory(input.data(), input.size());
    codec->writer.openMemory(compressed.data(), compressed.size());
    const bool ok = vemo::lzp::compress(*codec) == VEMO_OK;
    compressed.resize(codec->writer.written());
    sink = nullptr;
    return ok;
}

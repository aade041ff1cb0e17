// The cost of one buffer call by size, through the public API: a call on a
// few bytes shows the fixed cost of setting up a context's state, a call on
// a MiB the cost per byte. One context serves every call of a benchmark, as
// it would in a program that compresses many small records.
//
//     taskset -c N build/ci/bench/small_calls [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vemo/vemo.h"

namespace {

// Text-like data: words of a small vocabulary picked by a fixed generator,
// so that every build and every run codes the same bytes, with matches and
// literals in proportions close to those of prose.
std::vector<std::uint8_t> sampleText(std::size_t size) {
    static const char* const kWords[] = {
        "the ",   "of ",      "and ",   "a ",     "to ",     "in ",       "is ",
        "that ",  "for ",     "it ",    "with ",  "as ",     "was ",      "on ",
        "block ", "context ", "range ", "coder ", "match ",  "literal ",  "table ",
        "count ", "length ",  "byte ",  "flag ",  "stream ", "position ", "\n"};
    constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];
    std::vector<std::uint8_t> data;
    data.reserve(size);
    std::uint32_t state = 12345;
    while (data.size() < size) {
        state = state * 1664525u + 1013904223u;
        for (const char* c = kWords[(state >> 16) % kWordCount]; *c != 0 && data.size() < size;
             ++c) {
            data.push_back(static_cast<std::uint8_t>(*c));
        }
    }
    return data;
}

struct ContextDeleter {
    void operator()(vemo_context* context) const { vemo_destroy_context(context); }
};

std::vector<std::uint8_t> compressed(vemo_context* context, const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(vemo_compress_bound(in.size()));
    std::size_t size = 0;
    vemo_compress_buffer(context, in.data(), in.size(), out.data(), out.size(), &size);
    out.resize(size);
    return out;
}

void compressCall(benchmark::State& state) {
    const std::vector<std::uint8_t> input = sampleText(static_cast<std::size_t>(state.range(0)));
    const std::unique_ptr<vemo_context, ContextDeleter> context(vemo_create_context());
    std::vector<std::uint8_t> output(vemo_compress_bound(input.size()));
    std::size_t size = 0;
    for (auto _ : state) {
        const vemo_result result = vemo_compress_buffer(context.get(), input.data(), input.size(),
                                                        output.data(), output.size(), &size);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(input.size());
}

void decompressCall(benchmark::State& state) {
    const std::vector<std::uint8_t> input = sampleText(static_cast<std::size_t>(state.range(0)));
    const std::unique_ptr<vemo_context, ContextDeleter> context(vemo_create_context());
    const std::vector<std::uint8_t> packed = compressed(context.get(), input);
    std::vector<std::uint8_t> output(input.size());
    std::size_t size = 0;
    for (auto _ : state) {
        const vemo_result result = vemo_decompress_buffer(
            context.get(), packed.data(), packed.size(), output.data(), output.size(), &size);
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    if (size != input.size() || output != input) {
        state.SkipWithError("the round trip lost data");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(compressCall)->Arg(100)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(decompressCall)->Arg(100)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();

// symbol_chain: the decoder's chain for one literal symbol, timed alone.
//
//   usage: symbol_chain INPUT [RUNS]
//
// Each literal the decoder finds waits on the one before: the range is
// divided by the table's total, the symbol is searched for in the table,
// and consuming its interval gives the range that the next division needs.
// This tool times that chain and nothing else, through the codec's own
// divideRange, find and consume, in every form this processor runs.
//
// The tables are fixed: literal tables adapted over INPUT as order-1
// contexts (the table of each byte is the one of the byte before it, as the
// codec's literals are), then frozen. INPUT is coded once in them and the
// timed loop decodes it, best of RUNS (5), checking every byte. Without
// adaptation, what is left is the chain the adaptation overlaps with.
//
// Cycles are the core's own: the clock is measured first on a chain of
// dependent additions, one cycle each, since the hardware counters are not
// always at hand (virtual machines).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "coding/byte_stream.h"
#include "coding/decoding_tables.h"
#include "coding/forms.h"
#include "coding/grouped_table.h"
#include "coding/range_coder.h"

namespace {

using namespace vemo::coding;

// Processor time, not wall time: on a shared machine the process is often
// preempted, and the time it waits says nothing of the chain. Both the
// chain and the clock's measurement are timed so.
double seconds(std::clock_t from) {
    return static_cast<double>(std::clock() - from) / CLOCKS_PER_SEC;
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

// Cycles per second of this core: a chain of dependent additions, one
// cycle each on every x86-64 of the last two decades, best of a few.
double coreHertz() {
    constexpr std::uint64_t kSteps = 40'000'000;
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
        std::uint64_t value = 0;
        const std::clock_t start = std::clock();
        for (std::uint64_t i = 0; i < kSteps / 8; ++i) {
#if defined(__x86_64__)
            asm volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(value));
#else
            asm volatile("" : "+r"(value));
            value += 8;
#endif
        }
        best = std::min(best, seconds(start));
    }
    return static_cast<double>(kSteps) / best;
}

struct Tables {
    GroupedTable literal[256];
};

// The literal tables as the codec adapts them, over INPUT's order-1
// contexts.
void train(Tables& tables, const std::vector<std::uint8_t>& input) {
    std::uint32_t flat[256];
    std::fill(std::begin(flat), std::end(flat), 1u);
    for (GroupedTable& table : tables.literal) {
        table.rebuild(flat);
    }
    std::uint32_t before = 0;
    for (const std::uint8_t byte : input) {
        GroupedTable& table = tables.literal[before];
        if (table.total() > 65536) {
            ScalarForms::halve(table);
        }
        ScalarForms::addFixed<128>(table, byte);
        before = byte;
    }
    for (GroupedTable& table : tables.literal) {
        table.reciprocal = reciprocalOf(table.total());
    }
}

std::vector<std::uint8_t> encodeFixed(const Tables& tables,
                                      const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> stream(input.size() + 1024);
    auto writer = std::make_unique<ByteWriter>();
    writer->openMemory(stream.data(), stream.size());
    RangeEncoder encoder;
    encoder.start(*writer);
    std::uint32_t before = 0;
    for (const std::uint8_t byte : input) {
        const GroupedTable& table = tables.literal[before];
        const Interval interval = intervalOf(table, byte);
        encoder.encode(interval.cum, interval.freq, table.total());
        before = byte;
    }
    encoder.flush();
    writer->flush();
    stream.resize(writer->written());
    return stream;
}

// The timed chain in the forms Forms, compiled for them (Forms::compiled):
// the range divided by the table's reciprocal as the decoder does, or with
// kDivide by its total, the division that the reciprocal replaces.
template <bool kDivide>
struct Chain {
    template <class Forms>
    static std::uint64_t run(const Tables& tables, const std::vector<std::uint8_t>* stream,
                             const std::vector<std::uint8_t>* input, double* time) {
        auto reader = std::make_unique<ByteReader>();
        reader->openMemory(stream->data(), stream->size());
        RangeDecoder state;
        state.start(*reader);
        const std::uint8_t* expected = input->data();
        const std::size_t size = input->size();
        std::uint64_t wrong = 0;
        std::uint32_t before = 0;
        const std::clock_t start = std::clock();
        for (std::size_t i = 0; i < size; ++i) {
            const GroupedTable& table = tables.literal[before];
            const std::uint32_t r =
                kDivide ? state.divideRange(table.total()) : state.divideRangeBy(table.reciprocal);
            const FoundSymbol found = Forms::template find<false>(table, state.offset, r);
            Forms::consume(state, found.cum, found.freq);
            wrong += found.symbol != expected[i] ? 1 : 0;
            before = found.symbol;
        }
        *time = seconds(start);
        return wrong;
    }
};

struct FormsRun {
    const char* name;
    double (*time)(const Tables&, const std::vector<std::uint8_t>&,
                   const std::vector<std::uint8_t>&, std::uint64_t&);
};

template <class Forms, bool kDivide>
double timeForms(const Tables& tables, const std::vector<std::uint8_t>& stream,
                 const std::vector<std::uint8_t>& input, std::uint64_t& wrong) {
    double time = 0;
    wrong += Forms::template compiled<Chain<kDivide>>(tables, &stream, &input, &time);
    return time;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: symbol_chain INPUT [RUNS]\n");
        return 2;
    }
    const int runs = argc == 3 ? std::atoi(argv[2]) : 5;
    const std::vector<std::uint8_t> input = readAll(argv[1]);
    if (input.empty()) {
        std::fprintf(stderr, "symbol_chain: cannot read %s, or it is empty\n", argv[1]);
        return 2;
    }
    auto tables = std::make_unique<Tables>();
    train(*tables, input);
    const std::vector<std::uint8_t> stream = encodeFixed(*tables, input);

    std::vector<FormsRun> forms = {{"scalar", timeForms<ScalarForms, false>},
                                   {"scalar-divide", timeForms<ScalarForms, true>}};
#ifdef VEMO_SIMD_X86
    forms.push_back({"sse2", timeForms<x86::Sse2Forms, false>});
    forms.push_back({"sse2-divide", timeForms<x86::Sse2Forms, true>});
    if (x86::detectCpuFeatures().avx2Forms()) {
        forms.push_back({"avx2", timeForms<x86::Avx2Forms, false>});
        forms.push_back({"avx2-divide", timeForms<x86::Avx2Forms, true>});
    }
#endif
    std::printf("input_bytes=%zu\n", input.size());
    std::uint64_t wrong = 0;
    for (const FormsRun& f : forms) {
        // The clock is measured right before each run, since a shared
        // machine's changes from run to run.
        double best = 1e30;
        double bestCycles = 1e30;
        double hertz = 0;
        for (int run = 0; run < runs; ++run) {
            hertz = coreHertz();
            const double time = f.time(*tables, stream, input, wrong);
            best = std::min(best, time);
            bestCycles = std::min(bestCycles, time * hertz);
        }
        const auto symbols = static_cast<double>(input.size());
        std::printf("forms=%s ns_per_symbol=%.2f cycles_per_symbol=%.1f core_GHz=%.2f\n", f.name,
                    best / symbols * 1e9, bestCycles / symbols, hertz / 1e9);
    }
    std::printf("checked=%s\n", wrong == 0 ? "yes" : "NO");
    return wrong == 0 ? 0 : 1;
}

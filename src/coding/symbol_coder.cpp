#include "coding/symbol_coder.h"

namespace vemo::coding {

std::uint32_t FrequencyTable::cumulative(std::uint32_t symbol) const {
    std::uint32_t sum = 0;
    for (std::uint32_t s = 0; s < symbol; ++s) {
        sum += counts[s];
    }
    return sum;
}

std::uint32_t FrequencyTable::findSymbol(std::uint32_t target, std::uint32_t& cum) const {
    std::uint32_t rounds = 0;
    if (target >= total) [[unlikely]] {
        // Equivalent to searching on through symbol 0 again and again, but
        // bounded: a cut stream can give targets of millions of rounds.
        rounds = target / total * total;
        target %= total;
    }
    std::uint32_t sum = 0;
    std::uint32_t s = 0;
    while (target >= sum + counts[s]) {
        sum += counts[s];
        ++s;
    }
    cum = rounds + sum;
    return s;
}

void FrequencyTable::halve() {
    std::uint32_t sum = 0;
    for (std::uint32_t& c : counts) {
        c -= c >> 1;
        sum += c;
    }
    total = sum;
}

void FrequencyTable::adapt(std::uint32_t symbol) {
    if (total > kRescaleLimit) {
        halve();
    }
    counts[symbol] += kCountStep;
    total += kCountStep;
}

void SymbolCoder::init() {
    for (int t = 0; t < kTableCount; ++t) {
        FrequencyTable& table = tables[t];
        if (t < static_cast<int>(kFlagContext)) {
            for (std::uint32_t& c : table.counts) {
                c = 1;
            }
            table.total = 256;
        } else {
            for (std::uint32_t& c : table.counts) {
                c = 0;
            }
            table.counts[kFlagLiteral] = table.counts[kFlagMatch] = table.counts[kFlagEnd] = 1;
            table.total = 3;
        }
    }
    history = 0;
    flagContext = kFlagContext;
    endSeen = false;
    cutShort = false;
}

void SymbolCoder::encode(std::uint32_t context, std::uint32_t symbol) {
    FrequencyTable& table = tableOf(context);
    encoder.encode(table.cumulative(symbol), table.counts[symbol], table.total);
    table.adapt(symbol);
    if (context == kFlagContext) {
        shiftHistory(symbol);
    }
}

void SymbolCoder::encodeExcluding(std::uint32_t context, std::uint32_t symbol,
                                  std::uint32_t excluded) {
    FrequencyTable& table = tables[context];
    savedCount = table.counts[excluded];
    table.counts[excluded] = 0;
    table.total -= savedCount;
    encode(context, symbol);
    table.counts[excluded] = savedCount;
    table.total += savedCount;
}

std::uint32_t SymbolCoder::decode(std::uint32_t context) {
    if (endSeen || decoder.in->pastEnd) [[unlikely]] {
        return refuse();
    }
    FrequencyTable& table = tableOf(context);
    const std::uint32_t target = decoder.target(table.total);
    std::uint32_t cum = 0;
    const std::uint32_t symbol = table.findSymbol(target, cum);
    decoder.consume(cum, table.counts[symbol]);
    table.adapt(symbol);
    if (context == kFlagContext) {
        if (symbol == kFlagEnd) {
            endSeen = true;
        } else {
            shiftHistory(symbol);
        }
    }
    return symbol;
}

std::uint32_t SymbolCoder::decodeExcluding(std::uint32_t context, std::uint32_t excluded) {
    // A refused decode leaves the table as it was: the count comes back below.
    FrequencyTable& table = tables[context];
    savedCount = table.counts[excluded];
    table.counts[excluded] = 0;
    table.total -= savedCount;
    const std::uint32_t symbol = decode(context);
    table.counts[excluded] = savedCount;
    table.total += savedCount;
    return symbol;
}

}  // namespace vemo::coding

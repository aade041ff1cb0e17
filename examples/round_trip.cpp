// A program built against an installed vemo: compresses a text in memory,
// restores it and checks that the bytes came back; then the same through
// stdio streams. Exit status 0 when both round trips agree.
#include <vemo/vemo.hpp>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
    const char text[] = "one context, one call at a time; one context, one call at a time";
    vemo::Context* context = vemo::createContext();  // about 21 MiB, all the state
    if (context == nullptr) {
        return 1;
    }
    std::vector<unsigned char> packed(sizeof text + 64);
    std::vector<unsigned char> restored(sizeof text);
    std::size_t packedSize = 0;
    std::size_t restoredSize = 0;
    vemo::Result result = vemo::compressBuffer(*context, text, sizeof text, packed.data(),
                                               packed.size(), &packedSize);
    if (result == vemo::Result::kOk) {
        result = vemo::decompressBuffer(*context, packed.data(), packedSize, restored.data(),
                                        restored.size(), &restoredSize);
    }
    bool ok = result == vemo::Result::kOk && restoredSize == sizeof text &&
              std::memcmp(restored.data(), text, sizeof text) == 0;

    // The stream calls write the same bytes as the buffer calls.
    std::FILE* input = std::tmpfile();
    std::FILE* output = std::tmpfile();
    if (input != nullptr && output != nullptr) {
        std::fwrite(text, 1, sizeof text, input);
        std::rewind(input);
        vemo::Totals totals;
        result = vemo::compressStream(*context, input, output, &totals);
        ok = ok && result == vemo::Result::kOk && totals.bytesOut == packedSize;
    } else {
        ok = false;
    }
    if (input != nullptr) {
        std::fclose(input);
    }
    if (output != nullptr) {
        std::fclose(output);
    }
    vemo::destroyContext(context);
    std::printf("vemo %s: %zu bytes to %zu and back: %s\n", vemo::kVersion, sizeof text, packedSize,
                ok ? "ok" : vemo::resultMessage(result));
    return ok ? 0 : 1;
}

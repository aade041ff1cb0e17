// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo/vemo.hpp"

namespace vemo::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// An input of a table of cases, made by the first test that reads it and
// then kept (copies of the case share it). gtest builds every table when a
// test program starts, and CTest starts the program once for each test, so
// inputs built with the table would be built in every process: megabytes
// of them, several times over, in each of hundreds of runs (seconds each
// under the emulators and the sanitizers).
class LazyBytes {
public:
    // Implicit, so that a table writes a small input as it is, a large one
    // as `[] { return ...; }`, and a test reads it as the Bytes it holds.
    LazyBytes() : LazyBytes(Bytes{}) {}
    LazyBytes(Bytes bytes) : state(std::make_shared<State>()) { state->bytes = std::move(bytes); }
    LazyBytes(std::initializer_list<std::uint8_t> bytes) : LazyBytes(Bytes(bytes)) {}
    template <class Make>
    requires std::is_invocable_r_v<Bytes, Make&> LazyBytes(Make make)
        : state(std::make_shared<State>()) {
        state->make = std::move(make);
    }

    const Bytes& operator*() const {
        if (!state->bytes) {
            state->bytes = state->make();
        }
        return *state->bytes;
    }
    const Bytes* operator->() const { return &**this; }
    operator const Bytes&() const { return **this; }

private:
    struct State {
        std::function<Bytes()> make;
        std::optional<Bytes> bytes;
    };
    std::shared_ptr<State> state;
};

using vemo::ContextPtr;

// One context for the whole test binary: it is 21 MiB.
inline Context& sharedContext() {
    static ContextPtr context(createContext());
    return *context;
}

inline Bytes compressBytes(const Bytes& input) {
    Bytes output(input.size() + input.size() / 2 + 64);
    std::size_t size = 0;
    Result result = compressBuffer(sharedContext(), input.data(), input.size(), output.data(),
                                   output.size(), &size);
    if (result == Result::kOutputFull) {
        output.resize(size);
        result = compressBuffer(sharedContext(), input.data(), input.size(), output.data(),
                                output.size(), &size);
    }
    output.resize(result == Result::kOk ? size : 0);
    return output;
}

// The frames of `input`, from a context of their own set to frames.
inline Bytes frameBytes(const Bytes& input) {
    static ContextPtr context = [] {
        ContextPtr made(createContext());
        setFormat(*made, Format::kFrame);
        return made;
    }();
    Bytes output(frameBound(input.size()));
    std::size_t size = 0;
    const Result result =
        compressBuffer(*context, input.data(), input.size(), output.data(), output.size(), &size);
    output.resize(result == Result::kOk ? size : 0);
    return output;
}

// Decompresses into a buffer of `capacity` bytes.
inline Result decompressBytes(const Bytes& input, Bytes& output, std::size_t capacity) {
    output.assign(capacity, 0);
    std::size_t size = 0;
    const Result result = decompressBuffer(sharedContext(), input.data(), input.size(),
                                           output.data(), output.size(), &size);
    output.resize(size < capacity ? size : capacity);
    return result;
}

// A temporary file holding `bytes`, positioned at its start (null on failure).
std::FILE* fileWith(const Bytes& bytes);

// A new, empty temporary file, opened for reading and writing and removed
// when closed. std::tmpfile on POSIX; on Windows a name of this process's
// own, since the C library's tmpfile names repeat across processes there
// and tests running side by side would share one file.
std::FILE* scratchFile();

// A stream reading `bytes` in place where the C library has memory streams
// (fmemopen), else a temporary file holding them; `bytes` must outlive it.
std::FILE* memoryStream(Bytes& bytes);

// A fixed generator's bytes: uniform over `alphabet` symbols (256: random).
Bytes randomBytes(std::size_t size, unsigned alphabet, std::uint32_t seed);
// Words of a small vocabulary with an odd byte among them: text-like data
// in which matches and literals mix, compressing to about a third.
Bytes words(std::size_t size, std::uint32_t seed);

std::string hex(const Bytes& bytes);
Bytes unhex(const std::string& text);
// Everything left in `stream`, read in 64 KiB requests.
Bytes readStream(std::FILE* stream);
Bytes readFile(const std::string& path);
// The path of `name` among the fixtures the repository holds (tests/data/corpus).
std::string fixturePath(const std::string& name);
// The folder of the whole corpus, outside the repository: the environment
// variable VEMO_CORPUS_DIR, else the one the build was configured with; empty
// when neither names it.
std::string corpusDir();

}  // namespace vemo::test

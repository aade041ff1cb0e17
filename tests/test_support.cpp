/*
 * Builds the byte strings, temporary files and paths that the unit tests take their inputs from.
 * Generated data depends only on its arguments, so a failing case repeats exactly. The stream
 * helpers build on one another: memoryStream falls back to fileWith on Windows, which fills a file
 * from scratchFile, and readFile drains its file through readStream. Streams handed out belong to
 * the caller, who closes them.
 */
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <process.h>

#include <atomic>
#include <filesystem>
#endif

namespace vemo::test {

std::string hex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t b : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        // High half first, so 0x4F 0x0A becomes "4F 0A", which unhex reads back.
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

Bytes unhex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Pairs must start right after a space or another pair; std::stoi throws on text that is
        // not hexadecimal.
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

std::FILE* scratchFile() {
#ifdef _WIN32
    static std::atomic<unsigned> made{0};
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
    if (error) {
        return nullptr;
    }
    const std::string name =
        "vemo-test-" + std::to_string(_getpid()) + "-" + std::to_string(made.fetch_add(1)) + ".tmp";
    // "x" refuses a name that exists; "D" removes the file when it is closed.
    return std::fopen((folder / name).string().c_str(), "w+bxD");
#else
    return std::tmpfile();
#endif
}

std::FILE* fileWith(const Bytes& bytes) {
    std::FILE* file = scratchFile();
    if (file != nullptr) {
        if (!bytes.empty()) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        }
        // Going from writing to reading on one stream needs a reposition or a flush between them.
        std::rewind(file);
    }
    return file;
}

std::FILE* memoryStream(Bytes& bytes) {
#ifdef _WIN32
    return fileWith(bytes);
#else
    return fmemopen(bytes.data(), bytes.size(), "rb");
#endif
}

Bytes randomBytes(std::size_t size, unsigned alphabet, std::uint32_t seed) {
    Bytes data(size);
    // The added 1 makes seed 0 start from 1; a xorshift state of zero would stay zero.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15u + 1;
    for (std::uint8_t& b : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // `alphabet` must not be 0. With seed 0 the first state is 0x40822041, whose bits from 24
        // up give 64: byte 64 for an alphabet of 256, 4 for one of 10.
        b = static_cast<std::uint8_t>((x >> 24) % alphabet);
    }
    return data;
}

Bytes words(std::size_t size, std::uint32_t seed) {
    static const char* const vocabulary[] = {"range ", "coder ", "the ",  "next ",
                                             "byte\n", "frame ", "block "};
    Bytes data;
    // The last round starts at size - 1 at most and adds up to 7 bytes, so the buffer never
    // regrows.
    data.reserve(size + 8);
    std::uint32_t x = seed;
    while (data.size() < size) {
        x = x * 1664525u + 1013904223u;
        const char* word = vocabulary[(x >> 16) % 7];
        data.insert(data.end(), word, word + std::strlen(word));
        if ((x >> 8) % 13 == 0) {
            data.push_back(static_cast<std::uint8_t>(x >> 24));
        }
    }
    data.resize(size);
    return data;
}

Bytes readStream(std::FILE* stream) {
    Bytes bytes;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    // A read error ends the loop as the end of the stream does, returning what came before it.
    while ((got = std::fread(chunk, 1, sizeof chunk, stream)) != 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

Bytes readFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        // Callers cannot tell a file that did not open from an empty one.
        return {};
    }
    Bytes bytes = readStream(file);
    std::fclose(file);
    return bytes;
}

std::string fixturePath(const std::string& name) {
    return std::string(VEMO_FIXTURE_DIR) + "/" + name;
}

std::string corpusDir() {
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv("VEMO_CORPUS_DIR"); env != nullptr && *env != '\0') {
        return env;
    }
    return VEMO_CORPUS_DIR;
}

}  // namespace vemo::test

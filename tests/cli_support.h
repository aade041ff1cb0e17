// What the command-line suites of every system share: the program's
// messages, the streams of the format's own examples, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vemo/vemo.hpp"

namespace vemo::cli_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

inline const std::string kBanner = std::string("vemo ") + vemo::kVersion + " - LZP compressor\n";
inline const std::string kUsage = "usage: vemo {e|d} <infile> <outfile>\n";
inline const std::string kIoError = "i/o error\n";
inline const std::string kDamaged = "corrupt or truncated input\n";
inline const std::string kSameFile = "input and output are the same file\n";

// The streams of the format's own examples.
inline const Bytes kEmptyStream = {0x00, 0xAA, 0xAA, 0xAA, 0xAB};
inline const Bytes kOneByteStream = {0x00, 0x20, 0xAA, 0x03, 0xC7, 0xBA, 0x01};  // "a"

inline Bytes readBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline std::string readText(const fs::path& path) {
    const Bytes bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A scratch folder for the running test of process `pid`, with the folders
// "work" (where the runs happen) and "console" (their standard streams),
// new and empty.
inline fs::path makeScratchFolder(unsigned long pid) {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
        c = c == '/' ? '_' : c;
    }
    fs::path root = fs::temp_directory_path() / ("vemo_cli_" + std::to_string(pid) + "_" + name);
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::create_directories(root / "console");
    return root;
}

// `randomBytes` bytes of a fixed pseudo-random sequence, then zeros up to
// `size`: the compressed size grows with `randomBytes`, which picks it.
inline Bytes mixedInput(std::size_t size, std::size_t randomBytes) {
    Bytes bytes(size, 0);
    std::uint32_t x = 1;
    for (std::size_t i = 0; i < randomBytes && i < size; ++i) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

// `input` compressed by the library, as the program must write it.
inline Bytes compressed(const Bytes& input) {
    vemo::Context* context = vemo::createContext();
    std::size_t size = 0;
    vemo::compressBuffer(*context, input.data(), input.size(), nullptr, 0, &size);
    Bytes stream(size);
    vemo::compressBuffer(*context, input.data(), input.size(), stream.data(), size, &size);
    vemo::destroyContext(context);
    return stream;
}

}  // namespace vemo::cli_test

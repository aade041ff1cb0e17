// Regression tables of real data: the size and SHA-256 of the compressed
// stream, and a round trip, for every input a table lists. The tables pin the
// exact bytes, so any change of how the codec computes them that alters a
// single output bit shows here, on inputs far larger than the vectors.
//
// tests/data/fixture_golden.tsv covers what the repository holds (the small
// files of tests/data/corpus, and those files over and over across a block
// boundary): it always runs. tests/data/corpus_golden.tsv covers the whole
// corpus, its tar, the tar three times over (three blocks) and the large
// inputs of make-large.sh, which are not in the repository: those run when
// VEMO_CORPUS_DIR (and, for the large inputs, VEMO_LARGE_DIR) names them,
// and skip with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lzp/lzp_codec.h"
#include "sha256.h"
#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;

struct GoldenRow {
    std::string kind;  // file, tar, tar3 or large
    std::string name;
    std::uint64_t inputBytes = 0;
    std::string inputSha;
    std::uint64_t compressedBytes = 0;
    std::string compressedSha;
};

void PrintTo(const GoldenRow& row, std::ostream* out) { *out << row.kind << ' ' << row.name; }

std::vector<GoldenRow> goldenRows(const char* path, const std::string& kind) {
    std::vector<GoldenRow> rows;
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        GoldenRow row;
        fields >> row.kind >> row.name >> row.inputBytes >> row.inputSha >> row.compressedBytes >>
            row.compressedSha;
        if (row.kind == kind) {
            rows.push_back(row);
        }
    }
    return rows;
}

// Compresses `input`, compares the stream with the row, and restores it.
void checkAgainstRow(const Bytes& input, const GoldenRow& row) {
    const Bytes compressed = test::compressBytes(input);
    EXPECT_EQ(compressed.size(), row.compressedBytes) << row.name;
    EXPECT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha) << row.name;
    Bytes restored;
    ASSERT_EQ(test::decompressBytes(compressed, restored, input.size() + 1), Result::kOk)
        << row.name;
    EXPECT_TRUE(restored == input) << row.name << ": restored " << restored.size() << " bytes";
}

// The names of the data files in `dir`, in byte order.
std::vector<std::string> dataFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "SOURCES.md" && entry.path().extension() != ".sh") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::set<std::string> rowNames(const std::vector<GoldenRow>& rows) {
    std::set<std::string> names;
    for (const GoldenRow& row : rows) {
        names.insert(row.name);
    }
    return names;
}

// The encoder has an AVX2 form, taken where the processor runs it, beside
// the build's own (SSE2, or scalar in a portable build); both must write
// the recorded stream.
void checkEncoderForms(const Bytes& input, const GoldenRow& row) {
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    for (const bool wide : {false, true}) {
        if (wide && !lzp::avx2FormsRun()) {
            GTEST_SKIP() << "the build's form writes the recorded stream; this processor or "
                            "build has no AVX2 form to compare";
        }
        Bytes compressed(input.size() + input.size() / 2 + 64);
        codec->avx2 = wide;
        codec->reader.openMemory(input.data(), input.size());
        codec->writer.openMemory(compressed.data(), compressed.size());
        ASSERT_EQ(lzp::compress(*codec), lzp::Status::kOk) << "wide " << wide;
        compressed.resize(codec->writer.written());
        EXPECT_EQ(compressed.size(), row.compressedBytes) << "wide " << wide;
        EXPECT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha)
            << "wide " << wide;
    }
}

// The decoder likewise has an AVX2 form beside the build's own; both must
// restore the input from its recorded stream.
void checkDecoderForms(const Bytes& input, const GoldenRow& row) {
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    Bytes compressed(input.size() + input.size() / 2 + 64);
    codec->reader.openMemory(input.data(), input.size());
    codec->writer.openMemory(compressed.data(), compressed.size());
    ASSERT_EQ(lzp::compress(*codec), lzp::Status::kOk);
    compressed.resize(codec->writer.written());
    ASSERT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha);
    for (const bool wide : {false, true}) {
        if (wide && !lzp::avx2FormsRun()) {
            GTEST_SKIP() << "the build's form restores the input; this processor or build has "
                            "no AVX2 form to compare";
        }
        Bytes restored(input.size() + 1);
        codec->avx2 = wide;
        codec->reader.openMemory(compressed.data(), compressed.size());
        codec->writer.openMemory(restored.data(), restored.size());
        ASSERT_EQ(lzp::decompress(*codec), lzp::Status::kOk) << "wide " << wide;
        restored.resize(codec->writer.written());
        EXPECT_TRUE(restored == input) << "wide " << wide;
    }
}

std::string rowName(const testing::TestParamInfo<GoldenRow>& info) {
    std::string name;
    for (const char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

std::vector<GoldenRow> fixtureRows(const std::string& kind) {
    return goldenRows(VEMO_FIXTURE_TABLE, kind);
}

class FixtureFile : public testing::TestWithParam<GoldenRow> {};

TEST_P(FixtureFile, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    const Bytes input = test::readFile(test::fixturePath(row.name));
    // The fixtures are fixed; a different file is a broken checkout.
    ASSERT_EQ(input.size(), row.inputBytes) << test::fixturePath(row.name);
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha) << row.name;
    checkAgainstRow(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, FixtureFile, testing::ValuesIn(fixtureRows("file")), rowName);

TEST(FixtureTable, HasARowForEveryFixtureAndAFixtureForEveryRow) {
    const std::vector<std::string> present = dataFiles(test::fixturePath(""));
    EXPECT_EQ(rowNames(fixtureRows("file")), std::set<std::string>(present.begin(), present.end()));
}

// The fixtures end to end, in byte order of their names, over and over, cut
// to the recorded size: two blocks of real data, with tables and flag history
// carried across the boundary. bench/record_golden.sh builds the same input.
Bytes fixturesOverAndOver(std::size_t size) {
    std::vector<Bytes> files;
    for (const std::string& name : dataFiles(test::fixturePath(""))) {
        files.push_back(test::readFile(test::fixturePath(name)));
    }
    Bytes input;
    while (!files.empty() && input.size() < size) {
        for (const Bytes& file : files) {
            input.insert(input.end(), file.begin(), file.end());
        }
    }
    input.resize(std::min(input.size(), size));
    return input;
}

class FixtureBlocks : public testing::TestWithParam<GoldenRow> {};

TEST_P(FixtureBlocks, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    const Bytes input = fixturesOverAndOver(row.inputBytes);
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha);
    checkAgainstRow(input, row);
}

TEST_P(FixtureBlocks, BothEncoderFormsWriteTheRecordedStream) {
    const GoldenRow& row = GetParam();
    const Bytes input = fixturesOverAndOver(row.inputBytes);
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha);
    checkEncoderForms(input, row);
}

TEST_P(FixtureBlocks, BothDecoderFormsRestoreTheInput) {
    const GoldenRow& row = GetParam();
    const Bytes input = fixturesOverAndOver(row.inputBytes);
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha);
    checkDecoderForms(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, FixtureBlocks, testing::ValuesIn(fixtureRows("blocks")), rowName);

// The whole corpus, from outside the repository.
std::vector<GoldenRow> corpusRows(const std::string& kind) {
    return goldenRows(VEMO_GOLDEN_TABLE, kind);
}

constexpr const char* kNoCorpus =
    "VEMO_CORPUS_DIR is not set: set it (in the environment, or in the CMake cache when "
    "configuring) to the corpus folder to run this";

class CorpusFile : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusFile, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    if (test::corpusDir().empty()) {
        GTEST_SKIP() << kNoCorpus;
    }
    const Bytes input = test::readFile(test::corpusDir() + "/" + row.name);
    // The corpus files are fixed; a different file is a wrong folder.
    ASSERT_EQ(input.size(), row.inputBytes) << test::corpusDir() << "/" << row.name;
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha) << row.name;
    checkAgainstRow(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusFile, testing::ValuesIn(corpusRows("file")), rowName);

TEST(CorpusTable, HasARowForEveryDataFile) {
    if (test::corpusDir().empty()) {
        GTEST_SKIP() << kNoCorpus;
    }
    const std::vector<std::string> present = dataFiles(test::corpusDir());
    EXPECT_EQ(rowNames(corpusRows("file")), std::set<std::string>(present.begin(), present.end()));
}

// The tar is built by the build (tests/CMakeLists.txt) with GNU tar's
// reproducible options when VEMO_CORPUS_DIR is known at configuration;
// another tar version may lay it out differently, which is a different input,
// not a codec fault. Empty, with `why` set, when there is no such tar.
Bytes corpusTar(const GoldenRow& row, std::string& why) {
    if (std::string(VEMO_CORPUS_TAR).empty()) {
        why = test::corpusDir().empty()
                  ? std::string(kNoCorpus)
                  : "the corpus tar is built only when VEMO_CORPUS_DIR is set when configuring";
        return {};
    }
    Bytes tar = test::readFile(VEMO_CORPUS_TAR);
    if (tar.size() != row.inputBytes || test::sha256Hex(tar.data(), tar.size()) != row.inputSha) {
        why = "no corpus tar with sha256 " + row.inputSha + " at " + VEMO_CORPUS_TAR;
        tar.clear();
    }
    return tar;
}

class CorpusTar : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusTar, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    std::string why;
    const Bytes tar = corpusTar(row, why);
    if (tar.empty()) {
        GTEST_SKIP() << why;
    }
    checkAgainstRow(tar, row);
}

TEST_P(CorpusTar, BothEncoderFormsWriteTheRecordedStream) {
    const GoldenRow& row = GetParam();
    std::string why;
    const Bytes tar = corpusTar(row, why);
    if (tar.empty()) {
        GTEST_SKIP() << why;
    }
    checkEncoderForms(tar, row);
}

TEST_P(CorpusTar, BothDecoderFormsRestoreTheTar) {
    const GoldenRow& row = GetParam();
    std::string why;
    const Bytes tar = corpusTar(row, why);
    if (tar.empty()) {
        GTEST_SKIP() << why;
    }
    checkDecoderForms(tar, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusTar, testing::ValuesIn(corpusRows("tar")), rowName);

// Three copies of the tar: three blocks, the last 3 x 15,738,880 - 2 x 2^24
// bytes long, with tables and flag history carried across both boundaries.
class CorpusTarThrice : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusTarThrice, CompressesToTheRecordedStreamAndBack) {
    const std::vector<GoldenRow> tarRows = corpusRows("tar");
    ASSERT_EQ(tarRows.size(), 1u);
    std::string why;
    const Bytes tar = corpusTar(tarRows[0], why);
    if (tar.empty()) {
        GTEST_SKIP() << why;
    }
    Bytes input;
    for (int i = 0; i < 3; ++i) {
        input.insert(input.end(), tar.begin(), tar.end());
    }
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), GetParam().inputSha);
    checkAgainstRow(input, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusTarThrice, testing::ValuesIn(corpusRows("tar3")), rowName);

// The inputs of make-large.sh depend on the files installed on the machine,
// so a row is keyed by the input's SHA-256 and skipped for other bytes. They
// take minutes under the sanitizers, so they run only when VEMO_LARGE_DIR
// names the directory make-large.sh wrote (bench/large_tests.sh does that).
class LargeInput : public testing::TestWithParam<GoldenRow> {};

TEST_P(LargeInput, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    const char* dir = std::getenv("VEMO_LARGE_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "VEMO_LARGE_DIR is not set: set it to the folder make-large.sh wrote to "
                        "run this (bench/large_tests.sh does)";
    }
    const Bytes input = test::readFile(std::string(dir) + "/" + row.name);
    if (input.size() != row.inputBytes ||
        test::sha256Hex(input.data(), input.size()) != row.inputSha) {
        GTEST_SKIP() << row.name << " in " << dir << " is not the recorded input (sha256 "
                     << row.inputSha << "): this machine has other files installed";
    }
    checkAgainstRow(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, LargeInput, testing::ValuesIn(corpusRows("large")), rowName);

}  // namespace
}  // namespace vemo

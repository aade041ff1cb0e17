// Regression table of real data: for every corpus file, the reproducible tar
// of the corpus, that tar three times over (three blocks) and the large
// inputs of make-large.sh, the size and SHA-256 of the compressed stream as
// recorded in tests/data/corpus_golden.tsv, and a round trip. The table pins
// the exact bytes, so any change of how the codec computes them that alters
// a single output bit shows here, on inputs far larger than the vectors.
#include <gtest/gtest.h>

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
#include "vemo/vemo.h"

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

std::vector<GoldenRow> goldenRows(const std::string& kind) {
    std::vector<GoldenRow> rows;
    std::ifstream table(VEMO_GOLDEN_TABLE);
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

std::string rowName(const testing::TestParamInfo<GoldenRow>& info) {
    std::string name;
    for (const char c : info.param.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

class CorpusFile : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusFile, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    if (test::corpusDir().empty()) {
        GTEST_SKIP() << "no corpus directory on this machine";
    }
    const Bytes input = test::readFile(test::corpusDir() + "/" + row.name);
    // The corpus files are fixed; a different file is a broken checkout.
    ASSERT_EQ(input.size(), row.inputBytes) << row.name;
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha) << row.name;
    checkAgainstRow(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusFile, testing::ValuesIn(goldenRows("file")), rowName);

TEST(CorpusTable, HasARowForEveryDataFile) {
    if (test::corpusDir().empty()) {
        GTEST_SKIP() << "no corpus directory on this machine";
    }
    std::set<std::string> listed;
    for (const GoldenRow& row : goldenRows("file")) {
        listed.insert(row.name);
    }
    std::set<std::string> present;
    for (const auto& entry : std::filesystem::directory_iterator(test::corpusDir())) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name != "SOURCES.md" && entry.path().extension() != ".sh") {
            present.insert(name);
        }
    }
    EXPECT_EQ(listed, present);
}

// The tar is built by the build (tests/CMakeLists.txt) with GNU tar's
// reproducible options; another tar version may lay it out differently,
// which is a different input, not a codec fault.
Bytes corpusTar(const GoldenRow& row) {
    Bytes tar = test::readFile(VEMO_CORPUS_TAR);
    if (tar.size() != row.inputBytes || test::sha256Hex(tar.data(), tar.size()) != row.inputSha) {
        tar.clear();
    }
    return tar;
}

class CorpusTar : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusTar, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    const Bytes tar = corpusTar(row);
    if (tar.empty()) {
        GTEST_SKIP() << "no corpus tar with sha256 " << row.inputSha << " at " << VEMO_CORPUS_TAR;
    }
    checkAgainstRow(tar, row);
}

// The encoder has an AVX2 form, taken where the processor runs it, beside
// the build's own (SSE2, or scalar in a portable build); both must write
// the recorded stream.
TEST_P(CorpusTar, BothEncoderFormsWriteTheRecordedStream) {
    const GoldenRow& row = GetParam();
    const Bytes tar = corpusTar(row);
    if (tar.empty()) {
        GTEST_SKIP() << "no corpus tar with sha256 " << row.inputSha << " at " << VEMO_CORPUS_TAR;
    }
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    for (const bool wide : {false, true}) {
        if (wide && !lzp::avx2FormsRun()) {
            GTEST_SKIP() << "the build's form writes the recorded stream; this processor or "
                            "build has no AVX2 form to compare";
        }
        Bytes compressed(tar.size() + tar.size() / 2 + 64);
        codec->avx2 = wide;
        codec->reader.openMemory(tar.data(), tar.size());
        codec->writer.openMemory(compressed.data(), compressed.size());
        ASSERT_EQ(lzp::compress(*codec), lzp::Status::kOk) << "wide " << wide;
        compressed.resize(codec->writer.written());
        EXPECT_EQ(compressed.size(), row.compressedBytes) << "wide " << wide;
        EXPECT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha)
            << "wide " << wide;
    }
}

// The decoder likewise has an AVX2 form beside the build's own; both must
// restore the tar from its recorded stream.
TEST_P(CorpusTar, BothDecoderFormsRestoreTheTar) {
    const GoldenRow& row = GetParam();
    const Bytes tar = corpusTar(row);
    if (tar.empty()) {
        GTEST_SKIP() << "no corpus tar with sha256 " << row.inputSha << " at " << VEMO_CORPUS_TAR;
    }
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    Bytes compressed(tar.size() + tar.size() / 2 + 64);
    codec->reader.openMemory(tar.data(), tar.size());
    codec->writer.openMemory(compressed.data(), compressed.size());
    ASSERT_EQ(lzp::compress(*codec), lzp::Status::kOk);
    compressed.resize(codec->writer.written());
    ASSERT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha);
    for (const bool wide : {false, true}) {
        if (wide && !lzp::avx2FormsRun()) {
            GTEST_SKIP() << "the build's form restores the tar; this processor or build has no "
                            "AVX2 form to compare";
        }
        Bytes restored(tar.size() + 1);
        codec->avx2 = wide;
        codec->reader.openMemory(compressed.data(), compressed.size());
        codec->writer.openMemory(restored.data(), restored.size());
        ASSERT_EQ(lzp::decompress(*codec), lzp::Status::kOk) << "wide " << wide;
        restored.resize(codec->writer.written());
        EXPECT_TRUE(restored == tar) << "wide " << wide;
    }
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusTar, testing::ValuesIn(goldenRows("tar")), rowName);

// Three copies of the tar: three blocks, the last 3 x 15,738,880 - 2 x 2^24
// bytes long, with tables and flag history carried across both boundaries.
class CorpusTarThrice : public testing::TestWithParam<GoldenRow> {};

TEST_P(CorpusTarThrice, CompressesToTheRecordedStreamAndBack) {
    const std::vector<GoldenRow> tarRows = goldenRows("tar");
    ASSERT_EQ(tarRows.size(), 1u);
    const Bytes tar = corpusTar(tarRows[0]);
    if (tar.empty()) {
        GTEST_SKIP() << "no corpus tar with sha256 " << tarRows[0].inputSha << " at "
                     << VEMO_CORPUS_TAR;
    }
    Bytes input;
    for (int i = 0; i < 3; ++i) {
        input.insert(input.end(), tar.begin(), tar.end());
    }
    ASSERT_EQ(test::sha256Hex(input.data(), input.size()), GetParam().inputSha);
    checkAgainstRow(input, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, CorpusTarThrice, testing::ValuesIn(goldenRows("tar3")), rowName);

// The inputs of make-large.sh depend on the files installed on the machine,
// so a row is keyed by the input's SHA-256 and skipped for other bytes. They
// take minutes under the sanitizers, so they run only when VEMO_LARGE_DIR
// names the directory make-large.sh wrote (bench/large_tests.sh does that).
class LargeInput : public testing::TestWithParam<GoldenRow> {};

TEST_P(LargeInput, CompressesToTheRecordedStreamAndBack) {
    const GoldenRow& row = GetParam();
    const char* dir = std::getenv("VEMO_LARGE_DIR");
    if (dir == nullptr || *dir == '\0') {
        GTEST_SKIP() << "VEMO_LARGE_DIR is not set";
    }
    const Bytes input = test::readFile(std::string(dir) + "/" + row.name);
    if (input.size() != row.inputBytes ||
        test::sha256Hex(input.data(), input.size()) != row.inputSha) {
        GTEST_SKIP() << row.name << " in " << dir << " is not the recorded input (sha256 "
                     << row.inputSha << "): this machine has other files installed";
    }
    checkAgainstRow(input, row);
}

INSTANTIATE_TEST_SUITE_P(Golden, LargeInput, testing::ValuesIn(goldenRows("large")), rowName);

}  // namespace
}  // namespace vemo

// Regression tables of real data: the size and SHA-256 of the compressed
// stream, and a round trip, for every input a table lists. The tables pin the
// exact bytes, so any change of how the codec computes them that alters a
// single output bit shows here, on inputs far larger than the vectors.
//
// tests/data/fixture_frames.tsv and corpus_frames.tsv record the frames of
// the same inputs (the library set to VEMO_FORMAT_FRAME), so that the frame
// bytes are pinned as well, on every machine the suite runs on.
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
#include "lzp/lzp_push.h"
#include "lzp/pipelined_encoder.h"
#include "lzp/worker_pool.h"
#include "sha256.h"
#include "test_support.h"
#include "vemo/vemo.hpp"

namespace vemo {
namespace {

using test::Bytes;

struct GoldenRow {
    std::string table;  // fixture (the repository's table) or corpus
    std::string kind;   // file or blocks (fixture); file, tar, tar3 or large (corpus)
    std::string name;
    std::uint64_t inputBytes = 0;
    std::string inputSha;
    std::uint64_t compressedBytes = 0;
    std::string compressedSha;
    bool frames = false;  // the row records the frames, not the plain stream
};

void PrintTo(const GoldenRow& row, std::ostream* out) {
    *out << (row.frames ? "frames of " : "") << row.kind << ' ' << row.name;
}

// The rows of `kind` in the table at `path`, or all of them for "".
std::vector<GoldenRow> goldenRows(const char* path, const std::string& tableName,
                                  const std::string& kind, bool frames = false) {
    std::vector<GoldenRow> rows;
    std::ifstream table(path);
    std::string line;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        GoldenRow row;
        row.table = tableName;
        row.frames = frames;
        fields >> row.kind >> row.name >> row.inputBytes >> row.inputSha >> row.compressedBytes >>
            row.compressedSha;
        if (kind.empty() || row.kind == kind) {
            rows.push_back(row);
        }
    }
    return rows;
}

// Compresses `input`, compares the stream with the row, and restores it.
// A context whose plain streams are coded on two threads, parse and coding.
Context& threadedContext() {
    static ContextPtr context = [] {
        ContextPtr made(createContext());
        EXPECT_TRUE(setThreads(*made, 2));
        return made;
    }();
    return *context;
}

Bytes threadedBytes(const Bytes& input) {
    Bytes output(input.size() + input.size() / 2 + 64);
    std::size_t size = 0;
    const Result result = compressBuffer(threadedContext(), input.data(), input.size(),
                                         output.data(), output.size(), &size);
    output.resize(result == Result::kOk ? size : 0);
    return output;
}

void checkAgainstRow(const Bytes& input, const GoldenRow& row) {
    const Bytes compressed = row.frames ? test::frameBytes(input) : test::compressBytes(input);
    EXPECT_EQ(compressed.size(), row.compressedBytes) << row.name;
    EXPECT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha) << row.name;
    if (!row.frames) {
        const Bytes threaded = threadedBytes(input);
        EXPECT_EQ(test::sha256Hex(threaded.data(), threaded.size()), row.compressedSha)
            << row.name << ": on two threads";
    }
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
// Each form on one thread, and with the parse on a worker of its own both
// in the whole-stream call and in pushes.
void checkEncoderForms(const Bytes& input, const GoldenRow& row) {
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    const std::unique_ptr<lzp::WorkerPool, void (*)(lzp::WorkerPool*)> pool(
        lzp::createPool(1, 64, 64), [](lzp::WorkerPool* made) { lzp::destroyPool(made); });
    ASSERT_NE(pool, nullptr);
    const std::unique_ptr<lzp::ParseRing, void (*)(lzp::ParseRing*)> ring(
        lzp::createRing(), [](lzp::ParseRing* made) { lzp::destroyRing(made); });
    ASSERT_NE(ring, nullptr);
    enum class Way { kOneThread, kPipelined, kPushed };
    for (const bool wide : {false, true}) {
        if (wide && !lzp::avx2FormsRun()) {
            GTEST_SKIP() << "the build's form writes the recorded stream; this processor or "
                            "build has no AVX2 form to compare";
        }
        for (const Way way : {Way::kOneThread, Way::kPipelined, Way::kPushed}) {
            codec->avx2 = wide;
            Bytes compressed;
            if (way == Way::kPushed) {
                lzp::PushEncoder encoder;
                lzp::beginCompression(*codec, encoder);
                vemo_in_buffer in{input.data(), input.size(), 0};
                vemo_result result = VEMO_PENDING;
                Bytes room(65536);
                while (result == VEMO_PENDING) {
                    vemo_out_buffer out{room.data(), room.size(), 0};
                    result = lzp::pushCompression(*codec, encoder, in, out, true, pool.get(),
                                                  ring.get());
                    compressed.insert(compressed.end(), room.begin(),
                                      room.begin() + static_cast<std::ptrdiff_t>(out.pos));
                }
                ASSERT_EQ(result, VEMO_OK) << "wide " << wide << " pushed";
            } else {
                compressed.resize(input.size() + input.size() / 2 + 64);
                codec->reader.openMemory(input.data(), input.size());
                codec->writer.openMemory(compressed.data(), compressed.size());
                ASSERT_EQ(way == Way::kPipelined ? lzp::compressPipelined(*codec, *pool, *ring)
                                                 : lzp::compress(*codec),
                          VEMO_OK)
                    << "wide " << wide << " way " << static_cast<int>(way);
                compressed.resize(codec->writer.written());
            }
            EXPECT_EQ(compressed.size(), row.compressedBytes)
                << "wide " << wide << " way " << static_cast<int>(way);
            EXPECT_EQ(test::sha256Hex(compressed.data(), compressed.size()), row.compressedSha)
                << "wide " << wide << " way " << static_cast<int>(way);
        }
    }
}

// The decoder likewise has an AVX2 form beside the build's own; both must
// restore the input from its recorded stream.
void checkDecoderForms(const Bytes& input, const GoldenRow& row) {
    const std::unique_ptr<lzp::Codec> codec(new lzp::Codec);
    Bytes compressed(input.size() + input.size() / 2 + 64);
    codec->reader.openMemory(input.data(), input.size());
    codec->writer.openMemory(compressed.data(), compressed.size());
    ASSERT_EQ(lzp::compress(*codec), VEMO_OK);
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
        ASSERT_EQ(lzp::decompress(*codec), VEMO_OK) << "wide " << wide;
        restored.resize(codec->writer.written());
        EXPECT_TRUE(restored == input) << "wide " << wide;
    }
}

// Names differ across the tables (both hold alice29.txt): a file row goes
// by its table, the others by their kind.
std::string rowName(const testing::TestParamInfo<GoldenRow>& info) {
    const GoldenRow& row = info.param;
    std::string name =
        (row.frames ? "frames_" : "") + (row.kind == "file" ? row.table : row.kind) + "_";
    for (const char c : row.name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

std::vector<GoldenRow> fixtureRows(const std::string& kind) {
    return goldenRows(VEMO_FIXTURE_TABLE, "fixture", kind);
}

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

// The whole corpus, from outside the repository.
std::vector<GoldenRow> corpusRows(const std::string& kind) {
    return goldenRows(VEMO_GOLDEN_TABLE, "corpus", kind);
}

constexpr const char* kNoCorpus =
    "VEMO_CORPUS_DIR is not set: set it (in the environment, or in the CMake cache when "
    "configuring) to the corpus folder to run this";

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

// The input of `row`, in `input`; `skip` says why when this machine does
// not have it. A fixture or corpus file that is not the recorded one fails:
// those are fixed, so that is a broken checkout or a wrong folder.
void loadInput(const GoldenRow& row, Bytes& input, std::string& skip) {
    if (row.table == "fixture" && row.kind == "file") {
        input = test::readFile(test::fixturePath(row.name));
        ASSERT_EQ(input.size(), row.inputBytes) << test::fixturePath(row.name);
    } else if (row.table == "fixture") {
        input = fixturesOverAndOver(row.inputBytes);
    } else if (row.kind == "file") {
        if (test::corpusDir().empty()) {
            skip = kNoCorpus;
            return;
        }
        input = test::readFile(test::corpusDir() + "/" + row.name);
        ASSERT_EQ(input.size(), row.inputBytes) << test::corpusDir() << "/" << row.name;
    } else if (row.kind == "tar") {
        input = corpusTar(row, skip);
        return;  // corpusTar checked it
    } else if (row.kind == "tar3") {
        // Three copies of the tar: three blocks, the last 3 x 15,738,880 -
        // 2 x 2^24 bytes long, with tables and flag history carried across
        // both boundaries.
        const std::vector<GoldenRow> tarRows = corpusRows("tar");
        ASSERT_EQ(tarRows.size(), 1u);
        const Bytes tar = corpusTar(tarRows[0], skip);
        for (int i = 0; i < 3 && skip.empty(); ++i) {
            input.insert(input.end(), tar.begin(), tar.end());
        }
    } else {
        // The inputs of make-large.sh depend on the files installed on the
        // machine, so a row is keyed by the input's SHA-256 and skipped for
        // other bytes. They take minutes under the sanitizers, so they run
        // only when VEMO_LARGE_DIR names the directory make-large.sh wrote
        // (bench/large_tests.sh does that).
        const char* dir = std::getenv("VEMO_LARGE_DIR");
        if (dir == nullptr || *dir == '\0') {
            skip =
                "VEMO_LARGE_DIR is not set: set it to the folder make-large.sh wrote to run "
                "this (bench/large_tests.sh does)";
            return;
        }
        input = test::readFile(std::string(dir) + "/" + row.name);
        if (input.size() != row.inputBytes ||
            test::sha256Hex(input.data(), input.size()) != row.inputSha) {
            skip = row.name + " in " + dir + " is not the recorded input (sha256 " + row.inputSha +
                   "): this machine has other files installed";
            return;
        }
    }
    if (skip.empty()) {
        ASSERT_EQ(test::sha256Hex(input.data(), input.size()), row.inputSha) << row.name;
    }
}

// Every row of the tables: the fixtures always, the corpus's when given;
// the plain streams and the frames.
std::vector<GoldenRow> allRows() {
    std::vector<GoldenRow> rows = fixtureRows("");
    for (const std::vector<GoldenRow>& more :
         {corpusRows(""), goldenRows(VEMO_FIXTURE_FRAMES, "fixture", "", true),
          goldenRows(VEMO_CORPUS_FRAMES, "corpus", "", true)}) {
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

TEST(FixtureTable, FramesHaveTheRowsOfThePlainStreams) {
    std::vector<std::string> plain;
    std::vector<std::string> frames;
    for (const GoldenRow& row : fixtureRows("")) {
        plain.push_back(row.kind + ' ' + row.name + ' ' + row.inputSha);
    }
    for (const GoldenRow& row : goldenRows(VEMO_FIXTURE_FRAMES, "fixture", "", true)) {
        frames.push_back(row.kind + ' ' + row.name + ' ' + row.inputSha);
    }
    EXPECT_EQ(frames, plain);
}

// One suite for every row: the rows differ only in how their input is
// loaded.
class GoldenInput : public testing::TestWithParam<GoldenRow> {
protected:
    // The row's input, or a skip (IsSkipped) or a failure (HasFatalFailure).
    void load(Bytes& input) {
        std::string skip;
        loadInput(GetParam(), input, skip);
        if (!skip.empty()) {
            GTEST_SKIP() << skip;
        }
    }
};

TEST_P(GoldenInput, CompressesToTheRecordedStreamAndBack) {
    Bytes input;
    load(input);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    checkAgainstRow(input, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenInput, testing::ValuesIn(allRows()), rowName);

// Both forms of the encoder and of the decoder, on the inputs of more than
// one block: the fixtures over and over, and the corpus tar.
class GoldenForms : public GoldenInput {};

std::vector<GoldenRow> formRows() {
    std::vector<GoldenRow> rows = fixtureRows("blocks");
    const std::vector<GoldenRow> tar = corpusRows("tar");
    rows.insert(rows.end(), tar.begin(), tar.end());
    return rows;
}

TEST_P(GoldenForms, BothEncoderFormsWriteTheRecordedStream) {
    Bytes input;
    load(input);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    checkEncoderForms(input, GetParam());
}

TEST_P(GoldenForms, BothDecoderFormsRestoreTheInput) {
    Bytes input;
    load(input);
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    checkDecoderForms(input, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Golden, GoldenForms, testing::ValuesIn(formRows()), rowName);

}  // namespace
}  // namespace vemo

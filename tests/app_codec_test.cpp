// The codec call both programs share: which library call each mode makes,
// the system's reason for a failed read or write, and the counts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_codec.h"
#include "test_support.h"

namespace vemo {
namespace {

using app::CodecCall;
using app::CodecRun;
using test::Bytes;

// A folder of the test's own, removed with what it holds.
struct PrivateFolder {
    std::filesystem::path path;
    PrivateFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vemo_app_codec.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
        }
    }
    ~PrivateFolder() {
        if (!path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    }
};

Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    return joined;
}

// Runs `call` over `input` into a new file and returns what it wrote.
CodecRun runOver(CodecCall call, const Bytes& input, Bytes& written) {
    std::FILE* in = test::fileWith(input);
    std::FILE* out = std::tmpfile();
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    const CodecRun run = app::runCodec(call, in, out, nullptr);
    std::fflush(out);
    std::rewind(out);
    written = test::readStream(out);
    std::fclose(in);
    std::fclose(out);
    return run;
}

TEST(AppCodec, EachCallGivesTheLibrarysBytesAndCounts) {
    ASSERT_TRUE(app::codecReady());
    const Bytes text = test::bytesOf(std::string(5000, 'a') + "the end of a small text\n");
    const Bytes other = test::bytesOf("another stream\n");
    const Bytes packed = test::compressBytes(text);
    const Bytes packedOther = test::compressBytes(other);
    const Bytes twoStreams = concat(packed, packedOther);
    struct Case {
        const char* name;
        CodecCall call;
        Bytes input;
        vemo_result result;
        Bytes output;  // with the counts, checked on VEMO_OK only
    };
    const Case cases[] = {
        {"compress", CodecCall::kCompress, text, VEMO_OK, packed},
        {"compress nothing", CodecCall::kCompress, {}, VEMO_OK, test::compressBytes({})},
        {"restore one stream", CodecCall::kDecompress, packed, VEMO_OK, text},
        {"one stream only", CodecCall::kDecompress, twoStreams, VEMO_DAMAGED, {}},
        {"streams back to back", CodecCall::kDecompressConcatenated, twoStreams, VEMO_OK,
         concat(text, other)},
        {"restore nothing", CodecCall::kDecompress, {}, VEMO_DAMAGED, {}},
        {"restore nothing, concatenated", CodecCall::kDecompressConcatenated, {}, VEMO_DAMAGED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes written;
        const CodecRun run = runOver(c.call, c.input, written);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.systemError, 0);
        if (c.result == VEMO_OK) {
            EXPECT_EQ(run.bytesIn, c.input.size());
            EXPECT_EQ(written, c.output);
            EXPECT_EQ(run.bytesOut, c.output.size());
        }
    }
}

TEST(AppCodec, NoOutputDropsTheDataButCountsIt) {
    ASSERT_TRUE(app::codecReady());
    const Bytes text = test::bytesOf(std::string(3000, 'x'));
    const Bytes packed = test::compressBytes(text);
    std::FILE* in = test::fileWith(packed);
    ASSERT_NE(in, nullptr);
    const CodecRun run = app::runCodec(CodecCall::kDecompressConcatenated, in, nullptr, nullptr);
    std::fclose(in);
    EXPECT_EQ(run.result, VEMO_OK);
    EXPECT_EQ(run.bytesIn, packed.size());
    EXPECT_EQ(run.bytesOut, text.size());
}

// The errno of the failed call comes back with the result, for the
// message: a folder read as a file, a file opened for reading written to.
TEST(AppCodec, AFailedReadOrWriteGivesTheSystemsReason) {
    ASSERT_TRUE(app::codecReady());
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string readOnly = (folder.path / "read-only").string();
    std::FILE* made = std::fopen(readOnly.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);

    std::FILE* folderStream = std::fopen(folder.path.c_str(), "rb");
    ASSERT_NE(folderStream, nullptr);
    std::FILE* sink = std::tmpfile();
    const CodecRun readFailed = app::runCodec(CodecCall::kCompress, folderStream, sink, nullptr);
    std::fclose(folderStream);
    std::fclose(sink);
    EXPECT_EQ(readFailed.result, VEMO_READ_ERROR);
    EXPECT_EQ(readFailed.systemError, EISDIR);

    const Bytes text = test::bytesOf(std::string(100, 'y'));
    std::FILE* in = test::fileWith(text);
    std::FILE* unwritable = std::fopen(readOnly.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(unwritable, nullptr);
    const CodecRun writeFailed = app::runCodec(CodecCall::kCompress, in, unwritable, nullptr);
    std::fclose(in);
    std::fclose(unwritable);
    EXPECT_EQ(writeFailed.result, VEMO_WRITE_ERROR);
    EXPECT_EQ(writeFailed.systemError, EBADF);
}

}  // namespace
}  // namespace vemo

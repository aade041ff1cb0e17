// The codec call both programs share: which library call each mode makes,
// the system's reason for a failed read or write, and the counts.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
CodecRun runOver(CodecCall call, const Bytes& input, Bytes& written,
                 const app::CodecExtras& extras = {}) {
    std::FILE* in = test::fileWith(input);
    std::FILE* out = test::scratchFile();
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    const CodecRun run = app::runCodec(call, in, out, nullptr, extras);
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
    std::FILE* sink = test::scratchFile();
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

// Runs of more than a few MiB: where two processors are usable, a helper
// thread reads the encoder's input ahead and writes the decoder's output
// behind, in pieces of 1 MiB; elsewhere the main thread does. Either way the
// bytes and the counts are the library's.
constexpr std::size_t kBlock = std::size_t{1} << 24;

// More than a block, ending in part of a piece.
Bytes largeInput() { return test::randomBytes(kBlock + (3u << 20) + 12345, 16, 7); }

TEST(AppCodec, LargeRunsGiveTheLibrarysBytesAndCounts) {
    ASSERT_TRUE(app::codecReady());
    const Bytes large = largeInput();
    const Bytes packed = test::compressBytes(large);
    const Bytes small = test::bytesOf("and a small stream after it\n");
    // Zeros over whole pieces in the middle and at the end: holes in a
    // sparse output, which must still read back as the zeros.
    Bytes holed = test::randomBytes((5u << 20) + 100, 256, 3);
    std::memset(holed.data() + (1u << 20) + 5, 0, 2u << 20);
    holed.resize(holed.size() + (3u << 20) + 7, 0);
    struct Case {
        const char* name;
        CodecCall call;
        Bytes input;
        Bytes output;
        bool sparse;
    };
    // The first compression of a process that reads ahead also faults in
    // the context's pages ahead of the reads, from the input's end back:
    // here one block that ends inside the context's block.
    const Case cases[] = {
        {"compress one block", CodecCall::kCompress, holed, test::compressBytes(holed), false},
        {"compress", CodecCall::kCompress, large, packed, false},
        {"restore", CodecCall::kDecompress, packed, large, false},
        {"streams back to back", CodecCall::kDecompressConcatenated,
         concat(packed, test::compressBytes(small)), concat(large, small), false},
        {"sparse restore", CodecCall::kDecompressConcatenated, test::compressBytes(holed), holed,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::CodecExtras extras;
        extras.sparseOutput = c.sparse;
        Bytes written;
        const CodecRun run = runOver(c.call, c.input, written, extras);
        EXPECT_EQ(run.result, VEMO_OK);
        EXPECT_EQ(run.systemError, 0);
        EXPECT_EQ(run.bytesIn, c.input.size());
        EXPECT_EQ(run.bytesOut, c.output.size());
        EXPECT_EQ(written.size(), c.output.size());
        EXPECT_TRUE(written == c.output);
    }
}

// An output that fails after the first pieces, while decoding goes on: the
// run stops with the errno of the failed write, whichever thread made it.
TEST(AppCodec, AnOutputThatFailsMidRunGivesTheSystemsReason) {
    ASSERT_TRUE(app::codecReady());
    PrivateFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const Bytes packed = test::compressBytes(largeInput());

    // A node of the full device's numbers, the folder's own.
    const std::string full = (folder.path / "full").string();
    if (mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make a device node: " << std::strerror(errno);
    }
    std::FILE* in = test::fileWith(packed);
    std::FILE* device = std::fopen(full.c_str(), "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(device, nullptr);
    const CodecRun diskFull = app::runCodec(CodecCall::kDecompress, in, device, nullptr);
    std::fclose(in);
    std::fclose(device);
    EXPECT_EQ(diskFull.result, VEMO_WRITE_ERROR);
    EXPECT_EQ(diskFull.systemError, ENOSPC);

    // A pipe whose reader has gone, with SIGPIPE ignored as under nohup: the
    // write fails with EPIPE and the run goes on to report it.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    in = test::fileWith(packed);
    std::FILE* closedPipe = fdopen(ends[1], "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(closedPipe, nullptr);
    const CodecRun pipeClosed = app::runCodec(CodecCall::kDecompress, in, closedPipe, nullptr);
    std::fclose(in);
    std::fclose(closedPipe);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(pipeClosed.result, VEMO_WRITE_ERROR);
    EXPECT_EQ(pipeClosed.systemError, EPIPE);
}

// An input that fails after its first MiB, read ahead of the encoder: the
// process's own memory as a file, where the read stops at a page that is
// not mapped. Every byte before it reaches the codec, then the error.
TEST(AppCodec, AnInputThatFailsMidRunGivesTheSystemsReason) {
    ASSERT_TRUE(app::codecReady());
    const std::size_t mapped = (5u << 20) + 4096;
    const std::size_t guard = 1u << 20;
    void* area =
        mmap(nullptr, mapped + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(area);
    const Bytes fill = test::randomBytes(mapped, 64, 11);
    std::memcpy(bytes, fill.data(), mapped);
    ASSERT_EQ(munmap(bytes + mapped, guard), 0);
    std::FILE* memory = std::fopen("/proc/self/mem", "rb");
    if (memory == nullptr) {
        munmap(area, mapped);
        GTEST_SKIP() << "no /proc/self/mem: " << std::strerror(errno);
    }
    ASSERT_EQ(fseeko(memory, static_cast<off_t>(reinterpret_cast<std::uintptr_t>(bytes)), SEEK_SET),
              0);
    std::FILE* sink = test::scratchFile();
    ASSERT_NE(sink, nullptr);
    const CodecRun run = app::runCodec(CodecCall::kCompress, memory, sink, nullptr);
    std::fclose(memory);
    std::fclose(sink);
    munmap(area, mapped);
    EXPECT_EQ(run.result, VEMO_READ_ERROR);
    EXPECT_EQ(run.systemError, EIO);
    EXPECT_EQ(run.bytesIn, mapped);
}

}  // namespace
}  // namespace vemo

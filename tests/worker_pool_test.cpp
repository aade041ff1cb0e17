// The worker pool with the job frames give it: each block coded as a plain
// stream of its own. Results must come back in the order handed in whatever
// order the workers finish in, equal to coding each block alone on the
// calling thread; a caller that stops early must leave the pool usable; and
// the thread setting (C++ layer and C interface) must allocate, keep and
// release workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lzp/worker_pool.h"
#include "test_support.h"
#include "vemo/vemo.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace vemo {
namespace {

using test::Bytes;

constexpr std::size_t kPieceCapacity = std::size_t{256} << 10;

void compressJob(lzp::Codec& codec, lzp::PoolSlot& slot, const void* data) noexcept {
    codec.reader.openMemory(slot.input, slot.inputSize);
    codec.writer.openMemory(slot.output, *static_cast<const std::size_t*>(data));
    slot.result = lzp::compress(codec);
    slot.bytes = slot.output;
    slot.outputSize = static_cast<std::size_t>(codec.writer.written());
}

void decompressJob(lzp::Codec& codec, lzp::PoolSlot& slot, const void* data) noexcept {
    codec.reader.openMemory(slot.input, slot.inputSize);
    codec.writer.openMemory(slot.output, *static_cast<const std::size_t*>(data));
    slot.result = lzp::decompress(codec);
    slot.bytes = slot.output;
    slot.outputSize = static_cast<std::size_t>(codec.writer.written());
}

struct PoolDeleter {
    void operator()(lzp::WorkerPool* pool) const noexcept { lzp::destroyPool(pool); }
};
using PoolPtr = std::unique_ptr<lzp::WorkerPool, PoolDeleter>;

PoolPtr makePool(unsigned threads) {
    return PoolPtr(lzp::createPool(threads, kPieceCapacity, kPieceCapacity));
}

// Runs `job` over `pieces` through the pool, feeding a slot whenever one is
// free and taking results in order otherwise, as a frame's driver does.
std::vector<Bytes> runAll(lzp::WorkerPool& pool, lzp::BlockJob job,
                          const std::vector<Bytes>& pieces) {
    static const std::size_t capacity = kPieceCapacity;
    lzp::beginJobs(pool, job, &capacity);
    std::vector<Bytes> results;
    std::size_t next = 0;
    while (results.size() < pieces.size()) {
        lzp::PoolSlot* slot = next < pieces.size() ? lzp::nextFree(pool) : nullptr;
        if (slot != nullptr) {
            std::copy(pieces[next].begin(), pieces[next].end(), slot->input);
            slot->inputSize = pieces[next].size();
            slot->tag = next++;
            lzp::submit(pool, *slot);
            continue;
        }
        lzp::PoolSlot* done = lzp::waitOldest(pool);
        EXPECT_NE(done, nullptr);
        EXPECT_EQ(done->tag, results.size());
        EXPECT_EQ(done->result, VEMO_OK) << "piece " << done->tag;
        results.emplace_back(done->bytes, done->bytes + done->outputSize);
        lzp::release(pool, *done);
    }
    EXPECT_EQ(lzp::waitOldest(pool), nullptr);
    return results;
}

// Pieces whose coding times differ by far: a large one before small ones,
// so that later blocks finish first while the results must still come in
// order; empty and one-byte pieces among them.
std::vector<Bytes> unevenPieces() {
    const Bytes text = test::readFile(test::fixturePath("alice29.txt"));
    std::vector<Bytes> pieces;
    pieces.emplace_back(text.begin(), text.begin() + 150000);
    pieces.push_back(test::randomBytes(200000, 256, 1));
    pieces.emplace_back();
    pieces.push_back({0x41});
    for (std::uint32_t i = 0; i < 12; ++i) {
        pieces.push_back(test::randomBytes(100 + 997 * i, 4 + i, i + 2));
    }
    pieces.emplace_back(text.begin() + 1000, text.begin() + 61000);
    return pieces;
}

class WorkerPoolThreads : public ::testing::TestWithParam<unsigned> {};

TEST_P(WorkerPoolThreads, CodesEveryBlockAsAloneAndReturnsThemInOrder) {
    const PoolPtr pool = makePool(GetParam());
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(lzp::poolThreads(*pool), GetParam());
    const std::vector<Bytes> pieces = unevenPieces();
    const std::vector<Bytes> streams = runAll(*pool, compressJob, pieces);
    ASSERT_EQ(streams.size(), pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_EQ(streams[i], test::compressBytes(pieces[i])) << "piece " << i;
    }
    // The same pool, another job: back to the pieces.
    EXPECT_EQ(runAll(*pool, decompressJob, streams), pieces);
}

TEST_P(WorkerPoolThreads, StoppingWithBlocksInFlightLeavesThePoolUsable) {
    const PoolPtr pool = makePool(GetParam());
    ASSERT_NE(pool, nullptr);
    static const std::size_t capacity = kPieceCapacity;
    lzp::beginJobs(*pool, compressJob, &capacity);
    const Bytes noise = test::randomBytes(kPieceCapacity / 2, 256, 7);
    unsigned inFlight = 0;
    while (lzp::PoolSlot* slot = lzp::nextFree(*pool)) {
        std::copy(noise.begin(), noise.end(), slot->input);
        slot->inputSize = noise.size();
        lzp::submit(*pool, *slot);
        ++inFlight;
    }
    EXPECT_EQ(inFlight, GetParam() * lzp::kSlotsPerWorker);
    // Like a caller whose write failed: it takes one result and gives up.
    lzp::PoolSlot* first = lzp::waitOldest(*pool);
    ASSERT_NE(first, nullptr);
    lzp::release(*pool, *first);
    EXPECT_TRUE(lzp::inFlight(*pool));
    lzp::drain(*pool);
    EXPECT_FALSE(lzp::inFlight(*pool));
    const std::vector<Bytes> pieces = unevenPieces();
    EXPECT_EQ(runAll(*pool, decompressJob, runAll(*pool, compressJob, pieces)), pieces);
}

TEST_P(WorkerPoolThreads, IsDestroyedWithBlocksStillQueued) {
    PoolPtr pool = makePool(GetParam());
    ASSERT_NE(pool, nullptr);
    static const std::size_t capacity = kPieceCapacity;
    lzp::beginJobs(*pool, compressJob, &capacity);
    while (lzp::PoolSlot* slot = lzp::nextFree(*pool)) {
        slot->inputSize = kPieceCapacity / 4;
        lzp::submit(*pool, *slot);
    }
    pool.reset();  // joins the workers; the sanitizers see what it leaves
}

INSTANTIATE_TEST_SUITE_P(OneAndTwo, WorkerPoolThreads, ::testing::Values(1u, 2u));

TEST(ThreadSetting, IsKeptAcrossCallsAndReleased) {
    const ContextPtr context = makeContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(threads(*context), 0u);
    const struct {
        unsigned asked;
        unsigned workers;
    } steps[] = {{1, 0}, {2, 2}, {2, 2}, {0, 0}, {2, 2}, {1, 0}, {2, 2}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.asked);
        EXPECT_TRUE(setThreads(*context, step.asked));
        EXPECT_EQ(threads(*context), step.workers);
        // A plain stream is coded the same with workers or without.
        const Bytes input = test::randomBytes(5000, 16, step.asked);
        Bytes output(vemo_compress_bound(input.size()));
        std::size_t size = 0;
        ASSERT_EQ(vemo_compress_buffer(context.get(), input.data(), input.size(), output.data(),
                                       output.size(), &size),
                  VEMO_OK);
        output.resize(size);
        EXPECT_EQ(output, test::compressBytes(input));
    }
    // The context goes with its two workers still set: they are released.
    EXPECT_GT(threadSize(), contextSize());
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Workers the system cannot give: a child process whose address space
// holds its context and a little more asks for eight, is refused whole,
// and still codes on its own thread.
TEST(ThreadSettingDeathTest, ReportsMemoryItCannotHaveAndKeepsNoWorker) {
#if defined(VEMO_TESTS_EMULATED)
    // qemu-user's own mappings share the address space the limit bounds, so
    // the room left for workers is the emulator's guess, not the program's.
    GTEST_SKIP() << "under an emulator the address space limited is the emulator's own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vemo_context* context = vemo_create_context();
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            // Room for about one worker beyond what the process maps now.
            FILE* statm = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
                std::_Exit(3);
            }
            std::fclose(statm);
            limit.rlim_cur = pages * 4096 + vemo_thread_size() + (std::size_t{32} << 20);
            setrlimit(RLIMIT_AS, &limit);
            const int result = vemo_set_threads(context, 8);
            const bool noWorker = vemo_threads(context) == 0;
            const Bytes input = test::randomBytes(1000, 8, 1);
            Bytes output(vemo_compress_bound(input.size()));
            std::size_t size = 0;
            const bool codes = vemo_compress_buffer(context, input.data(), input.size(),
                                                    output.data(), output.size(), &size) == VEMO_OK;
            vemo_destroy_context(context);
            std::_Exit(result == -1 && noWorker && codes ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace vemo

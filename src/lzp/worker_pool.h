// A pool of worker threads for blocks coded one independent of another:
// the calling thread hands in blocks in order, the workers code them side
// by side, and the calling thread takes the results back in the same order.
// Each worker has a Codec of its own and a ring for the parse of its block
// by another worker; each block in flight has a slot, an input and an
// output buffer. Everything is allocated once, by createPool; coding a
// block allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzp/lzp_codec.h"
#include "vemo/vemo.h"

namespace vemo::lzp {

// Blocks in flight per worker: one being coded while the next waits, so a
// worker never idles while the calling thread reads or writes.
inline constexpr unsigned kSlotsPerWorker = 2;

// One block: the calling thread fills `input`, `inputSize` and what else
// its job reads (`code`, `check`, `tag`), the job the rest: its
// `outputSize` bytes at `bytes` (in `output`, or in `input` when the block
// is its own result), `result` and `hash`.
struct PoolSlot {
    std::uint8_t* input = nullptr;
    std::uint8_t* output = nullptr;
    std::size_t inputSize = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t outputSize = 0;
    vemo_result result = VEMO_OK;
    std::uint32_t code = 0;
    std::uint32_t check = 0;
    std::uint64_t hash = 0;
    std::uint64_t tag = 0;
    bool done = false;
};

// What a worker does with one slot, with its own codec; `data` is what
// beginJobs was given, shared by every worker and only read.
using BlockJob = void (*)(Codec& codec, PoolSlot& slot, const void* data) noexcept;

struct WorkerPool;

// A pool of `threads` workers (at least 1) with kSlotsPerWorker slots each,
// whose buffers hold `inputCapacity` and `outputCapacity` bytes; nullptr
// when memory or a thread cannot be had, and then nothing is left behind.
WorkerPool* createPool(unsigned threads, std::size_t inputCapacity,
                       std::size_t outputCapacity) noexcept;

// Stops the workers, once each has finished its current block, and frees
// everything; nothing for nullptr. Blocks still queued are never run.
void destroyPool(WorkerPool* pool) noexcept;

// Bytes createPool allocates per worker for these capacities.
std::size_t poolMemoryPerThread(std::size_t inputCapacity, std::size_t outputCapacity) noexcept;

unsigned poolThreads(const WorkerPool& pool) noexcept;

// Sets the job of the blocks to come; no block may be in flight. A job set
// with `usesCodec` false never reads the Codec it is passed, which may not
// have been made yet.
void beginJobs(WorkerPool& pool, BlockJob job, const void* data, bool usesCodec = true) noexcept;

// The slot for the next block, to fill and then submit; nullptr while every
// slot is in flight (take the oldest result first).
PoolSlot* nextFree(WorkerPool& pool) noexcept;

// Queues the slot nextFree gave for a worker.
void submit(WorkerPool& pool, PoolSlot& slot) noexcept;

// The oldest block submitted and not yet released, once its job has
// finished; nullptr when none is in flight.
PoolSlot* waitOldest(WorkerPool& pool) noexcept;

// As waitOldest without the wait: nullptr also while the oldest block's job
// is still running.
PoolSlot* oldestIfDone(WorkerPool& pool) noexcept;

// Whether any block is submitted and not yet released.
bool inFlight(const WorkerPool& pool) noexcept;

// Says that every block of the run is submitted: from then on until the
// next beginJobs or submit, the workers left without a block take the
// tasks of askForHelp. Before, a worker waiting for a block the calling
// thread is still reading would take on a task that outlasts that wait.
void endOfBlocks(WorkerPool& pool) noexcept;

// Something one worker asks another to run beside its own job: how the
// last blocks of a run, which would leave workers idle, get two threads.
struct HelpTask {
    void (*run)(void* data) noexcept;
    void* data;
};

// Called from a job: hands `task` to a worker that has no block and would
// otherwise sleep, once every block is in (endOfBlocks). Returns false,
// and `task` will not run, when no worker is free for it. A task queued is
// run whatever follows, destroyPool included, so a job may wait for it.
bool askForHelp(WorkerPool& pool, HelpTask task) noexcept;

// Gives back the slot waitOldest returned.
void release(WorkerPool& pool, PoolSlot& slot) noexcept;

// Waits for every block in flight and releases it, its result unread: how a
// caller that stopped early leaves the pool ready for the next run.
void drain(WorkerPool& pool) noexcept;

}  // namespace vemo::lzp

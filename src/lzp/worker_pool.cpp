// The slots form a ring: blocks are submitted, started and released in one
// order, so three counters say where each stands, and a slot is free when
// fewer than slotCount blocks are between the first released and the last
// submitted. One mutex guards the counters, the `done` flags and the tasks
// asked for; workers sleep on `workReady`, the calling thread on `jobDone`.
// A worker takes a task before a block: a task serves a block already
// being coded, which the output waits for first.
#include "lzp/worker_pool.h"

#include <cassert>
#include <cstdlib>
#include <new>

#include "lzp/pipelined_encoder.h"
#include "system/system_memory.h"
#include "system/system_thread.h"

namespace vemo::lzp {

struct Worker {
    WorkerPool* pool = nullptr;
    // Allocated by createPool; made (`made`) by the worker itself.
    Codec* codec = nullptr;
    bool made = false;
    // Where another worker parses this one's block (Codec::helpers).
    ParseRing* ring = nullptr;
    system::Thread thread;
};

struct WorkerPool {
    system::Mutex mutex;
    system::Condition workReady;
    system::Condition jobDone;
    BlockJob job = nullptr;
    const void* jobData = nullptr;
    bool jobUsesCodec = true;
    unsigned threadCount = 0;
    unsigned slotCount = 0;
    unsigned running = 0;         // threads started
    std::uint64_t submitted = 0;  // blocks handed to the workers
    std::uint64_t started = 0;    // blocks a worker took
    std::uint64_t released = 0;   // blocks the calling thread gave back
    bool stopping = false;
    bool allIn = false;         // endOfBlocks
    unsigned idle = 0;          // workers asleep on workReady
    unsigned taskCount = 0;     // tasks asked for and not yet taken
    HelpTask* tasks = nullptr;  // room for threadCount
    Worker* workers = nullptr;
    PoolSlot* slots = nullptr;
};

namespace {

void runWorker(void* argument) noexcept {
    Worker& worker = *static_cast<Worker*>(argument);
    WorkerPool& pool = *worker.pool;
    system::lock(pool.mutex);
    for (;;) {
        while (pool.taskCount == 0 && !pool.stopping && pool.started == pool.submitted) {
            ++pool.idle;
            system::wait(pool.workReady, pool.mutex);
            --pool.idle;
        }
        if (pool.taskCount != 0) {
            const HelpTask task = pool.tasks[--pool.taskCount];
            system::unlock(pool.mutex);
            task.run(task.data);
            system::lock(pool.mutex);
            continue;
        }
        if (pool.stopping) {
            break;
        }
        PoolSlot& slot = pool.slots[pool.started % pool.slotCount];
        ++pool.started;
        const BlockJob job = pool.job;
        const void* data = pool.jobData;
        const bool usesCodec = pool.jobUsesCodec;
        system::unlock(pool.mutex);
        if (usesCodec && !worker.made) {
            new (worker.codec) Codec;
            worker.codec->helpers = {&pool, worker.ring, handParse, codeHandedOver};
            worker.made = true;
        }
        job(*worker.codec, slot, data);
        system::lock(pool.mutex);
        slot.done = true;
        system::signal(pool.jobDone);
    }
    system::unlock(pool.mutex);
}

// Everything createPool made, in reverse, the workers' threads first; what
// it had not made yet is null or zero.
void dismantle(WorkerPool* pool) {
    {
        const system::Locked held(pool->mutex);
        pool->stopping = true;
        system::broadcast(pool->workReady);
    }
    for (unsigned i = 0; i < pool->running; ++i) {
        system::joinThread(pool->workers[i].thread);
    }
    if (pool->slots != nullptr) {
        for (unsigned i = 0; i < pool->slotCount; ++i) {
            system::freeLarge(pool->slots[i].input);
        }
        std::free(pool->slots);
    }
    if (pool->workers != nullptr) {
        for (unsigned i = 0; i < pool->threadCount; ++i) {
            if (pool->workers[i].codec != nullptr) {
                if (pool->workers[i].made) {
                    pool->workers[i].codec->~Codec();
                }
                system::freeLarge(pool->workers[i].codec);
            }
            destroyRing(pool->workers[i].ring);
        }
        std::free(pool->workers);
    }
    std::free(pool->tasks);
    system::destroyCondition(pool->jobDone);
    system::destroyCondition(pool->workReady);
    system::destroyMutex(pool->mutex);
    pool->~WorkerPool();
    std::free(pool);
}

bool makeSync(WorkerPool& pool) {
    if (!system::initMutex(pool.mutex)) {
        return false;
    }
    if (system::initCondition(pool.workReady)) {
        if (system::initCondition(pool.jobDone)) {
            return true;
        }
        system::destroyCondition(pool.workReady);
    }
    system::destroyMutex(pool.mutex);
    return false;
}

// Input and output of a slot in one allocation, the output starting on a
// cache line.
std::size_t slotBytes(std::size_t inputCapacity, std::size_t outputCapacity) {
    return (inputCapacity + 63) / 64 * 64 + outputCapacity;
}

}  // namespace

std::size_t poolMemoryPerThread(std::size_t inputCapacity, std::size_t outputCapacity) noexcept {
    return sizeof(Codec) + kSlotsPerWorker * slotBytes(inputCapacity, outputCapacity) +
           sizeof(Worker) + kSlotsPerWorker * sizeof(PoolSlot) + ringMemory() + sizeof(HelpTask);
}

WorkerPool* createPool(unsigned threads, std::size_t inputCapacity,
                       std::size_t outputCapacity) noexcept {
    if (threads == 0) {
        return nullptr;
    }
    void* memory = std::malloc(sizeof(WorkerPool));
    if (memory == nullptr) {
        return nullptr;
    }
    auto* pool = new (memory) WorkerPool;
    if (!makeSync(*pool)) {
        pool->~WorkerPool();
        std::free(pool);
        return nullptr;
    }
    pool->threadCount = threads;
    pool->slotCount = threads * kSlotsPerWorker;
    pool->workers = static_cast<Worker*>(std::calloc(threads, sizeof(Worker)));
    pool->slots = static_cast<PoolSlot*>(std::calloc(pool->slotCount, sizeof(PoolSlot)));
    pool->tasks = static_cast<HelpTask*>(std::calloc(threads, sizeof(HelpTask)));
    if (pool->workers == nullptr || pool->slots == nullptr || pool->tasks == nullptr) {
        dismantle(pool);
        return nullptr;
    }
    for (unsigned i = 0; i < pool->slotCount; ++i) {
        PoolSlot& slot = *new (&pool->slots[i]) PoolSlot;
        // Blocks are copied in and out in order: small pages, which a
        // fresh slot faults in faster than huge ones.
        slot.input = static_cast<std::uint8_t*>(
            system::allocateSequential(slotBytes(inputCapacity, outputCapacity)));
        if (slot.input == nullptr) {
            dismantle(pool);
            return nullptr;
        }
        slot.output = slot.input + (inputCapacity + 63) / 64 * 64;
    }
    for (unsigned i = 0; i < threads; ++i) {
        Worker& worker = *new (&pool->workers[i]) Worker;
        worker.pool = pool;
        void* codecMemory = system::allocateLarge(sizeof(Codec));
        if (codecMemory == nullptr) {
            dismantle(pool);
            return nullptr;
        }
        worker.codec = static_cast<Codec*>(codecMemory);
        worker.ring = createRing();
        if (worker.ring == nullptr) {
            dismantle(pool);
            return nullptr;
        }
    }
    for (unsigned i = 0; i < threads; ++i) {
        if (!system::startThread(pool->workers[i].thread, runWorker, &pool->workers[i])) {
            dismantle(pool);
            return nullptr;
        }
        pool->running = i + 1;
    }
    return pool;
}

void destroyPool(WorkerPool* pool) noexcept {
    if (pool != nullptr) {
        dismantle(pool);
    }
}

unsigned poolThreads(const WorkerPool& pool) noexcept { return pool.threadCount; }

void beginJobs(WorkerPool& pool, BlockJob job, const void* data, bool usesCodec) noexcept {
    const system::Locked held(pool.mutex);
    assert(pool.submitted == pool.released);
    pool.job = job;
    pool.jobData = data;
    pool.jobUsesCodec = usesCodec;
    pool.allIn = false;
}

PoolSlot* nextFree(WorkerPool& pool) noexcept {
    // Only the calling thread changes `submitted` and `released`.
    if (pool.submitted - pool.released == pool.slotCount) {
        return nullptr;
    }
    return &pool.slots[pool.submitted % pool.slotCount];
}

void submit(WorkerPool& pool, PoolSlot& slot) noexcept {
    const system::Locked held(pool.mutex);
    assert(&slot == &pool.slots[pool.submitted % pool.slotCount]);
    slot.done = false;
    ++pool.submitted;
    pool.allIn = false;
    system::signal(pool.workReady);
}

void endOfBlocks(WorkerPool& pool) noexcept {
    // Only the calling thread sets and clears allIn.
    if (!pool.allIn) {
        const system::Locked held(pool.mutex);
        pool.allIn = true;
    }
}

bool askForHelp(WorkerPool& pool, HelpTask task) noexcept {
    const system::Locked held(pool.mutex);
    // A sleeper is free once the blocks queued and the tasks asked for
    // before have each taken one.
    if (!pool.allIn || pool.stopping ||
        pool.idle <= pool.taskCount + (pool.submitted - pool.started)) {
        return false;
    }
    pool.tasks[pool.taskCount++] = task;
    system::signal(pool.workReady);
    return true;
}

PoolSlot* waitOldest(WorkerPool& pool) noexcept {
    if (pool.released == pool.submitted) {
        return nullptr;
    }
    PoolSlot& slot = pool.slots[pool.released % pool.slotCount];
    const system::Locked held(pool.mutex);
    while (!slot.done) {
        system::wait(pool.jobDone, pool.mutex);
    }
    return &slot;
}

PoolSlot* oldestIfDone(WorkerPool& pool) noexcept {
    if (pool.released == pool.submitted) {
        return nullptr;
    }
    PoolSlot& slot = pool.slots[pool.released % pool.slotCount];
    const system::Locked held(pool.mutex);
    return slot.done ? &slot : nullptr;
}

bool inFlight(const WorkerPool& pool) noexcept { return pool.released != pool.submitted; }

void release(WorkerPool& pool, PoolSlot& slot) noexcept {
    const system::Locked held(pool.mutex);
    assert(&slot == &pool.slots[pool.released % pool.slotCount] && slot.done);
    (void)slot;
    ++pool.released;
}

void drain(WorkerPool& pool) noexcept {
    while (PoolSlot* slot = waitOldest(pool)) {
        release(pool, *slot);
    }
}

}  // namespace vemo::lzp

// The library's own threads, mutex and condition variable: what the worker
// pool rests on, checked where a fault would show as a wrong count or a
// lost wake-up (which hangs, so the wait below is bounded by CTest's
// timeout, not by a timer here).
#include <gtest/gtest.h>

#include <cstdint>

#include "system/system_thread.h"

#if !defined(_WIN32)
#include <csignal>
#endif

namespace vemo {
namespace {

struct Counter {
    system::Mutex mutex;
    std::uint64_t count = 0;
    int rounds = 0;
};

void countUnderLock(void* argument) noexcept {
    auto& counter = *static_cast<Counter*>(argument);
    for (int i = 0; i < counter.rounds; ++i) {
        const system::Locked held(counter.mutex);
        // A read and a write apart, so that two threads inside at once lose
        // counts.
        const std::uint64_t seen = counter.count;
        counter.count = seen + 1;
    }
}

TEST(SystemThread, MutexKeepsEveryIncrementOfManyThreads) {
    Counter counter;
    counter.rounds = 20000;
    ASSERT_TRUE(system::initMutex(counter.mutex));
    system::Thread threads[4];
    for (auto& thread : threads) {
        ASSERT_TRUE(system::startThread(thread, countUnderLock, &counter));
    }
    countUnderLock(&counter);
    for (auto& thread : threads) {
        system::joinThread(thread);
    }
    EXPECT_EQ(counter.count, 5u * 20000u);
    system::destroyMutex(counter.mutex);
}

// Two threads take turns through one condition variable: each waits for
// its own parity of `turn`, so a lost or a spurious wake-up that was not
// looped over would hang or break the order recorded.
struct TakingTurns {
    system::Mutex mutex;
    system::Condition changed;
    int turn = 0;
    int order[200] = {};
};

void takeOddTurns(void* argument) noexcept {
    auto& turns = *static_cast<TakingTurns*>(argument);
    const system::Locked held(turns.mutex);
    while (turns.turn < 200) {
        if (turns.turn % 2 == 1) {
            turns.order[turns.turn] = 1;
            ++turns.turn;
            system::broadcast(turns.changed);
        } else {
            system::wait(turns.changed, turns.mutex);
        }
    }
}

TEST(SystemThread, ConditionHandsTurnsBackAndForth) {
    TakingTurns turns;
    ASSERT_TRUE(system::initMutex(turns.mutex));
    ASSERT_TRUE(system::initCondition(turns.changed));
    system::Thread other;
    ASSERT_TRUE(system::startThread(other, takeOddTurns, &turns));
    {
        const system::Locked held(turns.mutex);
        while (turns.turn < 200) {
            if (turns.turn % 2 == 0) {
                turns.order[turns.turn] = 2;
                ++turns.turn;
                system::signal(turns.changed);
            } else {
                system::wait(turns.changed, turns.mutex);
            }
        }
    }
    system::joinThread(other);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(turns.order[i], i % 2 == 0 ? 2 : 1) << "turn " << i;
    }
    system::destroyCondition(turns.changed);
    system::destroyMutex(turns.mutex);
}

#if !defined(_WIN32)
// Which of the signals a program catches a library thread has blocked.
struct SignalMask {
    bool interrupt = false;
    bool terminate = false;
    bool hangUp = false;
    bool fault = true;
};

void readSignalMask(void* argument) noexcept {
    auto& mask = *static_cast<SignalMask*>(argument);
    sigset_t current;
    sigemptyset(&current);
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    mask.interrupt = sigismember(&current, SIGINT) == 1;
    mask.terminate = sigismember(&current, SIGTERM) == 1;
    mask.hangUp = sigismember(&current, SIGHUP) == 1;
    mask.fault = sigismember(&current, SIGSEGV) == 1;
}

// A program's handlers run on its own threads: one that blocks its signals
// while it changes what its handler reads (vemoz's unfinished output) must
// not see the handler run on a library worker meanwhile. A fault of the
// worker's own still reaches its handler; the caller's mask is left as it
// was.
TEST(SystemThread, StartsWithTheProgramsSignalsBlocked) {
    sigset_t before;
    sigemptyset(&before);
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    SignalMask mask;
    system::Thread other;
    ASSERT_TRUE(system::startThread(other, readSignalMask, &mask));
    system::joinThread(other);
    EXPECT_TRUE(mask.interrupt && mask.terminate && mask.hangUp);
    EXPECT_FALSE(mask.fault);
    sigset_t after;
    sigemptyset(&after);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
    EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}
#endif

}  // namespace
}  // namespace vemo

// The library's threads on Windows: CreateThread, slim reader/writer locks
// (taken exclusively) and condition variables, all of the kernel32 of
// Vista and later. SRW locks and condition variables need no destruction
// and cannot fail to initialise.
#include <windows.h>

#include <new>

#include "system/system_thread.h"

namespace vemo::system {
namespace {

// Placement new builds the system's objects inside these byte arrays, so one larger than its array
// would overwrite memory beyond it.
static_assert(sizeof(HANDLE) <= sizeof(Thread::handle));
static_assert(sizeof(SRWLOCK) <= sizeof(Mutex::handle));
static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition::handle));

// Valid only once startThread or the matching init has constructed the object in the storage.
HANDLE& handleOf(Thread& thread) { return *std::launder(reinterpret_cast<HANDLE*>(thread.handle)); }
SRWLOCK& handleOf(Mutex& mutex) { return *std::launder(reinterpret_cast<SRWLOCK*>(mutex.handle)); }
CONDITION_VARIABLE& handleOf(Condition& condition) {
    return *std::launder(reinterpret_cast<CONDITION_VARIABLE*>(condition.handle));
}

// Gives main the signature and calling convention CreateThread requires.
DWORD WINAPI runThread(LPVOID argument) {
    const Thread& thread = *static_cast<Thread*>(argument);
    thread.main(thread.argument);
    return 0;
}

}  // namespace

bool startThread(Thread& thread, ThreadMain main, void* argument) noexcept {
    // Both fields are set before CreateThread, since the new thread may read them before that call
    // returns.
    thread.main = main;
    thread.argument = argument;
    HANDLE* handle = new (thread.handle) HANDLE{};
    *handle = CreateThread(nullptr, 0, runThread, &thread, 0, nullptr);
    // CreateThread reports failure as null, which leaves no handle to wait for or close.
    return *handle != nullptr;
}

void joinThread(Thread& thread) noexcept {
    (void)WaitForSingleObject(handleOf(thread), INFINITE);
    (void)CloseHandle(handleOf(thread));
}

bool initMutex(Mutex& mutex) noexcept {
    InitializeSRWLock(new (mutex.handle) SRWLOCK{});
    return true;
}

void destroyMutex(Mutex&) noexcept {}

// An SRW lock is not recursive: a thread that locks it again while holding it deadlocks.
void lock(Mutex& mutex) noexcept { AcquireSRWLockExclusive(&handleOf(mutex)); }

void unlock(Mutex& mutex) noexcept { ReleaseSRWLockExclusive(&handleOf(mutex)); }

bool initCondition(Condition& condition) noexcept {
    InitializeConditionVariable(new (condition.handle) CONDITION_VARIABLE{});
    return true;
}

void destroyCondition(Condition&) noexcept {}

// The final 0 says the lock is held exclusively, as lock() takes it.
void wait(Condition& condition, Mutex& mutex) noexcept {
    (void)SleepConditionVariableSRW(&handleOf(condition), &handleOf(mutex), INFINITE, 0);
}

// A wake with no waiter is not remembered, so waiters must check their state under the mutex
// first.
void signal(Condition& condition) noexcept { WakeConditionVariable(&handleOf(condition)); }

void broadcast(Condition& condition) noexcept { WakeAllConditionVariable(&handleOf(condition)); }

}  // namespace vemo::system

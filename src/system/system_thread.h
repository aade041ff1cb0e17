// What the library needs of the system's threads: start and join one, a
// mutex and a condition variable, nothing more. One implementation per
// system lives beside this header (system_thread_posix.cpp over POSIX
// threads, system_thread_windows.cpp over the Win32 calls) and the build
// picks one. The library's own threads come from here alone: std::thread
// and std::mutex would need the C++ runtime, which libvemo does without.
//
// The objects hold the system's handles in storage of their own, so this
// header needs no system header; each implementation checks that its
// handles fit. None of them may be copied or moved once initialised.
#pragma once

#include <cstddef>

namespace vemo::system {

using ThreadMain = void (*)(void* argument) noexcept;

struct Thread {
    ThreadMain main = nullptr;
    void* argument = nullptr;
    alignas(16) unsigned char handle[16];
};

struct Mutex {
    alignas(16) unsigned char handle[64];
};

struct Condition {
    alignas(16) unsigned char handle[64];
};

// Starts a thread that runs main(argument); false when the system has no
// thread to give, and nothing started. `thread` stays where it is until
// joinThread returns.
bool startThread(Thread& thread, ThreadMain main, void* argument) noexcept;

// Waits for the thread of a successful startThread to return from its main.
void joinThread(Thread& thread) noexcept;

// False when the system refuses (out of resources); then nothing is to be
// destroyed.
bool initMutex(Mutex& mutex) noexcept;
void destroyMutex(Mutex& mutex) noexcept;
void lock(Mutex& mutex) noexcept;
void unlock(Mutex& mutex) noexcept;

bool initCondition(Condition& condition) noexcept;
void destroyCondition(Condition& condition) noexcept;
// Releases `mutex`, which the caller holds, waits for a signal and takes the
// mutex again before returning. It may also return without a signal, so
// callers wait in a loop over the state they wait for.
void wait(Condition& condition, Mutex& mutex) noexcept;
// Wakes one waiter, or all of them.
void signal(Condition& condition) noexcept;
void broadcast(Condition& condition) noexcept;

// Holds a mutex for as long as it lives.
class Locked {
public:
    explicit Locked(Mutex& mutex) noexcept : held(mutex) { lock(held); }
    ~Locked() { unlock(held); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& held;
};

}  // namespace vemo::system

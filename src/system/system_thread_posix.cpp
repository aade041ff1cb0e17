// The library's threads on POSIX systems: POSIX threads, whose calls live in
// the C library (glibc since 2.34, musl, the BSDs, macOS).
#include <pthread.h>
#include <csignal>

#include <new>

#include "system/system_thread.h"

namespace vemo::system {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(Thread::handle));
static_assert(alignof(pthread_t) <= alignof(Thread));
static_assert(sizeof(pthread_mutex_t) <= sizeof(Mutex::handle));
static_assert(alignof(pthread_mutex_t) <= alignof(Mutex));
static_assert(sizeof(pthread_cond_t) <= sizeof(Condition::handle));
static_assert(alignof(pthread_cond_t) <= alignof(Condition));

pthread_t& handleOf(Thread& thread) {
    return *std::launder(reinterpret_cast<pthread_t*>(thread.handle));
}
pthread_mutex_t& handleOf(Mutex& mutex) {
    return *std::launder(reinterpret_cast<pthread_mutex_t*>(mutex.handle));
}
pthread_cond_t& handleOf(Condition& condition) {
    return *std::launder(reinterpret_cast<pthread_cond_t*>(condition.handle));
}

void* runThread(void* argument) {
    const Thread& thread = *static_cast<Thread*>(argument);
    thread.main(thread.argument);
    return nullptr;
}

}  // namespace

bool startThread(Thread& thread, ThreadMain main, void* argument) noexcept {
    thread.main = main;
    thread.argument = argument;
    auto* handle = new (thread.handle) pthread_t{};
    // The thread starts with every signal blocked but those of its own
    // faults, so that the program's handlers run on its own threads only: a
    // program that blocks its signals while it changes what a handler reads
    // (vemoz's unfinished output) would otherwise see the handler run here,
    // midway. A fault still reaches whoever handles it (a sanitizer, a
    // crash reporter).
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    constexpr int kFaults[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT};
    for (const int fault : kFaults) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);
    const bool started = pthread_create(handle, nullptr, runThread, &thread) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

void joinThread(Thread& thread) noexcept { (void)pthread_join(handleOf(thread), nullptr); }

bool initMutex(Mutex& mutex) noexcept {
    return pthread_mutex_init(new (mutex.handle) pthread_mutex_t{}, nullptr) == 0;
}

void destroyMutex(Mutex& mutex) noexcept { (void)pthread_mutex_destroy(&handleOf(mutex)); }

void lock(Mutex& mutex) noexcept { (void)pthread_mutex_lock(&handleOf(mutex)); }

void unlock(Mutex& mutex) noexcept { (void)pthread_mutex_unlock(&handleOf(mutex)); }

bool initCondition(Condition& condition) noexcept {
    return pthread_cond_init(new (condition.handle) pthread_cond_t{}, nullptr) == 0;
}

void destroyCondition(Condition& condition) noexcept {
    (void)pthread_cond_destroy(&handleOf(condition));
}

void wait(Condition& condition, Mutex& mutex) noexcept {
    (void)pthread_cond_wait(&handleOf(condition), &handleOf(mutex));
}

void signal(Condition& condition) noexcept { (void)pthread_cond_signal(&handleOf(condition)); }

void broadcast(Condition& condition) noexcept {
    (void)pthread_cond_broadcast(&handleOf(condition));
}

}  // namespace vemo::system

/*
 * Runs a callback on a POSIX thread behind a heap-allocated handle, and supplies a monotonic
 * millisecond clock and a sleep. The handle carries the callback into the new thread and remembers
 * whether it was joined, so waiting twice is harmless. Closing joins first if nobody has, except
 * from the thread itself, which is detached instead.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/platform.h"

namespace dravok::platform {

struct Thread {
    pthread_t id;
    ThreadFunction fn;
    void* argument;
    bool joined = false;
};

namespace {

void* Trampoline(void* raw) {
    auto* thread = static_cast<Thread*>(raw);
    // Nothing reads the record after fn returns: fn may have closed its own handle, which deletes
    // it.
    thread->fn(thread->argument);
    return nullptr;
}

}  // namespace

Thread* StartThread(ThreadFunction fn, void* argument) {
    auto* thread = new (std::nothrow) Thread{};
    if (thread == nullptr) return nullptr;
    thread->fn = fn;
    thread->argument = argument;
    // The new thread may read fn and argument at once, so both are set before this call.
    if (pthread_create(&thread->id, nullptr, Trampoline, thread) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void JoinThread(Thread* thread) {
    if (thread == nullptr || thread->joined) return;
    pthread_join(thread->id, nullptr);
    thread->joined = true;
}

void CloseThread(Thread* thread) {
    if (thread == nullptr) return;
    // A thread handle outlives nothing it refers to: join a thread nobody
    // waited for, so that its resources go with the handle.
    if (!thread->joined && pthread_equal(thread->id, pthread_self()) == 0) JoinThread(thread);
    if (!thread->joined) pthread_detach(thread->id);
    delete thread;
}

bool IsCurrentThread(const Thread* thread) {
    return thread != nullptr && pthread_equal(thread->id, pthread_self()) != 0;
}

int CurrentThreadId() {
    return static_cast<int>(::syscall(SYS_gettid));
}

std::int64_t TickCount() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void SleepMs(unsigned milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted nanosleep leaves the remaining time in ts, so the next round sleeps only the
    // rest.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace dravok::platform

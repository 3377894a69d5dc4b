#include <windows.h>

#include <new>

#include "platform/platform.h"

namespace dravok::platform {

struct Thread {
    HANDLE handle;
    DWORD id;
    ThreadFunction fn;
    void* argument;
    bool joined = false;
};

namespace {

DWORD WINAPI Trampoline(LPVOID raw) {
    auto* thread = static_cast<Thread*>(raw);
    thread->fn(thread->argument);
    return 0;
}

}  // namespace

Thread* StartThread(ThreadFunction fn, void* argument) {
    auto* thread = new (std::nothrow) Thread{};
    if (thread == nullptr) return nullptr;
    thread->fn = fn;
    thread->argument = argument;
    thread->handle = CreateThread(nullptr, 0, Trampoline, thread, 0, &thread->id);
    if (thread->handle == nullptr) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void JoinThread(Thread* thread) {
    if (thread == nullptr || thread->joined) return;
    WaitForSingleObject(thread->handle, INFINITE);
    thread->joined = true;
}

void CloseThread(Thread* thread) {
    if (thread == nullptr) return;
    // As on POSIX: a thread nobody waited for is joined, unless it is the
    // caller itself, which then runs on without its handle.
    if (!thread->joined && thread->id != GetCurrentThreadId()) JoinThread(thread);
    CloseHandle(thread->handle);
    delete thread;
}

bool IsCurrentThread(const Thread* thread) {
    return thread != nullptr && thread->id == GetCurrentThreadId();
}

int CurrentThreadId() {
    return static_cast<int>(GetCurrentThreadId());
}

std::int64_t TickCount() {
    // GetTickCount wraps after 49.7 days; its 64-bit form never does, so
    // differences of ticks stay right in a long-running host.
    return static_cast<std::int64_t>(GetTickCount64());
}

void SleepMs(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace dravok::platform

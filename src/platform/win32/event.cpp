#include <windows.h>

#include "platform/platform.h"

namespace dravok::platform {

// An event object is exactly the service: an auto-reset one's successful
// wait consumes the signal, and a Set with no waiter stays until the next
// wait; SetEvent is one call into the kernel, done before any waiter wakes.
struct Event::State {
    HANDLE handle;
};

Event::Event(Mode mode)
    : state_(new State{
          CreateEventW(nullptr, mode == Mode::kManualReset ? TRUE : FALSE, FALSE, nullptr)}) {}

Event::~Event() {
    if (state_->handle != nullptr) CloseHandle(state_->handle);
    delete state_;
}

void Event::Set() {
    SetEvent(state_->handle);
}

void Event::Reset() {
    ResetEvent(state_->handle);
}

bool Event::WaitMs(std::int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    // INFINITE is 0xFFFFFFFF: longer limits stop just short of it.
    DWORD limit = milliseconds >= 0xFFFFFFFE ? 0xFFFFFFFEu : static_cast<DWORD>(milliseconds);
    return WaitForSingleObject(state_->handle, limit) == WAIT_OBJECT_0;
}

void Event::Wait() {
    WaitForSingleObject(state_->handle, INFINITE);
}

}  // namespace dravok::platform

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/platform.h"

namespace dravok::platform {

struct Event::State {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manual = false;
};

Event::Event(Mode mode) : state_(new State) {
    state_->manual = mode == Mode::kManualReset;
}

Event::~Event() {
    delete state_;
}

void Event::Set() {
    // Notified under the lock: a waiter returns only after it has taken the
    // lock back, by which time this call no longer touches the state.
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->signalled = true;
    state_->changed.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->signalled = false;
}

bool Event::WaitMs(std::int64_t milliseconds) {
    std::unique_lock<std::mutex> guard(state_->lock);
    if (milliseconds < 0) milliseconds = 0;
    bool signalled = state_->changed.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                              [this] { return state_->signalled; });
    if (!state_->manual) state_->signalled = false;
    return signalled;
}

void Event::Wait() {
    std::unique_lock<std::mutex> guard(state_->lock);
    state_->changed.wait(guard, [this] { return state_->signalled; });
    if (!state_->manual) state_->signalled = false;
}

}  // namespace dravok::platform

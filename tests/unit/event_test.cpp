// The platform's event in both modes: what a Set leaves for later waits.
#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.h"

namespace {

using dravok::platform::Event;

TEST(Event, AutoResetSignalIsConsumedByOneWait) {
    Event event;
    EXPECT_FALSE(event.WaitMs(0));
    event.Set();
    EXPECT_TRUE(event.WaitMs(0));
    EXPECT_FALSE(event.WaitMs(0)) << "consumed";
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.WaitMs(0)) << "dropped";
}

TEST(Event, ManualResetSignalStaysUntilReset) {
    Event event(Event::Mode::kManualReset);
    EXPECT_FALSE(event.WaitMs(0));
    event.Set();
    EXPECT_TRUE(event.WaitMs(0));
    EXPECT_TRUE(event.WaitMs(0)) << "kept";
    event.Wait();
    event.Reset();
    EXPECT_FALSE(event.WaitMs(0));
}

TEST(Event, WaiterMayDestroyTheEventOnceItsWaitReturns) {
    // The setter's last touch of the event comes before the waiter wakes;
    // ASan and TSan see the event freed right after the wait.
    for (int round = 0; round < 200; ++round) {
        auto* event = new Event(Event::Mode::kManualReset);
        std::thread setter([event] { event->Set(); });
        event->Wait();
        delete event;
        setter.join();
    }
}

}  // namespace

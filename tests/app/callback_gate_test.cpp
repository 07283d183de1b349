// The gate between the application object and callbacks from threads it does not
// wait for.
#include "app/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/stop_signal.h"

using namespace vestrel;
using namespace std::chrono_literals;

// The callback holds the gate by blocking on release, so Close on the other thread must stay
// blocked until release is set, and a Run after Close must skip its function.
TEST(CallbackGate, CloseWaitsForTheRunningCallbackAndStopsLaterOnes) {
    app::CallbackGate gate;
    Event inside, release;
    std::atomic<bool> finished{false};
    std::thread callback([&] {
        gate.Run([&] {
            inside.Set();
            release.Wait();
            finished = true;
        });
    });
    ASSERT_TRUE(inside.WaitFor(5s));

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.Close();
        closed = true;
    });
    // The 50 ms pause gives Close time to return early if it were not waiting on the running
    // callback.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed) << "Close returned while a callback was still running";
    release.Set();
    closer.join();
    callback.join();
    EXPECT_TRUE(finished);

    bool ran = false;
    gate.Run([&] { ran = true; });
    EXPECT_FALSE(ran) << "a callback ran after Close";
}

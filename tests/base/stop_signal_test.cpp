/*
 * Tests StopSignal as a tree: WithCancel and WithTimeout derive a child and a cancel handle from a
 * parent, a fired parent fires every descendant, and a child never fires its parent. Also covered
 * are deadlines and the reason a signal fired, stop callbacks, a pollable wait handle, and
 * WaitAny, which waits on a signal, an Event and a deadline together.
 */
#include "base/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

using namespace vestrel;
using namespace std::chrono_literals;

// Cancelling the middle signal fires only its subtree; a sibling derived afterwards still fires
// with the parent, and its reason has kind Canceled.
TEST(StopSignal, DerivedFiresWithParentButNotTheOtherWay) {
    auto [parent, cancelParent] = StopSignal::WithCancel(StopSignal());
    auto [child, cancelChild] = StopSignal::WithCancel(parent);
    auto [grandchild, unused] = StopSignal::WithCancel(child);

    cancelChild.Cancel();
    EXPECT_TRUE(child.Stopped());
    EXPECT_TRUE(grandchild.Stopped());
    EXPECT_FALSE(parent.Stopped());

    auto [sibling, unused2] = StopSignal::WithCancel(parent);
    cancelParent.Cancel();
    EXPECT_TRUE(sibling.Stopped());
    EXPECT_TRUE(sibling.Reason().Is(ErrorKind::Canceled));
}

TEST(StopSignal, DerivedFromAFiredParentStartsFired) {
    auto [parent, cancel] = StopSignal::WithCancel(StopSignal());
    cancel.Cancel();
    auto [child, unused] = StopSignal::WithCancel(parent);
    EXPECT_TRUE(child.Stopped());
}

// The timeout fires with no cancel call; the child inherits the deadline and gets a Timeout
// reason, and the elapsed time must fall between 45 ms and 2 s.
TEST(StopSignal, DeadlineFiresByItselfAndPassesToChildren) {
    auto start = Clock::now();
    auto [timed, cancel] = StopSignal::WithTimeout(StopSignal(), 50ms);
    auto [child, unused] = StopSignal::WithCancel(timed);
    ASSERT_TRUE(child.Deadline().has_value());
    EXPECT_FALSE(timed.Stopped());
    EXPECT_TRUE(child.WaitFor(5s));
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 45ms);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(child.Reason().Is(ErrorKind::Timeout));
}

// The child asks for 2 h but its parent ends after 1 h, so both report the parent's deadline.
TEST(StopSignal, ChildDeadlineIsTheEarlierOfParentAndOwn) {
    auto [parent, c1] = StopSignal::WithTimeout(StopSignal(), 1h);
    auto [child, c2] = StopSignal::WithTimeout(parent, 2h);
    EXPECT_EQ(parent.Deadline(), child.Deadline());
}

// The drop registration ends with its block, so its callback never runs; cancelling twice still
// runs kept only once.
TEST(StopSignal, CallbackRunsOnceOnFireAndNotAfterUnregistering) {
    auto [signal, cancel] = StopSignal::WithCancel(StopSignal());
    std::atomic<int> kept = 0, dropped = 0;
    auto keep = signal.OnStop([&] { ++kept; });
    {
        auto drop = signal.OnStop([&] { ++dropped; });
    }
    cancel.Cancel();
    cancel.Cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    // Registering after the fact runs at once.
    auto late = signal.OnStop([&] { ++kept; });
    EXPECT_EQ(kept, 2);
}

TEST(StopSignal, WaitHandleBecomesReadableWhenFired) {
    auto [signal, cancel] = StopSignal::WithCancel(StopSignal());
    // A poll with timeout 0 finds nothing ready before the cancel; after the cancel from another
    // thread the handle turns readable within the 5 s wait.
    pollfd p{signal.WaitHandle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c.Cancel();
    });
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    t.join();
}

TEST(WaitAny, ReturnsOnTheFirstOfTwoSources) {
    struct Case {
        const char* name;
        bool setEvent;
        bool cancel;
        bool expectEvent;
    };
    for (const Case& c : {Case{"event", true, false, true}, Case{"stop", false, true, false},
                          Case{"deadline", false, false, false}}) {
        SCOPED_TRACE(c.name);
        auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
        Event event;
        std::thread t([&, cancelHandle = cancel] {
            std::this_thread::sleep_for(20ms);
            if (c.setEvent) event.Set();
            if (c.cancel) cancelHandle.Cancel();
        });
        auto start = Clock::now();
        // Only a hang reaches the 10 s deadline in the cases where the thread fires something,
        // while the deadline case uses 100 ms; the result is true only when the Event was what
        // ended the wait.
        bool gotEvent = WaitAny(stop, event, Clock::now() + (c.setEvent || c.cancel ? 10s : 100ms));
        auto elapsed = Clock::now() - start;
        t.join();
        EXPECT_EQ(gotEvent, c.expectEvent);
        EXPECT_LT(elapsed, 5s);
    }
}

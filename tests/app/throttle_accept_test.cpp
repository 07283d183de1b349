/*
 * Tests the per-transfer throttle on progress records, driven by a manual clock, and
 * PendingAccepts, through which a decision made elsewhere (a save directory and an accepted flag)
 * reaches the thread waiting for that transfer id. A slot is opened for an id, waited on with a
 * stop signal and a deadline, then closed with the same slot; Deliver reports whether an open slot
 * took the decision.
 */
#include <gtest/gtest.h>

#include <thread>

#include "app/pending_accepts.h"
#include "app/progress_throttle.h"

using namespace vestrel;
using namespace vestrel::app;
using namespace std::chrono_literals;

// Only "transfer" records are held back; worked for b: emitted at 120, held at 300 (180 ms later),
// emitted at 320 (200 ms later); after "failed" at 440, b's transfer at 445 goes out at once.
TEST(ProgressThrottle, BusyRecordsAtMostEveryIntervalPerTransfer) {
    ManualClock clock;
    ProgressThrottle throttle(200ms, clock.Fn());
    struct Step {
        int atMs;
        const char* id;
        const char* status;
        bool emitted;
    };
    // "transfer" every 50 ms: 0, 200, 400 go out (exactly 200 ms after the last one
    // counts); held-back records do not move the mark; "done" goes out at once and
    // clears the mark; another transfer has its own mark.
    const Step steps[] = {
        {0, "a", "accepted", true},    {50, "a", "transfer", false},  {100, "a", "transfer", false},
        {120, "b", "transfer", true},  {150, "a", "transfer", false}, {200, "a", "transfer", true},
        {250, "a", "transfer", false}, {300, "b", "transfer", false}, {320, "b", "transfer", true},
        {350, "a", "transfer", false}, {399, "a", "transfer", false}, {400, "a", "transfer", true},
        {410, "a", "transfer", false}, {420, "a", "done", true},      {430, "a", "transfer", true},
        {440, "b", "failed", true},    {445, "b", "transfer", true},  {450, "c", "waiting", true},
        {455, "c", "preparing", true},
    };
    auto start = clock.Now();
    for (const auto& s : steps) {
        clock.Set(start + std::chrono::milliseconds(s.atMs));
        EXPECT_EQ(throttle.ShouldEmit(s.id, s.status), s.emitted)
            << "at " << s.atMs << " ms, " << s.id << " " << s.status;
    }
}

// The page thread delivers after 20 ms, so Wait is already blocking when the decision arrives;
// after Close, a delivery to the same id finds no slot and returns false.
TEST(PendingAccepts, DecisionReachesTheWaitingRequest) {
    PendingAccepts pending;
    auto slot = pending.Open("t1");
    std::thread page([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(pending.Deliver("t1", {"/tmp/x", true}));
    });
    auto d = pending.Wait(slot, StopSignal(), Clock::now() + 5s);
    page.join();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->SaveDir, "/tmp/x");
    EXPECT_TRUE(d->Accepted);
    pending.Close("t1", slot);
    EXPECT_FALSE(pending.Deliver("t1", {"", true}));
}

// Wait gives nothing once the 30 ms deadline passes, and returns at once when the stop signal has
// already fired, despite the 5 s deadline.
TEST(PendingAccepts, NoDecisionBeforeTheDeadlineOrStop) {
    PendingAccepts pending;
    auto slot = pending.Open("t1");
    EXPECT_FALSE(pending.Wait(slot, StopSignal(), Clock::now() + 30ms).has_value());
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    cancel.Cancel();
    EXPECT_FALSE(pending.Wait(slot, stop, Clock::now() + 5s).has_value());
}

// A second Deliver on an undecided wait still returns true at once, and Wait gets the later
// decision, with Accepted false.
TEST(PendingAccepts, SecondDecisionNeverBlocksAndReplacesTheFirst) {
    PendingAccepts pending;
    auto slot = pending.Open("t1");
    EXPECT_TRUE(pending.Deliver("t1", {"/first", true}));
    EXPECT_TRUE(pending.Deliver("t1", {"", false}));
    auto d = pending.Wait(slot, StopSignal(), Clock::now() + 1s);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->Accepted);
}

// Opening t1 again gives a new slot; closing with the old slot leaves the new one registered, so
// the delivery sets only fresh.
TEST(PendingAccepts, ReopenedIdIsNotRemovedByTheOldRequest) {
    PendingAccepts pending;
    auto old = pending.Open("t1");
    auto fresh = pending.Open("t1");
    pending.Close("t1", old);
    EXPECT_TRUE(pending.Deliver("t1", {"", true}));
    EXPECT_TRUE(fresh->Decided.IsSet());
    EXPECT_FALSE(old->Decided.IsSet());
}

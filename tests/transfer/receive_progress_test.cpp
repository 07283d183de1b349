#include "transfer/receive_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace vestrel;
using namespace vestrel::transfer;
using namespace std::chrono_literals;

TEST(SpeedMeter, BytesPerSecondOverTheLastSecond) {
    SpeedMeter m;
    auto t0 = Clock::time_point(1h);
    m.Start(t0);
    EXPECT_EQ(m.Add(t0 + 500ms, 5'000'000), 10'000'000);  // since the start
    EXPECT_EQ(m.Add(t0 + 1000ms, 10'000'000), 10'000'000);
    // The rate changes: after a second of the new rate, only the new rate counts.
    m.Add(t0 + 1500ms, 11'000'000);
    EXPECT_EQ(m.Add(t0 + 2000ms, 12'000'000), 2'000'000);
    // No new sample within the window: the span reaches back to the last one.
    EXPECT_EQ(m.Add(t0 + 7000ms, 17'000'000), 1'000'000);

    // A sample at the very start: the speed so far (0) stands, no division by zero.
    SpeedMeter fresh;
    fresh.Start(t0);
    EXPECT_EQ(fresh.Add(t0, 100), 0);
}

TEST(SpeedMeter, CountsArrivingOutOfOrderNeverGoBackwards) {
    SpeedMeter m;
    auto t0 = Clock::time_point(1h);
    m.Start(t0);
    EXPECT_EQ(m.Add(t0 + 1s, 2000), 2000);
    // Read before the 2000 but noted after it: no bytes in the last second, not minus 1000.
    EXPECT_EQ(m.Add(t0 + 2s, 1000), 0);
}

namespace {
struct Collected {
    std::mutex mu;
    std::vector<models::TransferProgress> list;

    ReceiveReporter::Emit Emit() {
        return [this](models::TransferProgress p) {
            std::lock_guard lock(mu);
            list.push_back(std::move(p));
        };
    }
};
}  // namespace

TEST(ReceiveReporter, TransferRecordsOnlyBetweenAcceptedAndFinal) {
    Collected c;
    ReceiveReporter r(c.Emit(), "id", "f.txt", 100, "peer");
    r.Transfer([] { return 10; });  // before "accepted": dropped
    r.Accepted();
    r.Transfer([] { return 50; });
    r.Final(models::StatusDone, 100, {}, "/x/f.txt");
    r.Transfer([] { return 100; });  // after the final record: dropped
    r.Final(models::StatusFailed, 100, "again");
    ASSERT_EQ(c.list.size(), 3u);
    EXPECT_EQ(c.list[0].Status, "accepted");
    EXPECT_EQ(c.list[1].Status, "transfer");
    EXPECT_EQ(c.list[1].Transferred, 50);
    EXPECT_EQ(c.list[1].Direction, "receive");
    EXPECT_EQ(c.list[1].PeerName, "peer");
    EXPECT_EQ(c.list[2].Status, "done");
    EXPECT_EQ(c.list[2].FilePath, "/x/f.txt");
}

// A "transfer" record already on its way when the final record is made (its
// delivery is slow) still arrives before the final one.
TEST(ReceiveReporter, FinalRecordWaitsForRecordsOnTheirWay) {
    Collected c;
    std::atomic<bool> slowStarted = false;
    ReceiveReporter r(
        [&](models::TransferProgress p) {
            if (p.Status == "transfer" && p.Transferred == 1) {
                slowStarted = true;
                std::this_thread::sleep_for(200ms);
            }
            std::lock_guard lock(c.mu);
            c.list.push_back(std::move(p));
        },
        "id", "f", 10, "peer");
    r.Accepted();
    std::thread data([&] { r.Transfer([] { return 1; }); });
    while (!slowStarted) std::this_thread::yield();
    r.Final(models::StatusDone, 10);
    data.join();
    ASSERT_EQ(c.list.size(), 3u);
    EXPECT_EQ(c.list[1].Status, "transfer");
    EXPECT_EQ(c.list[2].Status, "done");
}

TEST(ReceiveReporter, ManyThreadsNeverDeliverAfterTheFinalRecord) {
    Collected c;
    ReceiveReporter r(c.Emit(), "id", "f", 10, "peer");
    r.Accepted();
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            while (!stop) r.Transfer([] { return 5; });
        });
    std::this_thread::sleep_for(20ms);
    r.Final(models::StatusFailed, 5, "x");
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& t : threads) t.join();
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.list.back().Status, "failed");
    EXPECT_GT(c.list.size(), 2u);
}

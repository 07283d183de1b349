#include "discovery/prober.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/socket.h"

namespace vestrel::discovery {
namespace {

using namespace std::chrono_literals;

constexpr auto waitLimit = 10s;  // only reached when something is broken

// Stands in for the connection attempt: each attempt waits until the test releases it
// with an outcome, so the test knows exactly which probe produced which callback.
struct ScriptedConnect {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int released = 0;
    std::vector<bool> outcomes;        // outcome of attempt i
    std::vector<std::string> targets;  // "ip:port" of attempt i
    bool abandoned = false;

    bool attempt(const std::string& ip, int port) {
        std::unique_lock lock(mu);
        int index = started++;
        targets.push_back(ip + ":" + std::to_string(port));
        cv.notify_all();
        cv.wait(lock, [&] { return released > index || abandoned; });
        return !abandoned && outcomes[size_t(index)];
    }
    // Waits until `n` attempts have begun.
    bool waitStarted(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, waitLimit, [&] { return started >= n; });
    }
    void release(bool outcome) {
        std::lock_guard lock(mu);
        outcomes.push_back(outcome);
        released++;
        cv.notify_all();
    }
    int startedCount() {
        std::lock_guard lock(mu);
        return started;
    }
    void abandon() {
        std::lock_guard lock(mu);
        abandoned = true;
        cv.notify_all();
    }
};

// What the callbacks reported, in order.
struct Reports {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<models::DeviceInfo> onlineRecords;

    void attach(Prober& prober) {
        prober.OnOnline = [this](const models::DeviceInfo& info) {
            std::lock_guard lock(mu);
            events.push_back("online " + info.DeviceID);
            onlineRecords.push_back(info);
            cv.notify_all();
        };
        prober.OnOffline = [this](const std::string& id) {
            std::lock_guard lock(mu);
            events.push_back("offline " + id);
            cv.notify_all();
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return events;
    }
    bool waitCount(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, waitLimit, [&] { return events.size() >= n; });
    }
};

models::DeviceInfo device(std::string id, std::vector<std::string> ips, int64_t port = 23457) {
    models::DeviceInfo info;
    info.DeviceID = std::move(id);
    info.Name = "设备 " + info.DeviceID;
    info.IPs = std::move(ips);
    info.Port = port;
    info.Source = "manual";
    return info;
}

class ProberTest : public ::testing::Test {
  protected:
    void SetUp() override {
        prober = Prober::NewProber(
            ProberTiming{.Period = 1ms, .ConnectTimeout = 1s},
            [c = connect](const std::string& ip, int port, auto) { return c->attempt(ip, port); });
        reports.attach(*prober);
    }
    void TearDown() override {
        cancel.Cancel();
        connect->abandon();
    }

    std::shared_ptr<ScriptedConnect> connect = std::make_shared<ScriptedConnect>();
    std::shared_ptr<Prober> prober;
    Reports reports;
    std::pair<StopSignal, CancelHandle> signal = StopSignal::WithCancel(StopSignal());
    CancelHandle& cancel = signal.second;
};

TEST_F(ProberTest, TransitionsFollowTheOutcomesOfThePeriodicProbes) {
    struct Step {
        bool reachable;
        std::vector<std::string> eventsAfter;  // everything reported once this probe is done
    };
    const std::vector<std::string> on = {"online d1"};
    const std::vector<std::string> onOff = {"online d1", "offline d1"};
    const std::vector<std::string> onOffOn = {"online d1", "offline d1", "online d1"};
    const std::vector<std::string> all = {"online d1", "offline d1", "online d1", "offline d1"};
    const std::vector<Step> steps = {
        {false, {}},                        // offline as added: a failure reports nothing
        {true, on},                         // first success: online
        {true, on},                         // still reachable: no second report
        {false, on},                        // one failure: still online
        {false, on},                        // two failures: still online
        {false, onOff},                     // the third failure in a row: offline
        {false, onOff},                     // offline stays offline without a report
        {true, onOffOn},                    // back: online again
        {false, onOffOn}, {true, onOffOn},  // a success in between starts the count again
        {false, onOffOn}, {false, onOffOn}, {false, all},  // third failure after the reset
    };

    prober->Add(device("d1", {"127.0.0.9"}));
    prober->Start(signal.first);
    for (size_t i = 0; i < steps.size(); i++) {
        ASSERT_TRUE(connect->waitStarted(int(i) + 1)) << "probe " << i << " never started";
        connect->release(steps[i].reachable);
        // The next probe starts only after this one's callbacks have returned.
        ASSERT_TRUE(connect->waitStarted(int(i) + 2)) << "no pass after probe " << i;
        EXPECT_EQ(reports.snapshot(), steps[i].eventsAfter) << "after probe " << i;
        bool online = !prober->Devices().empty();
        bool expectOnline =
            !steps[i].eventsAfter.empty() && steps[i].eventsAfter.back().starts_with("online");
        EXPECT_EQ(online, expectOnline) << "after probe " << i;
    }
    for (const auto& target : connect->targets) EXPECT_EQ(target, "127.0.0.9:23457");

    // The online report carries the record as added, marked online.
    std::lock_guard lock(reports.mu);
    ASSERT_FALSE(reports.onlineRecords.empty());
    models::DeviceInfo expected = device("d1", {"127.0.0.9"});
    expected.Online = true;
    EXPECT_EQ(reports.onlineRecords.front(), expected);
}

TEST_F(ProberTest, StopDuringAPassEndsItAfterTheRunningProbe) {
    prober->Add(device("a", {"127.0.0.10"}));
    prober->Add(device("b", {"127.0.0.11"}));
    prober->Start(signal.first);
    ASSERT_TRUE(connect->waitStarted(1));
    cancel.Cancel();
    connect->release(true);
    ASSERT_TRUE(reports.waitCount(1));  // the running probe still completes
    // With a 1 ms period, a loop that went on would have probed many times by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(connect->startedCount(), 1);
}

TEST_F(ProberTest, ProbeNowProbesOnlyKnownDevicesWithAnAddress) {
    prober->Add(device("known", {"not-an-address", "127.0.0.12"}, 24000));
    prober->Add(device("known", {"127.0.0.99"}, 25000));  // same id: the first entry stays
    prober->Add(device("no-address", {"host.example", ""}));
    prober->Add(device("removed", {"127.0.0.13"}));
    prober->Remove("removed");

    prober->ProbeNow("unknown");
    prober->ProbeNow("removed");
    prober->ProbeNow("no-address");
    prober->ProbeNow("known");
    ASSERT_TRUE(connect->waitStarted(1));
    connect->release(true);
    ASSERT_TRUE(reports.waitCount(1));

    EXPECT_EQ(reports.snapshot(), std::vector<std::string>{"online known"});
    std::lock_guard lock(connect->mu);
    EXPECT_EQ(connect->targets, std::vector<std::string>{"127.0.0.12:24000"});
}

TEST(ProberConnect, RealListenerTurnsOnlineThenOfflineWhenItCloses) {
    auto listener = net::TcpListener::Listen("127.0.0.14", 0);
    ASSERT_TRUE(listener) << listener.error().Text();
    int port = listener->Port();

    auto prober = Prober::NewProber(ProberTiming{.Period = 10ms, .ConnectTimeout = 1s});
    Reports reports;
    reports.attach(*prober);
    prober->Add(device("real", {"127.0.0.14"}, port));
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    prober->Start(stop);

    ASSERT_TRUE(reports.waitCount(1));
    EXPECT_EQ(prober->Devices().size(), 1u);
    listener->Close();  // connections are refused from now on
    ASSERT_TRUE(reports.waitCount(2));
    cancel.Cancel();
    EXPECT_EQ(reports.snapshot(), (std::vector<std::string>{"online real", "offline real"}));
    EXPECT_TRUE(prober->Devices().empty());
}

}  // namespace
}  // namespace vestrel::discovery

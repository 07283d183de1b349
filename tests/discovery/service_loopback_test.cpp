// The service on real sockets, with loopback addresses as its adapters: every
// datagram here stays on 127.0.0.0/8.
#include <gtest/gtest.h>

#include "service_access.h"
#include "support/log_capture.h"

using namespace vestrel;
using namespace vestrel::discovery;
using namespace vestrel::discovery::testing;
using namespace std::chrono_literals;
using Access = ServiceTestAccess;

namespace {

// Log lines that contain `part`.
std::vector<std::string> matching(const vestrel::testing::LogCapture& logs,
                                  const std::string& part) {
    std::vector<std::string> out;
    for (const auto& l : logs.Get())
        if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
}

// One service whose only adapter is `ip`, announcing to `to`, listening on ip:port.
struct Node {
    TestStore settings;
    CallbackLog log;  // outlives the service's threads
    std::unique_ptr<Service> svc;

    Node(const std::string& name, const std::string& ip, std::vector<models::NicInfo> nics,
         int port, Timing times = {}) {
        settings.Edit([&](settings::Settings& s) {
            s.DeviceName = name;
            s.DiscoveryPort = port;
            s.HeartbeatIntervalMs = 50;
        });
        Options o;
        o.Nics = [nics] { return nics; };
        o.ListenIP = ip;
        o.Times = times;
        svc = Service::NewService(settings.store, o);
        log.Attach(*svc);
    }
    Node(const std::string& name, const std::string& ip, const std::string& to, int port)
        : Node(name, ip, {LoopNic("lo-" + name, ip, to)}, port) {}
};

std::string expectedMsg(const std::string& id, const std::string& action, const std::string& name,
                        const std::string& ips, int port) {
    return R"({"device_id":")" + id + R"(","action":")" + action + R"(","device_name":")" + name +
           R"(","ip_addresses":[)" + ips + R"(],"transfer_port":)" + std::to_string(port) + "}";
}

int countWith(const std::vector<net::Datagram>& got, const std::string& part) {
    int n = 0;
    for (const auto& d : got) n += d.Data.find(part) != std::string::npos;
    return n;
}

}  // namespace

TEST(DiscoveryWire, DatagramIsCompactWithTheFiveKeysInOrder) {
    TestStore st;
    st.Edit([](settings::Settings& s) { s.DeviceName = "客厅 PC"; });
    auto svc = Service::NewService(st.store);
    auto nics =
        std::vector{LoopNic("a", "127.0.0.2", "127.0.0.9"), LoopNic("a", "127.0.0.3", "127.0.0.9")};
    EXPECT_EQ(
        Access::buildMsg(*svc, "heartbeat", nics, 23457),
        expectedMsg(svc->DeviceID(), "heartbeat", "客厅 PC", R"("127.0.0.2","127.0.0.3")", 23457));
    EXPECT_EQ(Access::buildMsg(*svc, "online", {}, 1),
              expectedMsg(svc->DeviceID(), "online", "客厅 PC", "", 1));
}

TEST(DiscoveryWire, BroadcastSendsOncePerAdapterFromItsOwnAddress) {
    TestStore st;
    auto svc = Service::NewService(st.store);
    int port = FreeUdpPort();
    UdpRecorder to9("127.0.0.9", port);
    UdpRecorder to10("127.0.0.10", port);
    std::vector<models::NicInfo> nics = {
        LoopNic("a", "127.0.0.2", "127.0.0.9"),
        LoopNic("b", "127.0.0.3", ""),                // no broadcast address: skipped
        LoopNic("c", "not an address", "127.0.0.9"),  // skipped
        LoopNic("d", "127.0.0.4", "127.0.0.10"),
    };
    Access::broadcast(*svc, "payload", nics, port);
    ASSERT_TRUE(to9.WaitFor(1, 2s));
    ASSERT_TRUE(to10.WaitFor(1, 2s));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(to9.Got().size(), 1u);
    ASSERT_EQ(to10.Got().size(), 1u);
    EXPECT_EQ(to9.Got()[0].FromIP, "127.0.0.2");
    EXPECT_EQ(to9.Got()[0].Data, "payload");
    EXPECT_EQ(to10.Got()[0].FromIP, "127.0.0.4");

    // Extra addresses: plain addresses on the given port; anything else is skipped.
    Access::broadcastExtra(*svc, "extra", {"127.0.0.10", "127.0.0.9:80", "", "127.0.0.9"}, port);
    ASSERT_TRUE(to9.WaitFor(2, 2s));
    ASSERT_TRUE(to10.WaitFor(2, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(to9.Got().size(), 2u);
    EXPECT_EQ(to10.Got().size(), 2u);
    EXPECT_EQ(to9.Got()[1].Data, "extra");
}

// Two services that hear each other, and a recorder at A's extra address.
TEST(DiscoveryService, TwoServicesFromStartToStop) {
    int port = FreeUdpPort();
    UdpRecorder extra("127.0.0.4", port);
    Node a("alpha", "127.0.0.2", "127.0.0.3", port);
    Node b("beta", "127.0.0.3", "127.0.0.2", port);
    a.settings.Edit([](settings::Settings& s) { s.ExtraBroadcastAddresses = {"127.0.0.4"}; });
    a.svc->Start();
    b.svc->Start();
    const auto& aId = a.svc->DeviceID();
    const auto& bId = b.svc->DeviceID();

    ASSERT_TRUE(a.log.WaitFor(1, 2s));
    ASSERT_TRUE(b.log.WaitFor(1, 2s));
    // Several heartbeats later each has reported the other exactly once.
    ASSERT_TRUE(extra.WaitFor(6, 2s));
    EXPECT_EQ(a.log.Lines(), std::vector<std::string>{"online " + bId + " beta true"});
    EXPECT_EQ(b.log.Lines(), std::vector<std::string>{"online " + aId + " alpha true"});
    auto seen = a.svc->Devices();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].IPs, std::vector<std::string>{"127.0.0.3"});
    EXPECT_EQ(seen[0].Port, 23457);

    // What the extra address got: "online" first, then heartbeats, byte for byte.
    auto got = extra.Got();
    EXPECT_EQ(got[0].Data, expectedMsg(aId, "online", "alpha", R"("127.0.0.2")", 23457));
    EXPECT_EQ(got[1].Data, expectedMsg(aId, "heartbeat", "alpha", R"("127.0.0.2")", 23457));

    // A name saved while running travels with the next heartbeat; the announcement
    // carries the name it is given and no addresses.
    a.settings.Edit([](settings::Settings& s) { s.DeviceName = "gamma"; });
    EXPECT_TRUE(extra.WaitForText(R"("heartbeat","device_name":"gamma")", 2s));
    a.svc->NotifyNameChange("delta");
    ASSERT_TRUE(b.log.WaitFor(2, 2s));
    EXPECT_EQ(b.log.Lines()[1], "online " + aId + " delta true");
    EXPECT_TRUE(extra.WaitForText(expectedMsg(aId, "namechange", "delta", "", 23457), 2s));

    // An orderly stop is seen at once (the time-out is 10 s), and only once.
    auto before = Clock::now();
    b.svc->Stop();
    ASSERT_TRUE(a.log.WaitFor(2, 2s));
    EXPECT_LT(Clock::now() - before, 2s);
    EXPECT_EQ(a.log.Lines()[1], "offline " + bId);
    EXPECT_TRUE(a.svc->Devices().empty());

    // The "offline" of A is not sent to the extra address.
    a.svc->Stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(countWith(extra.Got(), R"("action":"offline")"), 0);
    EXPECT_EQ(a.log.Lines().size(), 2u);
}

// A peer that heartbeats as fast as it can: its "offline" is still the last word,
// so the other side never sees it come back after it stopped.
TEST(DiscoveryService, NoHeartbeatFollowsTheOfflineAnnouncement) {
    int port = FreeUdpPort();
    Node a("alpha", "127.0.0.2", "127.0.0.3", port);
    Node b("beta", "127.0.0.3", "127.0.0.2", port);
    b.settings.Edit([](settings::Settings& s) { s.HeartbeatIntervalMs = 1; });
    a.svc->Start();
    b.svc->Start();
    ASSERT_TRUE(a.log.WaitFor(1, 2s));
    std::this_thread::sleep_for(50ms);
    b.svc->Stop();
    ASSERT_TRUE(a.log.WaitFor(2, 2s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(a.log.Lines().back(), "offline " + b.svc->DeviceID());
    EXPECT_TRUE(a.svc->Devices().empty());
    a.svc->Stop();
}

TEST(DiscoveryService, StopWithoutStartSendsNothing) {
    int port = FreeUdpPort();
    UdpRecorder peer("127.0.0.3", port);
    Node a("alpha", "127.0.0.2", "127.0.0.3", port);
    auto start = Clock::now();
    a.svc->Stop();
    EXPECT_LT(Clock::now() - start, 500ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(peer.Got().empty());
}

TEST(DiscoveryService, StopUsesTheSettingsOfItsMoment) {
    int oldPort = FreeUdpPort();
    int newPort = FreeUdpPort();
    UdpRecorder atOld("127.0.0.3", oldPort);
    UdpRecorder atNew("127.0.0.3", newPort);
    Node a("alpha", "127.0.0.2", "127.0.0.3", oldPort);
    a.svc->Start();
    ASSERT_TRUE(atOld.WaitFor(1, 2s));
    a.settings.Edit([&](settings::Settings& s) {
        s.DiscoveryPort = newPort;
        s.TransferPort = 40000;
    });
    // Heartbeats keep the port taken at Start.
    auto count = atOld.Got().size();
    ASSERT_TRUE(atOld.WaitFor(count + 2, 2s));
    EXPECT_TRUE(atNew.Got().empty());
    a.svc->Stop();
    ASSERT_TRUE(atNew.WaitFor(1, 2s));
    EXPECT_EQ(atNew.Got()[0].Data,
              expectedMsg(a.svc->DeviceID(), "offline", "alpha", R"("127.0.0.2")", 40000));
    EXPECT_EQ(countWith(atOld.Got(), R"("action":"offline")"), 0);
}

TEST(DiscoveryService, ListenerThatCannotBindLogsAndTheServiceStillAnnounces) {
    int port = FreeUdpPort();
    auto taken = net::UdpSocket::Bind("127.0.0.2", port, false).value();
    UdpRecorder peer("127.0.0.3", port);
    vestrel::testing::LogCapture logs;
    Node a("alpha", "127.0.0.2", "127.0.0.3", port);
    a.svc->Start();
    ASSERT_TRUE(peer.WaitFor(1, 2s));
    a.svc->Stop();
    auto lines = matching(logs, "[discovery] listen");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[discovery] listen 127.0.0.2:" + std::to_string(port) +
                            " error: listen udp 127.0.0.2:" + std::to_string(port) +
                            ": bind: address already in use"),
              std::string::npos)
        << lines[0];
}

TEST(DiscoveryService, OneListenerServesSeveralAdapters) {
    int port = FreeUdpPort();
    vestrel::testing::LogCapture logs;
    Node a("alpha", "127.0.0.2",
           {LoopNic("one", "127.0.0.2", "127.0.0.9"), LoopNic("two", "127.0.0.5", "127.0.0.9")},
           port);
    a.svc->Start();
    // The second listener finds the port taken by the first, says so and ends.
    for (int i = 0; i < 100 && matching(logs, "[discovery] listen").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(matching(logs, "[discovery] listen").size(), 1u);
    auto sender = net::UdpSocket::Bind("127.0.0.7", 0, false).value();
    ASSERT_TRUE(sender.SendTo("127.0.0.2", port, expectedMsg("peer", "online", "p", "", 1)));
    ASSERT_TRUE(a.log.WaitFor(1, 2s));
    a.svc->Stop();
}

TEST(DiscoveryService, OverLongDatagramIsDroppedAndTheListenerGoesOn) {
    int port = FreeUdpPort();
    Node a("alpha", "127.0.0.2", "127.0.0.9", port);
    a.svc->Start();
    auto sender = net::UdpSocket::Bind("127.0.0.7", 0, false).value();
    // Start returns before the listener has bound: knock until it answers.
    for (int i = 0; i < 100 && a.log.Lines().empty(); ++i) {
        ASSERT_TRUE(sender.SendTo("127.0.0.2", port, expectedMsg("first", "online", "f", "", 1)));
        a.log.WaitFor(1, 20ms);
    }
    ASSERT_EQ(a.log.Take().size(), 1u);
    // Valid JSON even when cut at 4096 bytes: only the length tells it apart.
    std::string padded = expectedMsg("long", "online", "l", "", 1) + std::string(5000, ' ');
    ASSERT_TRUE(sender.SendTo("127.0.0.2", port, padded));
    ASSERT_TRUE(sender.SendTo("127.0.0.2", port, expectedMsg("short", "online", "s", "", 1)));
    ASSERT_TRUE(a.log.WaitFor(1, 2s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.log.Lines(), std::vector<std::string>{"online short s true"});
    a.svc->Stop();
}

TEST(DiscoveryService, NonPositiveHeartbeatFallsBackToTheDefault) {
    int port = FreeUdpPort();
    UdpRecorder peer("127.0.0.3", port);
    vestrel::testing::LogCapture logs;
    Timing times;
    times.DefaultHeartbeat = 40ms;
    Node a("alpha", "127.0.0.2", {LoopNic("a", "127.0.0.2", "127.0.0.3")}, port, times);
    a.settings.Edit([](settings::Settings& s) { s.HeartbeatIntervalMs = 0; });
    a.svc->Start();
    ASSERT_TRUE(peer.WaitFor(4, 2s));  // "online" and heartbeats at the default period
    a.svc->Stop();
    EXPECT_EQ(matching(logs, "heartbeat_interval_ms 0 is not positive").size(), 1u);
}

// The time-out task runs checkTimeouts at its tick with the time-out of the settings.
TEST(DiscoveryService, TimeoutTaskUsesTheSettingsTimeoutAtEachTick) {
    TestStore st;
    st.Edit([](settings::Settings& s) { s.DeviceTimeoutMs = 10000; });
    ManualClock clock;
    Options o;
    o.Nics = [] { return std::vector<models::NicInfo>{}; };
    o.Now = clock.Fn();
    o.Times.TimeoutTick = 20ms;
    CallbackLog log;
    auto svc = Service::NewService(st.store, o);
    log.Attach(*svc);
    svc->Start();
    Access::handleMessage(*svc, "peer", "heartbeat", "p", {}, 1);
    clock.Advance(10s);
    EXPECT_FALSE(log.WaitFor(2, 200ms));  // silent exactly the time-out: still online
    clock.Advance(1ms);
    ASSERT_TRUE(log.WaitFor(2, 2s));
    EXPECT_EQ(log.Lines()[1], "offline peer");
    auto start = Clock::now();
    svc->Stop();
    EXPECT_LT(Clock::now() - start, 1s);
}

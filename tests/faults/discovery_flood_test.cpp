// The discovery listener under a flood of hostile datagrams on loopback: it keeps
// handling real announcements promptly, keeps nothing of the junk, and its memory
// stays flat.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/service_access.h"
#include "models/discovery_message.h"
#include "resources.h"

using namespace vestrel;
using namespace vestrel::discovery;
using namespace vestrel::discovery::testing;
using namespace std::chrono_literals;
using Access = ServiceTestAccess;

namespace {

// Datagrams that must all be dropped: not JSON, not an object, wrong-typed keys,
// over-long, deeply nested, invalid UTF-8, the service's own identifier.
std::vector<std::string> junk(const std::string& ownID) {
    std::string nested(2000, '[');
    nested += std::string(2000, ']');
    models::DiscoveryMessage own;
    own.DeviceID = ownID;
    own.Action = "online";
    own.DeviceName = "me";
    return {
        "",
        "not json",
        "[1,2,3]",
        R"({"device_id":"x","action":"online","transfer_port":"23457"})",
        R"({"device_id":7,"action":"online"})",
        R"({"device_id":"x","ip_addresses":"10.0.0.1"})",
        R"({"device_id":"x","ip_addresses":[1,2]})",
        "{\"device_id\":\"\xff\xfe\",\"action\":\"online\"}",
        std::string(R"({"device_id":"big","action":"online","device_name":")") +
            std::string(9000, 'x') + "\"}",
        nested,
        own.Encode(),
    };
}

}  // namespace

TEST(DiscoveryFlood, TenThousandMalformedDatagramsLeaveTheListenerResponsive) {
    int port = FreeUdpPort();
    TestStore st;
    st.Edit([&](settings::Settings& s) {
        s.DiscoveryPort = port;
        s.HeartbeatIntervalMs = 1000;
    });
    Options o;
    o.ListenIP = "127.0.0.41";
    o.Nics = [] { return std::vector{LoopNic("lo", "127.0.0.41", "127.0.0.42")}; };
    auto svc = Service::NewService(st.store, o);
    CallbackLog log;
    log.Attach(*svc);
    svc->Start();

    auto sender = net::UdpSocket::Bind("127.0.0.43", 0, false).value();
    auto bad = junk(svc->DeviceID());
    // Warm up: the first real announcement is seen.
    models::DiscoveryMessage probe;
    probe.Action = "online";
    probe.DeviceName = "probe";
    probe.IPAddresses = {"127.0.0.43"};
    probe.TransferPort = 23457;
    auto announce = [&](int n) {
        probe.DeviceID = "probe-" + std::to_string(n);
        return probe.Encode();
    };
    // The listener binds on a thread of its own: repeat until it hears.
    bool heard = false;
    for (int i = 0; i < 50 && !heard; ++i) {
        ASSERT_TRUE(sender.SendTo("127.0.0.41", port, announce(0)).has_value());
        heard = log.WaitFor(1, 100ms);
    }
    ASSERT_TRUE(heard);
    int64_t rssBefore = faults::ResidentKiB();

    // 10,000 junk datagrams; every 1,000 a new device announces itself and must be
    // reported within a second. The kernel may drop datagrams of the flood (the
    // announcement among them) when the socket's buffer is full, so the announcement
    // is repeated every 100 ms until it is seen, as heartbeats would.
    const int total = 10000, every = 1000;
    int probes = 1;
    for (int i = 0; i < total; ++i) {
        (void)sender.SendTo("127.0.0.41", port, bad[size_t(i) % bad.size()]);
        if ((i + 1) % every != 0) continue;
        std::string text = announce(probes);
        auto sent = Clock::now();
        bool seen = false;
        while (!seen && Clock::now() - sent < 1s) {
            ASSERT_TRUE(sender.SendTo("127.0.0.41", port, text).has_value());
            seen = log.WaitFor(size_t(probes) + 1, 100ms);
        }
        EXPECT_TRUE(seen) << "announcement " << probes << " not handled within 1 s of the flood";
        ++probes;
    }

    // Only the real announcements are in the table.
    auto lines = log.Lines();
    EXPECT_EQ(lines.size(), size_t(probes));
    for (const auto& l : lines) EXPECT_EQ(l.rfind("online probe-", 0), 0u) << l;
    EXPECT_EQ(svc->Devices().size(), size_t(probes));
    EXPECT_FALSE(Access::entry(*svc, "big").has_value());
    EXPECT_FALSE(Access::entry(*svc, "x").has_value());

    int64_t growth = faults::ResidentKiB() - rssBefore;
    RecordProperty("rss_growth_kib", std::to_string(growth));
    if (faults::MemoryIsMeasurable) {
        EXPECT_LT(growth, 16 * 1024) << "resident memory grew by " << growth << " KiB";
    }
    svc->Stop();
}

// The device table: what each received datagram does to an entry, and the time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/clock.h"
#include "models/discovery_message.h"
#include "service_access.h"

using namespace vestrel;
using namespace vestrel::discovery;
using namespace vestrel::discovery::testing;
using namespace std::chrono_literals;
using Access = ServiceTestAccess;
using Lines = std::vector<std::string>;

namespace {

// The one sender used by almost every case.
const std::string peer = "6f1c2a9e-0b1d-4c7e-9a55-3d2f10e4b001";

// Builds a Service with an empty network interface list and a manual clock. The attached
// CallbackLog turns each callback into a text line, and Take returns the lines and clears them.
struct Fixture {
    TestStore settings;
    ManualClock clock;
    CallbackLog log;
    std::unique_ptr<Service> svc;

    Fixture() {
        Options o;
        o.Nics = [] { return std::vector<models::NicInfo>{}; };
        o.Now = clock.Fn();
        svc = Service::NewService(settings.store, o);
        log.Attach(*svc);
    }
    // Defaults to a heartbeat on port 23457.
    void presence(const std::string& name, std::vector<std::string> ips,
                  const std::string& action = "heartbeat", int64_t port = 23457) {
        Access::handleMessage(*svc, peer, action, name, ips, port);
    }
};

enum class Before { Absent, Online, Offline };

// Brings the peer's entry into the given state, then forgets the callbacks so far.
void arrange(Fixture& f, Before before) {
    if (before != Before::Absent) f.presence("old name", {"10.0.0.1"}, "online");
    if (before == Before::Offline) Access::handleMessage(*f.svc, peer, "offline", "", {}, 0);
    f.log.Take();
}

struct TransitionCase {
    const char* name;
    Before before;
    std::string action;
    Lines callbacks;                  // with the received name "new name"
    std::optional<bool> onlineAfter;  // nullopt: still no entry
    std::string nameAfter;
};

}  // namespace

TEST(DeviceTable, TransitionsOfOneEntry) {
    // A callback line holds the event, the device id, the name and the online flag.
    const std::string on = "online " + peer + " new name true";
    const std::string renamedOffline = "online " + peer + " new name false";
    const std::string off = "offline " + peer;
    // An absent peer is created and reported online by any action other than "offline" and
    // "namechange", even a misspelt one. "offline" reports even for an unknown peer but creates no
    // entry, and "namechange" creates none either. On an online entry, heartbeat and online rename
    // it silently, while namechange reports again. "offline" keeps the old name, and "namechange"
    // on an offline entry renames it and reports it with the flag false.
    const TransitionCase cases[] = {
        {"absent + online", Before::Absent, "online", {on}, true, "new name"},
        {"absent + heartbeat", Before::Absent, "heartbeat", {on}, true, "new name"},
        {"absent + unknown action", Before::Absent, "hartbeat", {on}, true, "new name"},
        {"absent + offline", Before::Absent, "offline", {off}, std::nullopt, ""},
        {"absent + namechange", Before::Absent, "namechange", {}, std::nullopt, ""},
        {"online + heartbeat", Before::Online, "heartbeat", {}, true, "new name"},
        {"online + online", Before::Online, "online", {}, true, "new name"},
        {"online + namechange", Before::Online, "namechange", {on}, true, "new name"},
        {"online + offline", Before::Online, "offline", {off}, false, "old name"},
        {"offline + heartbeat", Before::Offline, "heartbeat", {on}, true, "new name"},
        {"offline + offline", Before::Offline, "offline", {off}, false, "old name"},
        {"offline + namechange",
         Before::Offline,
         "namechange",
         {renamedOffline},
         false,
         "new name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        arrange(f, c.before);
        // The name, address and port all differ from arrange's, so the table shows which ones each
        // action takes.
        Access::handleMessage(*f.svc, peer, c.action, "new name", {"10.0.0.2"}, 30000);
        EXPECT_EQ(f.log.Take(), c.callbacks);
        auto entry = Access::entry(*f.svc, peer);
        ASSERT_EQ(entry.has_value(), c.onlineAfter.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->Online, *c.onlineAfter);
        EXPECT_EQ(entry->Name, c.nameAfter);
        // Whatever the action, an entry made from datagrams keeps these values: source
        // "broadcast", zero LastSeenAt and zero latency.
        EXPECT_EQ(entry->Source, "broadcast");
        EXPECT_EQ(entry->LastSeenAt, models::ZeroTime);
        EXPECT_EQ(entry->LatencyMs, 0);
        // Devices lists exactly the entries that are online.
        auto listed = f.svc->Devices();
        EXPECT_EQ(listed.size(), entry->Online ? 1u : 0u);
    }
}

TEST(DeviceTable, PresenceRecordFollowsTheLatestDatagram) {
    Fixture f;
    // The first datagram creates the entry and gives exactly one callback.
    f.presence("alpha", {"192.168.1.5"}, "online", 23457);
    auto first = f.log.Take();
    ASSERT_EQ(first.size(), 1u);
    // The callback carries the whole record.
    auto listed = f.svc->Devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].DeviceID, peer);
    EXPECT_EQ(listed[0].Port, 23457);
    EXPECT_EQ(listed[0].IPs, Lines{"192.168.1.5"});

    // Name, port and addresses of a known online device change without a callback;
    // addresses are merged, never dropped, and an empty list keeps the old ones.
    f.presence("beta", {"10.0.0.5"}, "heartbeat", 30000);
    f.presence("beta", {}, "heartbeat", 30000);
    f.presence("beta", {"10.0.0.5", "192.168.1.5", "172.16.0.1"}, "heartbeat", 30000);
    EXPECT_TRUE(f.log.Take().empty());
    auto e = Access::entry(*f.svc, peer).value();
    EXPECT_EQ(e.Name, "beta");
    EXPECT_EQ(e.Port, 30000);
    auto ips = e.IPs;
    // Sorted because the test does not fix the order of merged addresses.
    std::sort(ips.begin(), ips.end());
    EXPECT_EQ(ips, (Lines{"10.0.0.5", "172.16.0.1", "192.168.1.5"}));

    // Back from offline: the callback has the merged addresses too.
    Access::handleMessage(*f.svc, peer, "offline", "", {}, 0);
    f.log.Take();
    // The new address joins the three kept ones: 3 + 1 = 4.
    f.presence("beta", {"10.9.9.9"});
    EXPECT_EQ(Access::entry(*f.svc, peer)->IPs.size(), 4u);
}

TEST(DeviceTable, NamechangeSendsNoAddressesButKeepsThem) {
    Fixture f;
    f.presence("alpha", {"192.168.1.5"});
    f.log.Take();
    // An empty address list and port 0 are sent, yet neither may replace the stored values.
    Access::handleMessage(*f.svc, peer, "namechange", "gamma", {}, 0);
    auto e = Access::entry(*f.svc, peer).value();
    EXPECT_EQ(e.IPs, Lines{"192.168.1.5"});
    EXPECT_EQ(e.Port, 23457);  // a name change touches the name only
}

// Datagrams as they come off the socket: only well-formed ones of other devices count.
TEST(DeviceTable, ReceivedDatagrams) {
    // text gets the service's own id, which is generated anew for each Fixture; truncated marks a
    // datagram that filled the receive buffer.
    struct Case {
        const char* name;
        std::function<std::string(const std::string& ownId)> text;
        bool truncated;
        bool handled;
    };
    // Encoded with the model's own Encode, so these cases start from a well-formed message.
    auto msg = [](std::string id) {
        models::DiscoveryMessage m;
        m.DeviceID = std::move(id);
        m.Action = "online";
        m.DeviceName = "alpha";
        m.IPAddresses = {"10.0.0.7"};
        m.TransferPort = 23457;
        return m.Encode();
    };
    // A transfer_port sent as text is refused, so field types are checked. A message without
    // action or addresses is still handled, like the unknown action in the transition table.
    const Case cases[] = {
        {"a peer's announcement", [&](auto&) { return msg(peer); }, false, true},
        {"our own announcement", [&](auto& own) { return msg(own); }, false, false},
        {"not JSON", [](auto&) { return std::string("hello there"); }, false, false},
        {"JSON but not an object", [](auto&) { return std::string("[1,2,3]"); }, false, false},
        {"transfer_port as text",
         [](auto&) {
             return R"({"device_id":")" + peer +
                    R"(","action":"online","device_name":"a","ip_addresses":[],"transfer_port":"23457"})";
         },
         false, false},
        {"cut at the receive buffer (longer than 4096 bytes)", [&](auto&) { return msg(peer); },
         true, false},
        {"keys in another order, unknown key, no addresses",
         [](auto&) {
             return R"({"transfer_port":1,"extra":true,"device_id":")" + peer +
                    R"(","device_name":"z"})";
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The service's own id is passed in so the own-announcement case can copy it.
        Access::handleDatagram(*f.svc, c.text(f.svc->DeviceID()), c.truncated);
        EXPECT_EQ(f.log.Take().size(), c.handled ? 1u : 0u);
        EXPECT_EQ(f.svc->Devices().size(), c.handled ? 1u : 0u);
    }
}

struct TimeoutCase {
    const char* name;
    Clock::duration timeout;
    // Negative values put the datagram before the first tick.
    Clock::duration lastDatagram;            // relative to the tick at 0
    std::optional<Clock::duration> rename;   // a "namechange" at this time
    std::optional<Clock::duration> offline;  // the tick that reports it; nullopt: none by 20 s
};

// Ticks every 2 s from 0 to 20 s and records the one at which the peer goes offline.
TEST(DeviceTable, TimeoutAtTheTwoSecondTicks) {
    // Offline is reported only once the silence exceeds the time-out. With a 10 s time-out and a
    // datagram at 0, the silence at tick 10 is exactly 10 s, so the report comes at 12. Sent at
    // -0.5 s, the silence at tick 10 is 10.5 s. Sent at 1.5 s, the silence is 8.5 s at tick 10 and
    // 10.5 s at tick 12. A rename at 8 s leaves 10 s of silence at 18, so the report comes at 20.
    // With time-out 0, a datagram 1 ms before tick 0 reports at tick 0, while one at tick 0
    // reports at tick 2.
    const TimeoutCase cases[] = {
        {"silent exactly the time-out at a tick: still online", 10s, 0s, {}, 12s},
        {"silent 10.5 s at a tick: offline at that tick", 10s, -500ms, {}, 10s},
        {"datagram between two ticks", 10s, 1500ms, {}, 12s},
        {"a name change counts as contact", 10s, 0s, 8s, 20s},
        {"time-out 0: offline at the first tick after the datagram", 0s, -1ms, {}, 0s},
        {"time-out 0, datagram at the tick itself", 0s, 0s, {}, 2s},
        {"negative time-out", -5s, 0s, {}, 0s},
        {"long time-out", 30s, 0s, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto zero = f.clock.Now();
        f.clock.Set(zero + c.lastDatagram);
        f.presence("alpha", {"10.0.0.1"});
        f.log.Take();
        std::optional<Clock::duration> reported;
        for (auto t = 0s; t <= 20s; t += 2s) {
            // The rename falls in the two seconds ending at this tick and is applied at its own
            // clock time, before the tick checks.
            if (c.rename && *c.rename <= t && *c.rename > t - 2s) {
                f.clock.Set(zero + *c.rename);
                Access::handleMessage(*f.svc, peer, "namechange", "beta", {}, 0);
                f.log.Take();
            }
            f.clock.Set(zero + t);
            Access::checkTimeouts(*f.svc, c.timeout);
            auto lines = f.log.Take();
            if (lines.empty()) continue;
            // Each entry may be reported offline only once, even though later ticks find it still
            // silent.
            EXPECT_FALSE(reported) << "reported offline twice";
            EXPECT_EQ(lines, Lines{"offline " + peer});
            reported = t;
        }
        EXPECT_EQ(reported, c.offline);
        // After going offline the entry stays in the table, now with Online false.
        EXPECT_EQ(Access::entry(*f.svc, peer)->Online, !c.offline.has_value());
    }
}

// After 11 s, a and b have been silent longer than 10 s, while c has been silent only 6 s since
// its second heartbeat.
TEST(DeviceTable, TimeoutReportsEverySilentDeviceOnce) {
    Fixture f;
    for (const char* id : {"a", "b", "c"})
        Access::handleMessage(*f.svc, id, "heartbeat", id, {}, 1);
    f.clock.Advance(5s);
    Access::handleMessage(*f.svc, "c", "heartbeat", "c", {}, 1);
    f.log.Take();
    f.clock.Advance(6s);
    Access::checkTimeouts(*f.svc, 10s);
    auto lines = f.log.Take();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"offline a", "offline b"}));
    // Only c is still online, so it is the only device listed.
    EXPECT_EQ(f.svc->Devices().size(), 1u);
}

TEST(DeviceTable, NewServiceKeepsOrCreatesTheIdentifier) {
    TestStore fresh;
    // A fresh store has no identifier, so one is generated and saved as DeviceGUID.
    auto svc = Service::NewService(fresh.store);
    // The pattern is a lowercase random UUID: version digit 4, with the variant digit one of 8, 9,
    // a or b.
    EXPECT_TRUE(std::regex_match(svc->DeviceID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                             "[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Saved: a new store on the same folder reads it back.
    auto reread = settings::Store::NewStoreAt(fresh.dir.Path()).value();
    EXPECT_EQ(reread->Get().DeviceGUID, svc->DeviceID());
    EXPECT_EQ(Service::NewService(reread)->DeviceID(), svc->DeviceID());

    TestStore other;
    // A separate store gets its own identifier.
    EXPECT_NE(Service::NewService(other.store)->DeviceID(), svc->DeviceID());
}

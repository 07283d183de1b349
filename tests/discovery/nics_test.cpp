// Adapter records for discovery and the choice among them.
#include "discovery/nics.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

using namespace vestrel;
using namespace vestrel::discovery;

namespace {

// Builds an IPv4 record with its fields in the order adapter, up, loopback, family, address, mask;
// unless told otherwise the adapter is up and not loopback.
net::RawAddress v4(std::string adapter, std::vector<uint8_t> ip, std::vector<uint8_t> mask,
                   bool up = true, bool loopback = false) {
    return {std::move(adapter), up, loopback, AF_INET, std::move(ip), std::move(mask)};
}

// The id fills the first two fields, the broadcast stays empty, and the speed and last flag are
// the same for every record, so only the id and the address tell these records apart.
models::NicInfo nic(std::string id, std::string ip) {
    return {id, id, std::move(ip), "", NicSpeedMbps, true};
}

}  // namespace

// The address rules themselves are the adapter list's (tests/net); here: the records.
TEST(Nics, OneRecordPerUsableAddress) {
    // Sixteen bytes make this an IPv6 record; like the loopback one, it must produce no NIC
    // record.
    std::vector<uint8_t> v6(16, 0x20);
    auto raw = std::vector<net::RawAddress>{
        v4("lo", {127, 0, 0, 1}, {255, 0, 0, 0}, true, true),
        v4("eth0", {192, 168, 10, 37}, {255, 255, 255, 0}),
        {"eth0", true, false, AF_INET6, v6, std::vector<uint8_t>(16, 0xff)},
        v4("eth0", {10, 1, 2, 3}, {255, 0, 0, 0}),
        v4("wlan0", {172, 16, 0, 9}, {}),
    };
    auto nics = NicsFrom(net::UsableAddresses(raw));
    std::vector<models::NicInfo> want = {
        {"eth0", "eth0", "192.168.10.37", "192.168.10.255", 1000, true},
        {"eth0", "eth0", "10.1.2.3", "10.255.255.255", 1000, true},
        {"wlan0", "wlan0", "172.16.0.9", "", 1000, true},
    };
    EXPECT_EQ(nics, want);
}

TEST(Nics, SelectByMonitoredIds) {
    std::vector<models::NicInfo> all = {nic("eth0", "10.0.0.1"), nic("wlan0", "192.168.1.2"),
                                        nic("eth0", "10.0.1.1")};
    struct Case {
        const char* name;
        std::vector<std::string> monitored;
        std::vector<std::string> ips;
    };
    const Case cases[] = {
        {"nothing monitored: every adapter", {}, {"10.0.0.1", "192.168.1.2", "10.0.1.1"}},
        {"one adapter with two addresses", {"eth0"}, {"10.0.0.1", "10.0.1.1"}},
        {"list order, not monitored order",
         {"wlan0", "eth0"},
         {"10.0.0.1", "192.168.1.2", "10.0.1.1"}},
        {"absent adapter ignored", {"gone", "wlan0"}, {"192.168.1.2"}},
        {"only absent adapters: none", {"gone"}, {}},
        {"comparison is exact", {"ETH0", "eth"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ips;
        // An empty monitored list selects every adapter. Otherwise results follow the order of the
        // full list, unknown ids are ignored, and ids must match exactly, including letter case.
        for (const auto& n : selectNics(all, c.monitored)) ips.push_back(n.IP);
        EXPECT_EQ(ips, c.ips);
    }
}

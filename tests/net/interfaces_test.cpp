/*
 * Checks the address helpers used for adapter listing. CalcBroadcast ORs each byte of the IP with
 * the inverted mask byte, and returns an empty string when the two lengths differ. UsableAddresses
 * filters raw adapter records and keeps their input order, so the expected results can be checked
 * by index.
 */
#include "net/interfaces.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

using namespace vestrel::net;

TEST(CalcBroadcast, Table) {
    struct Case {
        std::vector<uint8_t> ip, mask;
        std::string want;
    };
    // The last two cases have an empty mask and a three-byte IP; each length mismatch yields "",
    // not a partial address.
    for (const auto& c : std::vector<Case>{
             {{192, 168, 10, 37}, {255, 255, 255, 0}, "192.168.10.255"},
             {{192, 168, 10, 37}, {255, 255, 0, 0}, "192.168.255.255"},
             {{10, 1, 2, 3}, {255, 0, 0, 0}, "10.255.255.255"},
             {{10, 1, 2, 3}, {255, 255, 255, 255}, "10.1.2.3"},
             {{10, 1, 2, 3}, {}, ""},
             {{10, 1, 2}, {255, 0, 0, 0}, ""},
         }) {
        EXPECT_EQ(CalcBroadcast(c.ip, c.mask), c.want);
    }
}

TEST(UsableAddresses, AppliesTheAdapterRules) {
    // fe80:: link-local IPv6: the expected output shows it is dropped even though eth0 is up.
    std::vector<uint8_t> v6(16, 0);
    v6[0] = 0xfe;
    v6[1] = 0x80;
    std::vector<uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192, mapped[13] = 168, mapped[14] = 7, mapped[15] = 9;
    std::vector<uint8_t> mask16(16, 0xff);
    mask16[15] = 0;
    std::vector<RawAddress> raw = {
        {"lo", true, true, AF_INET, {127, 0, 0, 1}, {255, 0, 0, 0}},
        {"down0", false, false, AF_INET, {10, 9, 9, 9}, {255, 255, 255, 0}},
        {"eth0", true, false, AF_INET, {192, 168, 1, 20}, {255, 255, 255, 0}},
        {"eth0", true, false, AF_INET6, v6, mask16},
        {"eth0", true, false, AF_INET, {10, 0, 0, 5}, {255, 0, 0, 0}},
        {"ll0", true, false, AF_INET, {169, 254, 3, 4}, {255, 255, 0, 0}},
        {"map0", true, false, AF_INET6, mapped, mask16},
    };
    auto got = UsableAddresses(raw);
    // Loopback, down, 169.254 link-local and plain IPv6 entries are all dropped, which leaves the
    // two eth0 IPv4 entries and map0.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Adapter, "eth0");
    EXPECT_EQ(got[0].IP, "192.168.1.20");
    EXPECT_EQ(got[0].Broadcast, "192.168.1.255");
    EXPECT_EQ(got[1].Adapter, "eth0");
    EXPECT_EQ(got[1].IP, "10.0.0.5");
    EXPECT_EQ(got[1].Broadcast, "10.255.255.255");
    EXPECT_EQ(got[2].Adapter, "map0");
    EXPECT_EQ(got[2].IP, "192.168.7.9");
    EXPECT_EQ(got[2].Broadcast, "192.168.7.255");
}

TEST(UsableAddresses, OnlyLoopbackAndDownAdaptersGiveNothing) {
    std::vector<RawAddress> raw = {
        {"lo", true, true, AF_INET, {127, 0, 0, 1}, {255, 0, 0, 0}},
        {"eth1", false, false, AF_INET, {192, 168, 3, 3}, {255, 255, 255, 0}},
    };
    EXPECT_TRUE(UsableAddresses(raw).empty());
}

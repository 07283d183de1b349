/*
 * Turns the system's interface list into IPv4 addresses with their directed broadcast addresses.
 * SystemAddresses copies getifaddrs entries into RawAddress records, UsableAddresses filters and
 * formats them, and ListAdapterAddresses and GetLocalIPs chain the two. Keeping the filter apart
 * from the system call lets it run on a hand-built raw list as well.
 */
#include "net/interfaces.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vestrel::net {

std::string CalcBroadcast(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask) {
    if (ip.size() != 4 || mask.size() != 4) return "";
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(ip[i] | uint8_t(~mask[i]));
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

namespace {

// The IPv4 form of an address: 4 bytes as they are, or the tail of an IPv4-mapped
// IPv6 address (::ffff:a.b.c.d). Empty for anything else.
std::vector<uint8_t> ipv4Form(const std::vector<uint8_t>& a) {
    if (a.size() == 4) return a;
    // The mapped form needs ten zero bytes and then 0xff 0xff; a plain IPv6 address such as
    // fe80::1 fails here and is dropped by UsableAddresses.
    if (a.size() == 16) {
        for (int i = 0; i < 10; ++i)
            if (a[i] != 0) return {};
        if (a[10] != 0xff || a[11] != 0xff) return {};
        return {a.begin() + 12, a.end()};
    }
    return {};
}

std::vector<uint8_t> ipv4Mask(const std::vector<uint8_t>& m) {
    if (m.size() == 4) return m;
    // A 16-byte mask keeps only its last four bytes, the ones that line up with the mapped IPv4
    // tail; any other length, empty included, passes through unchanged and makes CalcBroadcast
    // return empty text.
    if (m.size() == 16) return {m.begin() + 12, m.end()};
    return m;
}

// Copies the address bytes in network order, so byte 0 is the first dotted part; null or a family
// other than IPv4 and IPv6 gives no bytes.
std::vector<uint8_t> bytesOf(const sockaddr* sa) {
    if (!sa) return {};
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        return {p, p + 4};
    }
    if (sa->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        return {p, p + 16};
    }
    return {};
}

}  // namespace

std::vector<AdapterAddress> UsableAddresses(const std::vector<RawAddress>& raw) {
    std::vector<AdapterAddress> out;
    for (const auto& r : raw) {
        if (!r.Up || r.Loopback) continue;
        auto ip = ipv4Form(r.Addr);
        if (ip.empty()) continue;
        if (ip[0] == 169 && ip[1] == 254) continue;
        out.push_back({r.Adapter, fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]),
                       CalcBroadcast(ip, ipv4Mask(r.Mask))});
    }
    return out;
}

std::vector<RawAddress> SystemAddresses() {
    std::vector<RawAddress> out;
    ifaddrs* list = nullptr;
    // A failing getifaddrs gives an empty list rather than an error.
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // Some entries carry no address; they are skipped before the family is read.
        if (!it->ifa_addr) continue;
        int family = it->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        RawAddress r;
        r.Adapter = it->ifa_name ? it->ifa_name : "";
        // Up means administratively up and running (carrier present).
        r.Up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
        r.Loopback = it->ifa_flags & IFF_LOOPBACK;
        r.Family = family;
        r.Addr = bytesOf(it->ifa_addr);
        // ifa_netmask can be null, which leaves Mask empty and, later, the broadcast text empty.
        r.Mask = bytesOf(it->ifa_netmask);
        out.push_back(std::move(r));
    }
    ::freeifaddrs(list);
    return out;
}

std::vector<AdapterAddress> ListAdapterAddresses() {
    return UsableAddresses(SystemAddresses());
}

std::vector<std::string> GetLocalIPs() {
    std::vector<std::string> ips;
    for (auto& a : ListAdapterAddresses()) ips.push_back(std::move(a.IP));
    return ips;
}

}  // namespace vestrel::net

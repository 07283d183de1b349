#pragma once
// The machine's usable IPv4 addresses: adapters that are up and not loopback, each
// IPv4 address (or IPv4-mapped IPv6 address) outside 169.254.0.0/16, in the order
// the system lists them.
#include <cstdint>
#include <string>
#include <vector>

namespace vestrel::net {

struct AdapterAddress {
    std::string Adapter;    // the interface name, stable from run to run
    std::string IP;         // dotted decimal
    std::string Broadcast;  // directed broadcast of the address's network; empty if unknown
};

// One address as the system reports it, before the rules are applied.
struct RawAddress {
    std::string Adapter;
    bool Up = false;
    bool Loopback = false;
    int Family = 0;             // AF_INET or AF_INET6
    std::vector<uint8_t> Addr;  // 4 or 16 bytes
    std::vector<uint8_t> Mask;  // same length as Addr, or empty
};

// Applies the rules to a raw list; the system list goes through the same function.
std::vector<AdapterAddress> UsableAddresses(const std::vector<RawAddress>& raw);
// The system's list (getifaddrs); empty when it cannot be read.
std::vector<RawAddress> SystemAddresses();
std::vector<AdapterAddress> ListAdapterAddresses();
// The addresses alone, duplicates kept.
std::vector<std::string> GetLocalIPs();

// Each byte: address OR NOT mask. Empty text unless both are exactly 4 bytes.
std::string CalcBroadcast(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& mask);

}  // namespace vestrel::net

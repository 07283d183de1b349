/*
 * Turns the machine's usable IPv4 adapter addresses into discovery records and narrows them to the
 * monitored adapters. GetNics reads the address list afresh and hands it to NicsFrom, and
 * selectNics then filters that result by ID without changing any record.
 */
#include "discovery/nics.h"

#include <algorithm>

namespace vestrel::discovery {

std::vector<models::NicInfo> NicsFrom(const std::vector<net::AdapterAddress>& addresses) {
    std::vector<models::NicInfo> nics;
    nics.reserve(addresses.size());
    for (const auto& a : addresses) {
        models::NicInfo nic;
        nic.ID = a.Adapter;
        nic.Name = a.Adapter;
        nic.IP = a.IP;
        nic.BroadcastAddress = a.Broadcast;
        nic.SpeedMbps = NicSpeedMbps;
        nic.Selected = true;
        nics.push_back(std::move(nic));
    }
    return nics;
}

std::vector<models::NicInfo> GetNics() {
    return NicsFrom(net::ListAdapterAddresses());
}

std::vector<models::NicInfo> selectNics(const std::vector<models::NicInfo>& nics,
                                        const std::vector<std::string>& monitored) {
    // An empty list means no filter, so the whole input comes back as a copy; a name repeated in
    // monitored changes nothing, since each record is tested once.
    if (monitored.empty()) return nics;
    std::vector<models::NicInfo> selected;
    for (const auto& nic : nics) {
        if (std::find(monitored.begin(), monitored.end(), nic.ID) != monitored.end())
            selected.push_back(nic);
    }
    return selected;
}

}  // namespace vestrel::discovery

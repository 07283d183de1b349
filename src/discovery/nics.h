#pragma once
// The local adapters that take part in discovery: one record per usable IPv4 address.
#include <cstdint>
#include <string>
#include <vector>

#include "models/records.h"
#include "net/interfaces.h"

namespace vestrel::discovery {

// Every record reports this link speed, whatever the link's real one.
inline constexpr int64_t NicSpeedMbps = 1000;

// Records for a list of usable addresses, in its order: ID and Name are the adapter's
// name, Selected is true.
std::vector<models::NicInfo> NicsFrom(const std::vector<net::AdapterAddress>& addresses);

// The machine's adapters, read afresh on every call; empty when they cannot be listed.
std::vector<models::NicInfo> GetNics();

// The adapters used for discovery: all of them when `monitored` is empty, otherwise
// those whose ID is in `monitored` (exact comparison), in list order.
std::vector<models::NicInfo> selectNics(const std::vector<models::NicInfo>& nics,
                                        const std::vector<std::string>& monitored);

}  // namespace vestrel::discovery

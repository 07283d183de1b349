#pragma once
// The body of every discovery datagram: one compact JSON object, no framing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vestrel::models {

inline constexpr std::string_view ActionOnline = "online";
inline constexpr std::string_view ActionHeartbeat = "heartbeat";
inline constexpr std::string_view ActionOffline = "offline";
inline constexpr std::string_view ActionNameChange = "namechange";

struct DiscoveryMessage {
    std::string DeviceID;
    std::string Action;
    std::string DeviceName;
    std::vector<std::string> IPAddresses;  // written as [] when empty
    int64_t TransferPort = 0;

    json::Json ToJson() const;
    static DiscoveryMessage FromJson(const json::Json& obj);
    bool operator==(const DiscoveryMessage&) const = default;

    // The datagram text: compact, all five keys in order.
    std::string Encode() const;
    // A received datagram: not JSON, not an object, or a known key of the wrong type
    // is an error (the datagram is dropped); absent keys leave empty values.
    static Result<DiscoveryMessage> Decode(std::string_view datagram);
};

}  // namespace vestrel::models

/*
 * Binds DiscoveryMessage's five keys to the table-driven codec. Encode dumps ToJson as compact
 * text, and Decode runs the strict DecodeText, so a malformed datagram yields an error while
 * FromJson stays lenient.
 */
#include "models/discovery_message.h"

#include "models/codec.h"

namespace vestrel::models {

using codec::F;

template <>
struct codec::Table<DiscoveryMessage> {
    using R = DiscoveryMessage;
    // The tuple order is the key order of every encoded datagram.
    static constexpr auto fields = std::tuple{
        F("device_id", &R::DeviceID),         F("action", &R::Action),
        F("device_name", &R::DeviceName),     F("ip_addresses", &R::IPAddresses),
        F("transfer_port", &R::TransferPort),
    };
};

json::Json DiscoveryMessage::ToJson() const {
    return codec::Encode(*this);
}
DiscoveryMessage DiscoveryMessage::FromJson(const json::Json& obj) {
    return codec::Decode<DiscoveryMessage>(obj);
}

std::string DiscoveryMessage::Encode() const {
    return json::Dump(ToJson());
}

Result<DiscoveryMessage> DiscoveryMessage::Decode(std::string_view datagram) {
    return codec::DecodeText<DiscoveryMessage>(datagram);
}

}  // namespace vestrel::models

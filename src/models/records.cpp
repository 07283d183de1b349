/*
 * Gives each of the five records in records.h its field table for the generic codec, and
 * implements every ToJson and FromJson as a single call to Encode or the lenient Decode. Tuple
 * order is the JSON key order, and fields without an Empty mode are written even when empty.
 */
#include "models/records.h"

#include "models/codec.h"

namespace vestrel::models {

using codec::Empty;
using codec::F;

template <>
struct codec::Table<DeviceInfo> {
    using R = DeviceInfo;
    // Every key is written. A decoded object without last_seen_at keeps ZeroTime, because Decode
    // starts from a default DeviceInfo.
    static constexpr auto fields = std::tuple{
        F("device_id", &R::DeviceID),
        F("name", &R::Name),
        F("ips", &R::IPs),
        F("port", &R::Port),
        F("online", &R::Online),
        F("source", &R::Source),
        F("last_seen_at", &R::LastSeenAt),
        F("latency_ms", &R::LatencyMs),
    };
};

template <>
struct codec::Table<TransferProgress> {
    using R = TransferProgress;
    // error_msg and file_path are left out when empty, so a report with both empty has eight keys
    // and one with a FilePath has nine.
    static constexpr auto fields = std::tuple{
        F("transfer_id", &R::TransferID),
        F("direction", &R::Direction),
        F("status", &R::Status),
        F("file_name", &R::FileName),
        F("total_size", &R::TotalSize),
        F("transferred", &R::Transferred),
        F("speed_bps", &R::SpeedBps),
        F("peer_name", &R::PeerName),
        F("error_msg", &R::ErrorMsg, Empty::Omit),
        F("file_path", &R::FilePath, Empty::Omit),
    };
};

template <>
struct codec::Table<NicInfo> {
    using R = NicInfo;
    static constexpr auto fields = std::tuple{
        F("id", &R::ID),
        F("name", &R::Name),
        F("ip", &R::IP),
        F("broadcast_address", &R::BroadcastAddress),
        F("speed_mbps", &R::SpeedMbps),
        F("selected", &R::Selected),
    };
};

template <>
struct codec::Table<AcceptRequest> {
    using R = AcceptRequest;
    static constexpr auto fields = std::tuple{
        F("transfer_id", &R::TransferID), F("sender_name", &R::SenderName),
        F("file_name", &R::FileName),     F("file_size", &R::FileSize),
        F("is_folder", &R::IsFolder),     F("file_count", &R::FileCount),
    };
};

template <>
struct codec::Table<ManualDevice> {
    using R = ManualDevice;
    // Only device_id and name can be missing from the stored object; ip and port are always
    // written, with a port of 0 written as 0.
    static constexpr auto fields = std::tuple{
        F("device_id", &R::DeviceID, Empty::Omit),
        F("ip", &R::IP),
        F("port", &R::Port),
        F("name", &R::Name, Empty::Omit),
    };
};

json::Json DeviceInfo::ToJson() const {
    return codec::Encode(*this);
}
// Keys that are absent or of the wrong type keep the defaults, so an object with a text port still
// yields Port 0.
DeviceInfo DeviceInfo::FromJson(const json::Json& obj) {
    return codec::Decode<DeviceInfo>(obj);
}

json::Json TransferProgress::ToJson() const {
    return codec::Encode(*this);
}
TransferProgress TransferProgress::FromJson(const json::Json& obj) {
    return codec::Decode<TransferProgress>(obj);
}

json::Json NicInfo::ToJson() const {
    return codec::Encode(*this);
}
NicInfo NicInfo::FromJson(const json::Json& obj) {
    return codec::Decode<NicInfo>(obj);
}

json::Json AcceptRequest::ToJson() const {
    return codec::Encode(*this);
}
AcceptRequest AcceptRequest::FromJson(const json::Json& obj) {
    return codec::Decode<AcceptRequest>(obj);
}

json::Json ManualDevice::ToJson() const {
    return codec::Encode(*this);
}
// A stored entry whose empty device_id or name was omitted decodes back to empty strings, so
// ToJson followed by FromJson gives an equal ManualDevice.
ManualDevice ManualDevice::FromJson(const json::Json& obj) {
    return codec::Decode<ManualDevice>(obj);
}

}  // namespace vestrel::models

#pragma once
// Plain records passed between the services, the application object and the page.
// They are values: copied when handed on, encoded as JSON whenever they leave the
// process (events and method results) or are stored (manual devices in the settings).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vestrel::models {

// Text enumerations: the values travel to the page exactly as written here.
using DeviceSource = std::string;
inline constexpr std::string_view SourceBroadcast = "broadcast";
inline constexpr std::string_view SourceManual = "manual";

using TransferDirection = std::string;
inline constexpr std::string_view DirectionSend = "send";
inline constexpr std::string_view DirectionReceive = "receive";

using TransferStatus = std::string;
inline constexpr std::string_view StatusPreparing = "preparing";
inline constexpr std::string_view StatusWaiting = "waiting";
inline constexpr std::string_view StatusAccepted = "accepted";
inline constexpr std::string_view StatusTransfer = "transfer";
inline constexpr std::string_view StatusDone = "done";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCanceled = "canceled";
inline constexpr std::string_view StatusRejected = "rejected";

// No producer sets a time of last contact, so the page always gets the zero time.
inline constexpr std::string_view ZeroTime = "0001-01-01T00:00:00Z";

// One remote device as the device list knows it.
struct DeviceInfo {
    std::string DeviceID;
    std::string Name;
    std::vector<std::string> IPs;
    int64_t Port = 0;
    bool Online = false;
    DeviceSource Source;
    std::string LastSeenAt{ZeroTime};  // RFC 3339 text
    int64_t LatencyMs = 0;

    json::Json ToJson() const;
    static DeviceInfo FromJson(const json::Json& obj);
    bool operator==(const DeviceInfo&) const = default;
};

// The state of one transfer as reported to the page; each report replaces the last.
struct TransferProgress {
    std::string TransferID;
    TransferDirection Direction;
    TransferStatus Status;
    std::string FileName;
    int64_t TotalSize = 0;
    int64_t Transferred = 0;
    int64_t SpeedBps = 0;
    std::string PeerName;
    std::string ErrorMsg;  // omitted when empty
    std::string FilePath;  // omitted when empty

    json::Json ToJson() const;
    static TransferProgress FromJson(const json::Json& obj);
    bool operator==(const TransferProgress&) const = default;
};

// One IPv4 address of one local network adapter.
struct NicInfo {
    std::string ID;  // the adapter's name
    std::string Name;
    std::string IP;
    std::string BroadcastAddress;  // empty when it cannot be computed
    int64_t SpeedMbps = 0;
    bool Selected = false;

    json::Json ToJson() const;
    static NicInfo FromJson(const json::Json& obj);
    bool operator==(const NicInfo&) const = default;
};

// An incoming transfer put to the user for a decision.
struct AcceptRequest {
    std::string TransferID;
    std::string SenderName;
    std::string FileName;
    int64_t FileSize = 0;
    bool IsFolder = false;
    int64_t FileCount = 0;

    json::Json ToJson() const;
    static AcceptRequest FromJson(const json::Json& obj);
    bool operator==(const AcceptRequest&) const = default;
};

// A device added by address, as stored in the settings.
struct ManualDevice {
    std::string DeviceID;  // omitted when empty
    std::string IP;
    int64_t Port = 0;
    std::string Name;  // omitted when empty

    json::Json ToJson() const;
    static ManualDevice FromJson(const json::Json& obj);
    bool operator==(const ManualDevice&) const = default;
};

}  // namespace vestrel::models

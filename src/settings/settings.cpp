#include "settings/settings.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "models/codec.h"

namespace vestrel::settings {

using json::Json;

namespace {

std::string envOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace

Settings Settings::Defaults() {
    Settings s;
    s.DeviceName = envOrEmpty("COMPUTERNAME");
    // Linux has no COMPUTERNAME; the host name is the name users know the machine by.
    if (s.DeviceName.empty()) s.DeviceName = hostName();
    std::filesystem::path home = envOrEmpty("HOME");
    s.DefaultSaveDirectory = (home / "Downloads" / "Vestrel").string();
    return s;
}

}  // namespace vestrel::settings

template <>
struct vestrel::models::codec::Table<vestrel::settings::Settings> {
    using R = vestrel::settings::Settings;
    static constexpr auto fields = std::tuple{
        F("device_name", &R::DeviceName),
        F("discovery_port", &R::DiscoveryPort),
        F("transfer_port", &R::TransferPort),
        F("auto_accept", &R::AutoAccept),
        F("default_save_directory", &R::DefaultSaveDirectory),
        F("monitored_nic_ids", &R::MonitoredNicIDs),
        F("multi_nic_transfer", &R::MultiNicTransfer),
        F("parallel_connections", &R::ParallelConnections),
        F("heartbeat_interval_ms", &R::HeartbeatIntervalMs),
        F("device_timeout_ms", &R::DeviceTimeoutMs),
        F("extra_broadcast_addresses", &R::ExtraBroadcastAddresses),
        F("manual_devices", &R::ManualDevices),
        F("scan_ranges", &R::ScanRanges),
        F("scan_interval_minutes", &R::ScanIntervalMinutes),
        F("close_behavior", &R::CloseBehavior),
        F("auto_start", &R::AutoStart),
        F("device_guid", &R::DeviceGUID),
    };
};

namespace vestrel::settings {

Json Settings::ToJson() const {
    return models::codec::Encode(*this);
}

Settings Settings::FromJson(const Json& obj, Settings onto) {
    Settings s = models::codec::Decode(obj, std::move(onto));
    // The heartbeat period drives a periodic timer, which needs a positive period. The
    // settings page does not offer the field, so a 0 or negative value can only come
    // from a hand-edited file: rather than stop announcing, use the default period.
    if (s.HeartbeatIntervalMs <= 0) s.HeartbeatIntervalMs = Settings{}.HeartbeatIntervalMs;
    return s;
}

std::string Settings::Encode() const {
    return json::Dump(ToJson(), 2);
}

}  // namespace vestrel::settings

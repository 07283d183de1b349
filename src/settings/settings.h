#pragma once
// The one record of persistent configuration, and its file codec.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "models/records.h"

namespace vestrel::settings {

// What closing the main window does.
inline constexpr std::string_view CloseAsk = "ask";
inline constexpr std::string_view CloseMinimize = "minimize";
inline constexpr std::string_view CloseQuit = "quit";

// Fields in file order. The member initialisers are the fixed defaults; the two
// defaults that depend on the machine (device name, save folder) come from Defaults().
struct Settings {
    std::string DeviceName;
    int64_t DiscoveryPort = 23456;
    int64_t TransferPort = 23457;
    bool AutoAccept = false;
    std::string DefaultSaveDirectory;
    std::vector<std::string> MonitoredNicIDs;
    bool MultiNicTransfer = true;
    int64_t ParallelConnections = 8;
    int64_t HeartbeatIntervalMs = 3000;
    int64_t DeviceTimeoutMs = 10000;
    std::vector<std::string> ExtraBroadcastAddresses;
    std::vector<models::ManualDevice> ManualDevices;
    std::vector<std::string> ScanRanges;
    int64_t ScanIntervalMinutes = 60;
    std::string CloseBehavior{CloseAsk};
    bool AutoStart = true;
    std::string DeviceGUID;

    // The defaults of this machine: DeviceName from $COMPUTERNAME when set and not
    // empty, else the host name; DefaultSaveDirectory $HOME/Downloads/Vestrel
    // (the relative "Downloads/Vestrel" without a home folder).
    static Settings Defaults();

    // All 17 keys in order; empty lists are written as [].
    json::Json ToJson() const;
    // Applies the keys present in obj onto `onto`; absent, unknown or wrong-typed keys
    // leave its fields as they were. A non-object applies nothing.
    static Settings FromJson(const json::Json& obj, Settings onto);
    static Settings FromJson(const json::Json& obj) { return FromJson(obj, Defaults()); }

    // The file text: two-space indent, one key per line, no final newline.
    std::string Encode() const;

    bool operator==(const Settings&) const = default;
};

}  // namespace vestrel::settings

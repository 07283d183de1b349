#pragma once
// Watches devices that the user added by address. Each is tested with a bare TCP
// connection to its transfer port at a fixed period; a device turns online at the
// first connection that succeeds and offline at the third failure in a row, and only
// those transitions are reported.
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/stop_signal.h"
#include "models/records.h"

namespace vestrel::discovery {

using namespace std::chrono_literals;

struct ProberTiming {
    std::chrono::milliseconds Period = 30s;         // between two passes over the table
    std::chrono::milliseconds ConnectTimeout = 1s;  // per connection attempt
};

// Consecutive failed probes after which an online device is reported offline.
inline constexpr int OfflineAfterFailures = 3;

class Prober : public std::enable_shared_from_this<Prober> {
  public:
    // Opens a TCP connection to ip:port within `timeout` and closes it at once;
    // true when the connection was accepted. Tests replace it to script outcomes.
    using ConnectFn =
        std::function<bool(const std::string& ip, int port, std::chrono::milliseconds timeout)>;

    // An empty table. The threads that the prober starts keep it alive until they end.
    static std::shared_ptr<Prober> NewProber(ProberTiming timing = {}, ConnectFn connect = {});

    // Set before Start; called on the probing thread with no lock held.
    std::function<void(const models::DeviceInfo&)> OnOnline;
    std::function<void(const std::string& deviceID)> OnOffline;

    // Adds a device unless its identifier is already present (the first entry wins).
    void Add(const models::DeviceInfo& info);
    void Remove(const std::string& id);
    // Probes one device on a thread of its own; an unknown identifier does nothing.
    void ProbeNow(const std::string& id);
    // Copies of the devices currently online, in no particular order.
    std::vector<models::DeviceInfo> Devices() const;
    // Starts the periodic task; it ends when `stop` fires.
    void Start(const StopSignal& stop);

    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

  private:
    struct probedDevice {
        models::DeviceInfo info;  // addresses and port never change after Add
        int failCount = 0;
    };

    Prober(ProberTiming timing, ConnectFn connect);
    void probeLoop(const StopSignal& stop);
    void probeAll(const StopSignal& stop);
    void probeOne(const std::shared_ptr<probedDevice>& entry);

    const ProberTiming timing_;
    const ConnectFn connect_;
    mutable std::shared_mutex mu;  // guards devices and each entry's info.Online and failCount
    std::unordered_map<std::string, std::shared_ptr<probedDevice>> devices;
};

}  // namespace vestrel::discovery

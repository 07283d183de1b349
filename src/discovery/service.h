#pragma once
// Broadcast discovery: every instance announces itself with small UDP datagrams
// (compact JSON) to the directed broadcast address of each selected adapter and to
// the extra addresses of the settings, listens for the datagrams of the others and
// keeps a table of the devices it has heard, marking silent ones offline.
//
// The owner sets OnOnline and OnOffline, then calls Start; Stop announces "offline"
// and waits for the listener, heartbeat and time-out threads.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop_signal.h"
#include "models/records.h"
#include "net/socket.h"
#include "settings/settings.h"
#include "settings/store.h"

namespace vestrel::discovery {

// The service's own time constants. The heartbeat period and the device time-out
// are settings (heartbeat_interval_ms, device_timeout_ms), taken at Start.
struct Timing {
    // Period of the check that marks silent devices offline.
    Clock::duration TimeoutTick = std::chrono::seconds(2);
    // Heartbeat period used when heartbeat_interval_ms is not positive.
    Clock::duration DefaultHeartbeat = std::chrono::milliseconds(3000);
};

using NicSource = std::function<std::vector<models::NicInfo>()>;

struct Options {
    // The adapter list, read at Start, Stop and NotifyNameChange. GetNics when unset;
    // tests give loopback addresses here so nothing reaches a real network.
    NicSource Nics;
    // Time of last contact and of the time-out checks. The steady clock when unset.
    NowFn Now;
    Timing Times;
    // Address the listener binds. The program listens on every address; tests on
    // loopback give each service its own 127.0.0.x so several can share a port.
    std::string ListenIP = "0.0.0.0";
};

class Service {
  public:
    // Fixes this device's identifier: the stored device_guid, or a new random one that
    // is saved at once (a failed save is ignored).
    static std::unique_ptr<Service> NewService(std::shared_ptr<settings::Store> store,
                                               Options options = {});
    // A running service is stopped (and announces "offline").
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Set before Start and not changed afterwards; unset ones are skipped. They run on
    // the listener's or the time-out thread, possibly at the same time.
    std::function<void(const models::DeviceInfo&)> OnOnline;
    std::function<void(const std::string& deviceId)> OnOffline;

    const std::string& DeviceID() const { return deviceID; }
    // Copies of the devices currently online, in no particular order.
    std::vector<models::DeviceInfo> Devices() const;

    // Starts listening, announcing and timing out; returns at once. Once only.
    void Start();
    // Announces "offline" on the adapters of the current settings, stops every thread
    // and waits for them. Without a Start it returns at once and sends nothing.
    void Stop();
    // Announces a new device name ("namechange") on the caller's thread.
    void NotifyNameChange(const std::string& name);

  private:
    friend struct ServiceTestAccess;

    struct deviceEntry {
        models::DeviceInfo info;
        Clock::time_point lastSeenAt{};
    };

    Service(std::shared_ptr<settings::Store> store, Options options, std::string id);

    std::vector<models::NicInfo> selectedNics(const settings::Settings& s) const;

    void listenLoop(StopSignal stop, int64_t port, models::NicInfo nic);
    // One received datagram: decoded, own broadcasts and malformed or over-long ones
    // dropped, the rest applied with handleMessage.
    void handleDatagram(const net::Datagram& datagram);
    void handleMessage(const std::string& deviceId, const std::string& action,
                       const std::string& deviceName, const std::vector<std::string>& ips,
                       int64_t transferPort);
    void checkTimeouts(Clock::duration timeout);
    void timeoutLoop(StopSignal stop, Clock::duration timeout);

    std::string buildMsg(std::string_view action, const std::vector<models::NicInfo>& nics,
                         int64_t transferPort) const;
    void broadcast(const std::string& data, const std::vector<models::NicInfo>& nics,
                   int64_t port) const;
    void broadcastExtra(const std::string& data, const std::vector<std::string>& addresses,
                        int64_t port) const;
    void heartbeatLoop(StopSignal stop, std::vector<models::NicInfo> nics,
                       settings::Settings snapshot);

    const std::string deviceID;
    const std::shared_ptr<settings::Store> store;
    const NicSource nics_;
    const NowFn now_;
    const Timing times_;
    const std::string listenIP_;

    mutable std::shared_mutex mu;  // guards devices
    std::map<std::string, deviceEntry> devices;

    std::mutex lifeMu_;  // guards the fields below: Start and Stop
    bool started_ = false;
    bool stopped_ = false;
    CancelHandle cancel;
    std::vector<std::thread> wg;  // the running tasks, joined by Stop
};

}  // namespace vestrel::discovery

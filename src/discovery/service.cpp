#include "discovery/service.h"

#include <algorithm>

#include "base/log.h"
#include "base/uuid.h"
#include "discovery/nics.h"
#include "models/discovery_message.h"

namespace vestrel::discovery {

namespace {

// Settings hold 64-bit ports; anything outside the port range makes the socket call
// fail (and is then handled like any other failure).
int socketPort(int64_t port) {
    return port >= 0 && port <= 65535 ? int(port) : -1;
}

// Milliseconds from a hand-editable setting, saturated instead of overflowing.
Clock::duration millis(int64_t ms) {
    constexpr int64_t limit =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2;
    return std::chrono::milliseconds(std::clamp<int64_t>(ms, -limit, limit));
}

// A periodic timer: ticks at start + k * period, skipping ticks that a slow tick
// handler has missed rather than firing them in a burst.
class Ticker {
  public:
    explicit Ticker(Clock::duration period) : period_(period), next_(Clock::now() + period) {}

    // Waits for the next tick; false when the stop signal fired first.
    bool Wait(const StopSignal& stop) {
        if (stop.WaitUntil(next_)) return false;
        next_ += period_;
        auto now = Clock::now();
        if (next_ <= now) next_ = now + period_;
        return true;
    }

  private:
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace

std::unique_ptr<Service> Service::NewService(std::shared_ptr<settings::Store> store,
                                             Options options) {
    auto s = store->Get();
    if (s.DeviceGUID.empty()) {
        s.DeviceGUID = NewUUID();
        // The identifier is still used for this run when it cannot be stored.
        (void)store->Save(s);
    }
    if (!options.Nics) options.Nics = GetNics;
    if (!options.Now) options.Now = SteadyNow();
    return std::unique_ptr<Service>(
        new Service(std::move(store), std::move(options), std::move(s.DeviceGUID)));
}

Service::Service(std::shared_ptr<settings::Store> st, Options options, std::string id)
    : deviceID(std::move(id)),
      store(std::move(st)),
      nics_(std::move(options.Nics)),
      now_(std::move(options.Now)),
      times_(options.Times),
      listenIP_(std::move(options.ListenIP)) {}

Service::~Service() {
    Stop();
}

std::vector<models::DeviceInfo> Service::Devices() const {
    std::shared_lock lock(mu);
    std::vector<models::DeviceInfo> online;
    for (const auto& [id, entry] : devices) {
        if (entry.info.Online) online.push_back(entry.info);
    }
    return online;
}

std::vector<models::NicInfo> Service::selectedNics(const settings::Settings& s) const {
    return selectNics(nics_(), s.MonitoredNicIDs);
}

// ---- receiving ----

void Service::listenLoop(StopSignal stop, int64_t port, models::NicInfo nic) {
    auto sock = net::UdpSocket::Bind(listenIP_, socketPort(port), /*broadcast=*/false);
    if (!sock) {
        Logf("discovery", "listen {}:{} error: {}", nic.IP, port, sock.error().Text());
        return;
    }
    // The stop signal abandons the read in progress, which ends the loop.
    for (;;) {
        auto datagram = sock->Receive(std::nullopt, stop);
        if (!datagram) break;
        handleDatagram(*datagram);
    }
    sock->Close();
}

void Service::handleDatagram(const net::Datagram& datagram) {
    // Cut to the receive buffer, a longer datagram may still parse; it is never a message.
    if (datagram.Truncated) return;
    auto msg = models::DiscoveryMessage::Decode(datagram.Data);
    if (!msg) return;
    if (msg->DeviceID == deviceID) return;  // our own broadcast coming back
    handleMessage(msg->DeviceID, msg->Action, msg->DeviceName, msg->IPAddresses, msg->TransferPort);
}

void Service::handleMessage(const std::string& deviceId, const std::string& action,
                            const std::string& deviceName, const std::vector<std::string>& ips,
                            int64_t transferPort) {
    if (action == models::ActionNameChange) {
        models::DeviceInfo renamed;
        {
            std::unique_lock lock(mu);
            auto it = devices.find(deviceId);
            if (it == devices.end()) return;
            it->second.info.Name = deviceName;
            it->second.lastSeenAt = now_();
            renamed = it->second.info;
        }
        if (OnOnline) OnOnline(renamed);
        return;
    }
    if (action == models::ActionOffline) {
        {
            std::unique_lock lock(mu);
            if (auto it = devices.find(deviceId); it != devices.end())
                it->second.info.Online = false;
        }
        if (OnOffline) OnOffline(deviceId);
        return;
    }

    // Any other action, known or not, is presence.
    models::DeviceInfo info;
    info.DeviceID = deviceId;
    info.Name = deviceName;
    info.IPs = ips;
    info.Port = transferPort;
    info.Online = true;
    info.Source = std::string(models::SourceBroadcast);
    bool wasOnline = false;
    {
        std::unique_lock lock(mu);
        auto [it, inserted] = devices.try_emplace(deviceId);
        wasOnline = !inserted && it->second.info.Online;
        // Addresses are never forgotten while we run: a device keeps every address it
        // has ever announced.
        if (!it->second.info.IPs.empty()) {
            std::vector<std::string> all = it->second.info.IPs;
            for (const auto& ip : ips) {
                if (std::find(all.begin(), all.end(), ip) == all.end()) all.push_back(ip);
            }
            info.IPs = std::move(all);
        }
        it->second.info = info;
        it->second.lastSeenAt = now_();
    }
    if (wasOnline) return;  // a heartbeat of a device already known online
    if (OnOnline) OnOnline(info);
}

void Service::checkTimeouts(Clock::duration timeout) {
    auto now = now_();
    std::vector<std::string> silent;
    {
        std::unique_lock lock(mu);
        for (auto& [id, entry] : devices) {
            if (entry.info.Online && now - entry.lastSeenAt > timeout) {
                entry.info.Online = false;
                silent.push_back(id);
            }
        }
    }
    if (!OnOffline) return;
    for (const auto& id : silent) OnOffline(id);
}

void Service::timeoutLoop(StopSignal stop, Clock::duration timeout) {
    Ticker tick(times_.TimeoutTick);
    while (tick.Wait(stop)) checkTimeouts(timeout);
}

// ---- sending ----

std::string Service::buildMsg(std::string_view action, const std::vector<models::NicInfo>& nics,
                              int64_t transferPort) const {
    models::DiscoveryMessage msg;
    msg.DeviceID = deviceID;
    msg.Action = std::string(action);
    msg.DeviceName = store->Get().DeviceName;
    for (const auto& nic : nics) msg.IPAddresses.push_back(nic.IP);
    msg.TransferPort = transferPort;
    return msg.Encode();
}

void Service::broadcast(const std::string& data, const std::vector<models::NicInfo>& nics,
                        int64_t port) const {
    // Failures are silent: the next heartbeat is the retry.
    for (const auto& nic : nics) {
        if (!net::ParseIPv4(nic.IP) || !net::ParseIPv4(nic.BroadcastAddress)) continue;
        // Bound to the adapter's own address, so the datagram leaves from it.
        auto sock = net::UdpSocket::Bind(nic.IP, 0, /*broadcast=*/true);
        if (!sock) continue;
        (void)sock->SendTo(nic.BroadcastAddress, socketPort(port), data);
        sock->Close();
    }
}

void Service::broadcastExtra(const std::string& data, const std::vector<std::string>& addresses,
                             int64_t port) const {
    for (const auto& address : addresses) {
        if (!net::ParseIPv4(address)) continue;
        // Broadcast permitted: an extra address is usually a directed broadcast address,
        // which may as well be one of a local network.
        auto sock = net::UdpSocket::Bind("", 0, /*broadcast=*/true);
        if (!sock) continue;
        (void)sock->SendTo(address, socketPort(port), data);
        sock->Close();
    }
}

void Service::heartbeatLoop(StopSignal stop, std::vector<models::NicInfo> nics,
                            settings::Settings snapshot) {
    auto announce = [&](std::string_view action) {
        auto data = buildMsg(action, nics, snapshot.TransferPort);
        broadcast(data, nics, snapshot.DiscoveryPort);
        broadcastExtra(data, snapshot.ExtraBroadcastAddresses, snapshot.DiscoveryPort);
    };
    announce(models::ActionOnline);
    Clock::duration period = millis(snapshot.HeartbeatIntervalMs);
    if (snapshot.HeartbeatIntervalMs <= 0) {
        period = times_.DefaultHeartbeat;
        Logf("discovery",
             "heartbeat_interval_ms {} is not positive; sending heartbeats every {} ms",
             snapshot.HeartbeatIntervalMs,
             std::chrono::duration_cast<std::chrono::milliseconds>(period).count());
    }
    Ticker tick(period);
    while (tick.Wait(stop)) announce(models::ActionHeartbeat);
}

// ---- lifecycle ----

void Service::Start() {
    std::lock_guard life(lifeMu_);
    if (started_) return;
    started_ = true;
    auto [stop, cancelHandle] = StopSignal::WithCancel(StopSignal());
    cancel = cancelHandle;
    auto snapshot = store->Get();
    auto nics = selectedNics(snapshot);
    for (const auto& nic : nics) {
        wg.emplace_back(
            [this, stop, port = snapshot.DiscoveryPort, nic] { listenLoop(stop, port, nic); });
    }
    wg.emplace_back([this, stop, nics, snapshot] { heartbeatLoop(stop, nics, snapshot); });
    wg.emplace_back(
        [this, stop, timeout = millis(snapshot.DeviceTimeoutMs)] { timeoutLoop(stop, timeout); });
}

void Service::Stop() {
    std::vector<std::thread> tasks;
    CancelHandle cancelHandle;
    {
        std::lock_guard life(lifeMu_);
        if (!started_ || stopped_) return;
        stopped_ = true;
        tasks.swap(wg);
        cancelHandle = cancel;
    }
    // The heartbeat task ends first, so no heartbeat can follow the "offline" and
    // bring this device back onto the peers' lists.
    cancelHandle.Cancel();
    for (auto& t : tasks) t.join();
    // Ports and adapters as they are now, which may differ from those taken at Start.
    auto current = store->Get();
    auto nics = selectedNics(current);
    broadcast(buildMsg(models::ActionOffline, nics, current.TransferPort), nics,
              current.DiscoveryPort);
}

void Service::NotifyNameChange(const std::string& name) {
    auto current = store->Get();
    auto nics = selectedNics(current);
    models::DiscoveryMessage msg;
    msg.DeviceID = deviceID;
    msg.Action = std::string(models::ActionNameChange);
    msg.DeviceName = name;
    msg.TransferPort = current.TransferPort;
    auto data = msg.Encode();
    broadcast(data, nics, current.DiscoveryPort);
    broadcastExtra(data, current.ExtraBroadcastAddresses, current.DiscoveryPort);
}

}  // namespace vestrel::discovery

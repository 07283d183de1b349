/*
 * Runs the device watcher: a table of added devices, each probed by a short TCP connection, with
 * online and offline transitions reported through callbacks. Start and ProbeNow run their work on
 * detached threads that hold a shared_ptr to the prober, so it outlives its owner while they run.
 * A pass copies the entry pointers under the shared lock and probes with no lock held. It takes
 * the exclusive lock only to update one entry's failure count and online flag, and the callbacks
 * run after that lock is released.
 */
#include "discovery/prober.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "discovery/scanner_text.h"
#include "net/socket.h"

namespace vestrel::discovery {

namespace {

// A thread that cannot start is only logged, so that Start or ProbeNow then does nothing and is
// not retried.
void startThread(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error& e) {
        Logf("discovery", "prober: cannot start a thread: {}", e.what());
    }
}

bool connectAndClose(const std::string& ip, int port, std::chrono::milliseconds timeout) {
    auto conn = net::TcpConn::Dial(ip, port, timeout);
    if (!conn) return false;
    conn->Close();
    return true;
}

}  // namespace

// An empty ConnectFn falls back to connectAndClose, so connect_ is always callable.
Prober::Prober(ProberTiming timing, ConnectFn connect)
    : timing_(timing), connect_(connect ? std::move(connect) : ConnectFn(connectAndClose)) {}

std::shared_ptr<Prober> Prober::NewProber(ProberTiming timing, ConnectFn connect) {
    // A plain new is used because make_shared cannot reach the private constructor.
    return std::shared_ptr<Prober>(new Prober(timing, std::move(connect)));
}

void Prober::Add(const models::DeviceInfo& info) {
    std::unique_lock lock(mu);
    if (devices.contains(info.DeviceID)) return;
    // A new entry starts with no failures; its Online flag is whatever the caller passed in.
    devices.emplace(info.DeviceID, std::make_shared<probedDevice>(probedDevice{info, 0}));
}

void Prober::Remove(const std::string& id) {
    std::unique_lock lock(mu);
    // A probe that already holds the entry still finishes and can still call OnOnline or OnOffline
    // for it.
    devices.erase(id);
}

void Prober::ProbeNow(const std::string& id) {
    std::shared_ptr<probedDevice> entry;
    {
        std::shared_lock lock(mu);
        auto it = devices.find(id);
        if (it == devices.end()) return;
        entry = it->second;
    }
    // The thread holds both the prober and the entry, so a Remove in the meantime leaves both
    // alive.
    startThread([self = shared_from_this(), entry] { self->probeOne(entry); });
}

std::vector<models::DeviceInfo> Prober::Devices() const {
    std::shared_lock lock(mu);
    std::vector<models::DeviceInfo> online;
    for (const auto& [id, entry] : devices) {
        if (entry->info.Online) online.push_back(entry->info);
    }
    return online;
}

void Prober::Start(const StopSignal& stop) {
    startThread([self = shared_from_this(), stop] { self->probeLoop(stop); });
}

void Prober::probeLoop(const StopSignal& stop) {
    probeAll(stop);
    // A ticker: passes start on a fixed grid. A pass that overruns its period is
    // followed at once by one more pass, and the ticks it missed are dropped.
    const Clock::duration period = std::max(timing_.Period, std::chrono::milliseconds(1));
    // A zero or negative period is raised to 1 ms so that next always moves forward.
    auto next = Clock::now() + period;
    for (;;) {
        if (stop.WaitUntil(next)) return;
        probeAll(stop);
        next += period;
        auto now = Clock::now();
        // Example with a 30 s period: a pass starting at t+30 s ends at t+105 s, when next is t+60
        // s; 45 s / 30 s adds one tick, giving t+90 s, which has already passed, so the next pass
        // follows at once and the t+60 s tick is dropped.
        if (next <= now) {
            next += (now - next) / period * period;  // the one tick that waited during the pass
        }
    }
}

void Prober::probeAll(const StopSignal& stop) {
    std::vector<std::shared_ptr<probedDevice>> entries;
    {
        std::shared_lock lock(mu);
        entries.reserve(devices.size());
        for (const auto& [id, entry] : devices) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        // Stop is checked only between devices; a probe already underway runs up to its
        // ConnectTimeout.
        if (stop.Stopped()) return;
        probeOne(entry);
    }
}

void Prober::probeOne(const std::shared_ptr<probedDevice>& entry) {
    // Addresses and port are fixed after Add, so they are read without the lock.
    const models::DeviceInfo& info = entry->info;
    const std::string* address = nullptr;
    for (const auto& ip : info.IPs) {
        // The first address that ParseIP accepts is used; a device with none is skipped, and its
        // failure count stays as it is.
        if (ParseIP(ip)) {
            address = &ip;
            break;
        }
    }
    if (!address) return;

    // The attempt runs with no lock held, so Add, Remove and Devices are not blocked for up to
    // ConnectTimeout.
    bool connected = connect_(*address, int(info.Port), timing_.ConnectTimeout);

    std::optional<models::DeviceInfo> cameOnline;
    bool wentOffline = false;
    {
        std::unique_lock lock(mu);
        if (!connected) {
            entry->failCount++;
            // Offline is reported once, on the transition; further failures, or failures of a
            // device that was never online, change only the count.
            if (entry->failCount >= OfflineAfterFailures && entry->info.Online) {
                entry->info.Online = false;
                wentOffline = true;
            }
        } else {
            bool wasOnline = entry->info.Online;
            entry->failCount = 0;
            entry->info.Online = true;
            // The copy is taken under the lock, so the callback gets a consistent record after the
            // lock is released.
            if (!wasOnline) cameOnline = entry->info;
        }
    }
    if (wentOffline && OnOffline) OnOffline(info.DeviceID);
    if (cameOnline && OnOnline) OnOnline(*cameOnline);
}

}  // namespace vestrel::discovery

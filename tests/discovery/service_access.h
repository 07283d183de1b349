/*
 * Gives tests a way into a discovery Service's message handling, time-out checks, message building
 * and broadcasting, plus small fixtures for loopback tests. ServiceTestAccess forwards to the
 * service's own members and reads its device table under a shared lock. TestStore keeps a settings
 * store in a temporary folder. LoopNic builds selected adapter records, and FreeUdpPort finds a
 * port by binding to port zero. CallbackLog and UdpRecorder gather callback lines and received
 * datagrams under a mutex and wake waiters through a condition variable, so a test can block until
 * a count or some text arrives.
 */
#pragma once
// Test access to the service's internal operations, and small loopback fixtures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/service.h"
#include "net/socket.h"
#include "settings/store.h"
#include "support/temp_env.h"

namespace vestrel::discovery {

struct ServiceTestAccess {
    static void handleMessage(Service& s, const std::string& id, const std::string& action,
                              const std::string& name, const std::vector<std::string>& ips,
                              int64_t port) {
        s.handleMessage(id, action, name, ips, port);
    }
    // Wraps raw text in a Datagram so tests can drive the receive path without a socket; truncated
    // sets the Truncated flag for the cut-short case.
    static void handleDatagram(Service& s, std::string data, bool truncated = false) {
        net::Datagram d;
        d.Data = std::move(data);
        d.Truncated = truncated;
        s.handleDatagram(d);
    }
    static void checkTimeouts(Service& s, Clock::duration timeout) { s.checkTimeouts(timeout); }
    // The table entry, online or not.
    static std::optional<models::DeviceInfo> entry(Service& s, const std::string& id) {
        // The entry is copied out while the shared lock is held, so the caller reads it after the
        // lock is gone.
        std::shared_lock lock(s.mu);
        auto it = s.devices.find(id);
        if (it == s.devices.end()) return std::nullopt;
        return it->second.info;
    }
    static std::string buildMsg(Service& s, std::string_view action,
                                const std::vector<models::NicInfo>& nics, int64_t port) {
        return s.buildMsg(action, nics, port);
    }
    static void broadcast(Service& s, const std::string& data,
                          const std::vector<models::NicInfo>& nics, int64_t port) {
        s.broadcast(data, nics, port);
    }
    static void broadcastExtra(Service& s, const std::string& data,
                               const std::vector<std::string>& addresses, int64_t port) {
        s.broadcastExtra(data, addresses, port);
    }
};

namespace testing {

// A settings store in a temporary folder.
struct TestStore {
    vestrel::testing::TempDir dir;
    // dir is declared first, so the folder exists before the store opens in it; value() throws if
    // the store cannot be made.
    std::shared_ptr<settings::Store> store = settings::Store::NewStoreAt(dir.Path()).value();

    void Edit(const std::function<void(settings::Settings&)>& change) {
        auto s = store->Get();
        change(s);
        // A failed save fails the test, but ASSERT_TRUE returns only from this helper, not from
        // the calling test.
        ASSERT_TRUE(store->Save(s).has_value());
    }
};

// A loopback adapter record: address ip, datagrams go to `to`.
inline models::NicInfo LoopNic(std::string id, std::string ip, std::string to) {
    models::NicInfo nic;
    nic.ID = id;
    // Name moves from id only after ID has copied it, so both end up equal.
    nic.Name = std::move(id);
    nic.IP = std::move(ip);
    nic.BroadcastAddress = std::move(to);
    nic.SpeedMbps = 1000;
    nic.Selected = true;
    return nic;
}

// A UDP port that was free a moment ago.
inline int FreeUdpPort() {
    // Port 0 lets the system choose. The socket is closed again, so another socket could take the
    // port before the test binds it.
    auto s = net::UdpSocket::Bind("127.0.0.1", 0, false).value();
    int port = s.LocalPort();
    s.Close();
    return port;
}

// Collects the callbacks of a service as text lines: "online <id> <name> <online>" and
// "offline <id>".
class CallbackLog {
  public:
    void Attach(Service& s) {
        // The callbacks capture this, so the log must outlive every service thread that can call
        // them.
        s.OnOnline = [this](const models::DeviceInfo& d) {
            add("online " + d.DeviceID + " " + d.Name + (d.Online ? " true" : " false"));
        };
        s.OnOffline = [this](const std::string& id) { add("offline " + id); };
    }
    std::vector<std::string> Take() {
        std::lock_guard lock(mu_);
        // Leaves the log empty, so later WaitFor counts start again from zero.
        return std::exchange(lines_, {});
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Waits until `count` lines have been collected.
    bool WaitFor(size_t count, Clock::duration timeout) {
        std::unique_lock lock(mu_);
        // The predicate is checked under the lock before sleeping, so lines added earlier are not
        // missed; false means the timeout passed first.
        return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

  private:
    void add(std::string line) {
        {
            std::lock_guard lock(mu_);
            lines_.push_back(std::move(line));
        }
        // Notifies after releasing the lock, so woken waiters do not block on it at once.
        cv_.notify_all();
    }
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Receives every datagram sent to ip:port while it lives.
class UdpRecorder {
  public:
    UdpRecorder(const std::string& ip, int port)
        : sock_(net::UdpSocket::Bind(ip, port, false).value()) {
        // sock_ is declared before thread_, so the socket is bound before the thread starts using
        // it.
        thread_ = std::thread([this] {
            for (;;) {
                auto d = sock_.Receive();
                // An empty Receive ends the thread; the destructor relies on Close causing it.
                if (!d) return;
                {
                    std::lock_guard lock(mu_);
                    got_.push_back(std::move(*d));
                }
                cv_.notify_all();
            }
        });
    }
    ~UdpRecorder() {
        sock_.Close();
        // Close comes first so the blocked Receive returns and join can finish.
        thread_.join();
    }
    std::vector<net::Datagram> Got() const {
        std::lock_guard lock(mu_);
        return got_;
    }
    bool WaitFor(size_t count, Clock::duration timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
    }
    // Waits for a datagram whose text contains `part`.
    bool WaitForText(const std::string& part, Clock::duration timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            // Rescans every datagram at each wake-up, looking for a substring match.
            for (const auto& d : got_)
                if (d.Data.find(part) != std::string::npos) return true;
            return false;
        });
    }

  private:
    net::UdpSocket sock_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<net::Datagram> got_;
};

}  // namespace testing
}  // namespace vestrel::discovery

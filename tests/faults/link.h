#pragma once
// A TCP relay on loopback that stands in for the network path between a sender and a
// receiver. Cut() behaves like a pulled cable: nothing more passes in either direction
// and no side hears that anything happened (no reset, no end of stream); the
// connections that lived through the cut stay dead. Restore() lets connections made
// afterwards through again. An optional rate keeps a transfer running long enough to
// be cut in the middle.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace vestrel::faults {

class Link {
  public:
    // bytesPerSecond limits each direction of each connection; 0: no limit.
    explicit Link(int targetPort, int64_t bytesPerSecond = 0)
        : target_(targetPort), rate_(bytesPerSecond) {
        listener_ = net::TcpListener::Listen("127.0.0.1", 0).value();
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Link() {
        closing_ = true;
        listener_.Close();
        acceptor_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard lock(mu_);
            for (auto& c : conns_) c->Close();
            pumps.swap(pumps_);
        }
        for (auto& t : pumps) t.join();
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int Port() const { return listener_.Port(); }
    void Cut() {
        ++epoch_;
        cut_ = true;
    }
    void Restore() { cut_ = false; }
    int Connections() const { return connections_; }

  private:
    void acceptLoop() {
        for (;;) {
            auto in = listener_.Accept();
            if (!in) return;
            ++connections_;
            int epoch = epoch_;
            auto out = net::TcpConn::Dial("127.0.0.1", target_, std::chrono::seconds(2));
            if (!out) {
                in->Close();
                continue;
            }
            auto a = std::make_shared<net::TcpConn>(*in);
            auto b = std::make_shared<net::TcpConn>(*out);
            std::lock_guard lock(mu_);
            conns_.push_back(a);
            conns_.push_back(b);
            pumps_.emplace_back([this, a, b, epoch] { pump(*a, *b, epoch); });
            pumps_.emplace_back([this, a, b, epoch] { pump(*b, *a, epoch); });
        }
    }

    // A connection made during a cut, or one a cut has passed over, never carries
    // anything again.
    bool alive(int epoch) const { return !cut_ && epoch_ == epoch; }

    void pump(net::TcpConn& from, net::TcpConn& to, int epoch) {
        using namespace std::chrono;
        char buf[16 << 10];
        auto started = steady_clock::now();
        int64_t moved = 0;
        while (!closing_) {
            if (!alive(epoch)) {
                std::this_thread::sleep_for(milliseconds(20));
                continue;
            }
            if (rate_ > 0) {
                // Hold back until the rate allows the next piece.
                auto due = started + microseconds(moved * 1000000 / rate_);
                if (due > steady_clock::now()) {
                    std::this_thread::sleep_until(
                        std::min(due, steady_clock::now() + milliseconds(20)));
                    continue;
                }
            }
            pollfd p{from.Fd(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (!alive(epoch)) continue;
            size_t want = sizeof buf;
            if (rate_ > 0) want = std::min<size_t>(want, size_t(std::max<int64_t>(rate_ / 50, 1)));
            ssize_t n = ::recv(from.Fd(), buf, want, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                // End of stream or an error passes on as the end of this direction.
                ::shutdown(to.Fd(), SHUT_WR);
                return;
            }
            if (!to.WriteAll(buf, size_t(n))) return;
            moved += n;
        }
    }

    const int target_;
    const int64_t rate_;
    net::TcpListener listener_;
    std::thread acceptor_;
    std::atomic<bool> closing_{false}, cut_{false};
    std::atomic<int> epoch_{0}, connections_{0};
    std::mutex mu_;
    std::vector<std::shared_ptr<net::TcpConn>> conns_;
    std::vector<std::thread> pumps_;
};

}  // namespace vestrel::faults

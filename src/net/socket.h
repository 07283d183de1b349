#pragma once
// TCP and UDP sockets over IPv4 with absolute deadlines and cancellation.
//
// Sockets are non-blocking; every blocking operation waits in poll() on the socket,
// the stop signal's wait handle and the socket's own deadline, so a stop or a
// Close() from another thread abandons it at once. Handles are shared: copies of a
// TcpConn refer to the same socket, which is closed when the last copy goes.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stop_signal.h"

namespace vestrel::net {

using Deadline = std::optional<Clock::time_point>;

namespace detail {
struct Socket;
}

class TcpConn {
  public:
    TcpConn() = default;

    // Connects within `timeout` (and before `stop` fires). A non-empty localIp binds
    // the local end to that address first.
    static Result<TcpConn> Dial(std::string_view ip, int port, Clock::duration timeout,
                                const StopSignal& stop = StopSignal(),
                                std::string_view localIp = {});

    bool Valid() const { return sock_ != nullptr; }

    // Reads at least one byte; end of stream is an error of kind Closed ("EOF").
    Result<size_t> ReadSome(void* buf, size_t n);
    // Reads exactly n bytes; a stream that ends early gives "unexpected EOF".
    Status ReadFull(void* buf, size_t n);
    Status WriteAll(const void* buf, size_t n);
    Status WriteAll(std::string_view data) { return WriteAll(data.data(), data.size()); }
    // Sends `count` bytes of file `fd` from `offset` with sendfile(2), falling back to
    // a 64 KiB read/write loop where sendfile cannot be used.
    Status SendFile(int fd, int64_t offset, int64_t count);

    // Deadlines cover every later operation until changed; nullopt clears them.
    void SetDeadline(Deadline d);
    void SetReadDeadline(Deadline d);
    void SetWriteDeadline(Deadline d);
    // Operations also end (kind Canceled) when this signal fires.
    void SetStop(const StopSignal& stop);

    // Safe from any thread: wakes and fails every operation in progress and later.
    void Close();

    std::string LocalIP() const;
    int LocalPort() const;
    std::string RemoteIP() const;
    int RemotePort() const;
    int Fd() const;

  private:
    friend class TcpListener;
    explicit TcpConn(std::shared_ptr<detail::Socket> s) : sock_(std::move(s)) {}
    std::shared_ptr<detail::Socket> sock_;
};

class TcpListener {
  public:
    TcpListener() = default;
    // ip "" or "0.0.0.0" listens on every local address; port 0 picks a free one.
    static Result<TcpListener> Listen(std::string_view ip, int port, int backlog = 1024);
    // Blocks until a connection arrives; fails with kind Closed once Close() was called.
    Result<TcpConn> Accept();
    void Close();
    int Port() const;
    bool Valid() const { return sock_ != nullptr; }

  private:
    std::shared_ptr<detail::Socket> sock_;
};

struct Datagram {
    std::string Data;
    std::string FromIP;
    int FromPort = 0;
    bool Truncated = false;  // longer than the receive buffer
};

class UdpSocket {
  public:
    static constexpr size_t ReceiveBufferSize = 4096;

    UdpSocket() = default;
    // Binds ip:port ("" = every address). broadcast permits sending to broadcast
    // addresses; reuseAddress lets several sockets share the port.
    static Result<UdpSocket> Bind(std::string_view ip, int port, bool broadcast,
                                  bool reuseAddress = false);
    Status SendTo(std::string_view ip, int port, std::string_view data);
    // Waits for one datagram until the deadline (kind Timeout), Close() (kind Closed)
    // or the stop signal (kind Canceled).
    Result<Datagram> Receive(Deadline deadline = std::nullopt,
                             const StopSignal& stop = StopSignal());
    void Close();
    int LocalPort() const;
    bool Valid() const { return sock_ != nullptr; }

  private:
    std::shared_ptr<detail::Socket> sock_;
};

// Parses dotted decimal IPv4 text; nullopt for anything else.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t hostOrder);

}  // namespace vestrel::net

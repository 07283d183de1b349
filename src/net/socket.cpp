/*
 * Implements non-blocking IPv4 TCP and UDP sockets in which every wait goes through waitReady, a
 * poll loop that also watches a stop signal's wait handle, an absolute deadline and the shared
 * Socket's closed flag. TcpConn, TcpListener and UdpSocket each hold a shared_ptr to a
 * detail::Socket, so copies see the same descriptor, deadlines and stop signal. Each I/O method
 * tries its system call first and waits only on EAGAIN, then retries. Close() sets the closed flag
 * and shuts the socket down, which wakes any poll in progress; the descriptor itself is released
 * when the last owner is destroyed.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace vestrel::net {
namespace detail {

// Shared state of one descriptor. close() only sets the flag and shuts the socket down; ::close
// runs in the destructor, so a thread still inside poll or recv never sees its descriptor number
// reused. Deadlines are clock counts stored atomically, with 0 meaning none, so the setters need
// no lock. stop is guarded by stopMu because a std::optional cannot be replaced atomically.
struct Socket {
    explicit Socket(int f) : fd(f) {}
    ~Socket() { ::close(fd); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    const int fd;
    std::atomic<bool> closed{false};
    std::atomic<Clock::rep> readDeadline{0};  // 0: none
    std::atomic<Clock::rep> writeDeadline{0};
    std::mutex stopMu;
    std::optional<StopSignal> stop;

    void close() {
        // exchange makes shutdown run once, however many threads call close() at the same time.
        if (!closed.exchange(true)) ::shutdown(fd, SHUT_RDWR);
    }
};

}  // namespace detail

namespace {

using detail::Socket;

// Close() wakes poll through shutdown(); the slice is only a backstop.
constexpr int pollSliceMs = 500;

// System error texts in lower case ("connect: connection refused"), as users of
// other tools on the network are used to seeing them.
Error sysError(std::string_view what, int err) {
    std::string text = std::strerror(err);
    // Only an ASCII capital first letter is lowered; the rest of the text is kept as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return Error(fmt::format("{}: {}", what, text));
}

Error closedError() {
    return Error("use of closed network connection", ErrorKind::Closed);
}
Error timeoutError() {
    return Error("i/o timeout", ErrorKind::Timeout);
}
Error canceledError() {
    return Error("operation was canceled", ErrorKind::Canceled);
}

// nullopt becomes 0 (no deadline), and a deadline that sits exactly at the clock's epoch becomes 1
// so it is not mistaken for none.
Clock::rep toRep(Deadline d) {
    if (!d) return 0;
    auto rep = d->time_since_epoch().count();
    return rep == 0 ? 1 : rep;
}

// Waits until fd is ready for `events`, the deadline passes, the stop fires or the
// socket is closed.
Status waitReady(Socket& s, short events, Clock::rep deadlineRep,
                 const std::optional<StopSignal>& stop) {
    for (;;) {
        if (s.closed.load()) return std::unexpected(closedError());
        if (stop && stop->Stopped()) return std::unexpected(canceledError());
        // Without a deadline, poll still wakes every pollSliceMs to recheck the closed flag and
        // the stop signal.
        int timeoutMs = pollSliceMs;
        if (deadlineRep != 0) {
            auto left = Clock::time_point(Clock::duration(deadlineRep)) - Clock::now();
            if (left <= Clock::duration::zero()) return std::unexpected(timeoutError());
            // Rounds up so poll does not wake just before the deadline and spin: 1.2 ms left
            // becomes 2 ms. Longer waits are cut to the 500 ms slice, and the loop recomputes what
            // is left.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            timeoutMs = int(std::min<int64_t>(ms, pollSliceMs));
        }
        // The second slot starts with fd -1 and is passed to poll only when a stop signal is
        // present.
        pollfd fds[2] = {{s.fd, events, 0}, {-1, POLLIN, 0}};
        nfds_t n = 1;
        if (stop) {
            fds[1].fd = stop->WaitHandle();
            n = 2;
        }
        int r = ::poll(fds, n, timeoutMs);
        // EINTR and a timeout (r == 0) both loop back to recheck the flag, the stop and the
        // deadline.
        if (r < 0 && errno != EINTR) return std::unexpected(sysError("poll", errno));
        // Any revents on the socket, POLLERR or POLLHUP included, counts as ready; the caller's
        // retried system call then reports the actual error. A wake from the stop handle alone
        // loops back to the Stopped() check.
        if (r > 0 && fds[0].revents != 0) {
            // shutdown() from Close() also wakes the socket, so the flag is checked again to
            // report Closed rather than let the caller retry.
            if (s.closed.load()) return std::unexpected(closedError());
            return {};
        }
    }
}

// Copies the signal under the lock so a concurrent SetStop cannot change it mid-operation; each
// operation uses the copy taken when it starts.
std::optional<StopSignal> stopOf(Socket& s) {
    std::lock_guard lock(s.stopMu);
    return s.stop;
}

// Takes the address in host order and converts address and port to network order; every caller
// checks the port range first.
sockaddr_in makeAddr(uint32_t hostOrderIp, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(hostOrderIp);
    return a;
}

// peer selects getpeername over getsockname; a failed call or a non-IPv4 address gives ("", 0).
std::pair<std::string, int> sockName(int fd, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return {"", 0};
    return {FormatIPv4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

Result<std::shared_ptr<Socket>> newSocket(int type) {
    // Every socket is non-blocking, so no system call in this file hangs and all waiting happens
    // in waitReady; SOCK_CLOEXEC keeps the descriptor out of spawned programs.
    int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sysError("socket", errno));
    return std::make_shared<Socket>(fd);
}

std::optional<uint32_t> parseOrAny(std::string_view ip) {
    // Empty text means INADDR_ANY, every local address.
    if (ip.empty()) return INADDR_ANY;
    return ParseIPv4(ip);
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        size_t start = i;
        unsigned part = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + unsigned(text[i] - '0');
            // Refuses a part as soon as it passes 255, and refuses a fourth digit, since i - start
            // has already counted three by then.
            if (part > 255 || i - start >= 3) return std::nullopt;
            ++i;
        }
        // A leading zero ("01") is ambiguous (octal in some parsers): refuse it.
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Text after the fourth part, such as "1.2.3.4.5" or a trailing space, is refused.
    if (i != text.size()) return std::nullopt;
    return value;
}

std::string FormatIPv4(uint32_t v) {
    // Takes host order: 0xC0A80114 prints as 192.168.1.20.
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// ---- TcpConn ----

Result<TcpConn> TcpConn::Dial(std::string_view ip, int port, Clock::duration timeout,
                              const StopSignal& stop, std::string_view localIp) {
    std::string target = fmt::format("{}:{}", ip, port);
    // Prefixes every inner error with "dial tcp ip:port: ".
    auto wrap = [&](const Error& e) { return Error::Wrap("dial tcp " + target + ": ", e); };
    auto addr = ParseIPv4(ip);
    // Port 0 is refused here, unlike in Listen and Bind, since a connection needs a real remote
    // port.
    if (!addr || port <= 0 || port > 65535)
        return Fail(fmt::format("dial tcp {}: invalid address", target));
    auto sock = newSocket(SOCK_STREAM);
    if (!sock) return Fail(wrap(sock.error()));
    Socket& s = **sock;
    int one = 1;
    ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!localIp.empty()) {
        auto local = ParseIPv4(localIp);
        if (!local)
            return Fail(fmt::format("dial tcp {}: invalid local address {}", target, localIp));
        // Port 0 lets the system pick the local port.
        sockaddr_in la = makeAddr(*local, 0);
        if (::bind(s.fd, reinterpret_cast<sockaddr*>(&la), sizeof la) != 0)
            return Fail(wrap(sysError("bind", errno)));
    }
    // Checked before connect, so a signal that has already fired starts no connection attempt.
    if (stop.Stopped()) return Fail(wrap(canceledError()));
    sockaddr_in ra = makeAddr(*addr, port);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0) {
        // A non-blocking connect normally returns EINPROGRESS; the socket becomes writable once
        // the handshake ends either way, and SO_ERROR then holds the outcome.
        if (errno != EINPROGRESS) return Fail(wrap(sysError("connect", errno)));
        // The dial timeout is its own deadline, apart from the connection's write deadline, which
        // is still 0 on a new socket.
        auto deadline = Clock::now() + timeout;
        if (auto ready = waitReady(s, POLLOUT, toRep(deadline), stop); !ready)
            return Fail(wrap(ready.error()));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return Fail(wrap(sysError("connect", err)));
    }
    // Reached both when connect succeeded at once and after a successful wait.
    return TcpConn(*sock);
}

// recv is tried before any wait, so data already buffered is returned at once.
Result<size_t> TcpConn::ReadSome(void* buf, size_t n) {
    if (!sock_) return std::unexpected(closedError());
    Socket& s = *sock_;
    auto stop = stopOf(s);
    for (;;) {
        if (s.closed.load()) return std::unexpected(closedError());
        ssize_t r = ::recv(s.fd, buf, n, 0);
        if (r > 0) return size_t(r);
        if (r == 0) {
            // A shutdown from Close() also makes recv return 0, so that case reports Closed rather
            // than EOF.
            if (s.closed.load()) return std::unexpected(closedError());
            return Fail("EOF", ErrorKind::Closed);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("read", errno));
        // The read deadline is loaded for each wait: a SetReadDeadline from another thread applies
        // from the next wait, not the one in progress.
        if (auto ok = waitReady(s, POLLIN, s.readDeadline.load(), stop); !ok)
            return std::unexpected(ok.error());
    }
}

// Loops over ReadSome; n == 0 succeeds without touching the socket.
Status TcpConn::ReadFull(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < n) {
        auto r = ReadSome(p + done, n - done);
        if (!r) {
            // EOF before the first byte passes through as "EOF"; after some bytes it becomes
            // "unexpected EOF", which sets a clean end apart from a cut-off one. The match is on
            // the text ReadSome sets.
            if (done > 0 && r.error().Text() == "EOF")
                return Fail("unexpected EOF", ErrorKind::Closed);
            return std::unexpected(r.error());
        }
        done += *r;
    }
    return {};
}

Status TcpConn::WriteAll(const void* buf, size_t n) {
    if (!sock_) return std::unexpected(closedError());
    Socket& s = *sock_;
    auto stop = stopOf(s);
    auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        if (s.closed.load()) return std::unexpected(closedError());
        // MSG_NOSIGNAL makes a write into a reset connection fail with EPIPE instead of raising
        // SIGPIPE.
        ssize_t r = ::send(s.fd, p + done, n - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += size_t(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // r == 0 and EAGAIN both wait for room before retrying.
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("write", errno));
        if (auto ok = waitReady(s, POLLOUT, s.writeDeadline.load(), stop); !ok)
            return std::unexpected(ok.error());
    }
    return {};
}

namespace {

// sendfile(2) has no MSG_NOSIGNAL: a write into a connection the peer has reset raises
// SIGPIPE, which would end the process. Keep it blocked on this thread for the call
// and take away any the call raised (also when the call still reports bytes sent,
// having failed on a later part), so the caller just sees the failed write.
class sigpipeBlock {
  public:
    sigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        // Recorded before blocking, so a SIGPIPE already pending is left in place and only one
        // raised during the call is taken away.
        wasPending_ = pending();
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~sigpipeBlock() {
        // The destructor runs between sendfile and the caller's errno checks, so errno is saved
        // and restored around the signal calls.
        int saved = errno;
        if (!wasPending_ && pending()) {
            timespec zero{0, 0};
            // A zero timeout makes sigtimedwait only take the pending SIGPIPE, never wait; it is
            // retried on EINTR.
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        // Restores the previous mask exactly, so a thread that had already blocked SIGPIPE keeps
        // it blocked.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }

  private:
    static bool pending() {
        sigset_t set;
        sigpending(&set);
        return sigismember(&set, SIGPIPE) == 1;
    }
    sigset_t pipe_, old_;
    bool wasPending_ = false;
};

}  // namespace

Status TcpConn::SendFile(int fd, int64_t offset, int64_t count) {
    if (!sock_) return std::unexpected(closedError());
    Socket& s = *sock_;
    auto stop = stopOf(s);
    // sendfile advances off itself, and the pread fallback goes on from the same off, so either
    // path continues where the last write stopped.
    off_t off = offset;
    int64_t left = count;
    // count <= 0 sends nothing and succeeds.
    while (left > 0) {
        if (s.closed.load()) return std::unexpected(closedError());
        ssize_t r;
        {
            // Scoped to the single call, so errno is back in place before it is checked below.
            sigpipeBlock block;
            // Each call is capped at 1 GiB (1 << 30 bytes); a 3 GiB count takes at least three
            // calls.
            r = ::sendfile(s.fd, fd, &off, size_t(std::min<int64_t>(left, 1 << 30)));
        }
        if (r > 0) {
            left -= r;
            continue;
        }
        if (r == 0) return Fail("unexpected EOF", ErrorKind::Closed);  // file shorter than said
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (auto ok = waitReady(s, POLLOUT, s.writeDeadline.load(), stop); !ok)
                return std::unexpected(ok.error());
            continue;
        }
        // Only these errors switch to the copy loop; any other error ends the transfer.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return Fail(sysError("sendfile", errno));
        // This file cannot be sent by the kernel directly: copy through a small buffer.
        std::vector<char> buffer(64 * 1024);
        // The inner loop sends the whole remaining count, so the outer loop ends as soon as it
        // finishes.
        while (left > 0) {
            ssize_t got =
                ::pread(fd, buffer.data(), size_t(std::min<int64_t>(left, buffer.size())), off);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Fail(sysError("read", errno));
            if (got == 0) return Fail("unexpected EOF", ErrorKind::Closed);
            // WriteAll handles partial writes, the write deadline and the stop; its error is
            // returned as it is.
            if (auto w = WriteAll(buffer.data(), size_t(got)); !w) return w;
            off += got;
            left -= got;
        }
    }
    return {};
}

void TcpConn::SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
}
// Stored as a clock count; an operation already inside waitReady keeps the value it loaded.
void TcpConn::SetReadDeadline(Deadline d) {
    if (sock_) sock_->readDeadline = toRep(d);
}
void TcpConn::SetWriteDeadline(Deadline d) {
    if (sock_) sock_->writeDeadline = toRep(d);
}
// Replaces the signal under stopMu; an operation in progress keeps the copy it took through
// stopOf.
void TcpConn::SetStop(const StopSignal& stop) {
    if (!sock_) return;
    std::lock_guard lock(sock_->stopMu);
    sock_->stop = stop;
}
// Only shuts the socket down; the descriptor is closed when the last TcpConn copy is destroyed.
void TcpConn::Close() {
    if (sock_) sock_->close();
}
// Each getter asks the system again; an invalid connection gives "" or 0.
std::string TcpConn::LocalIP() const {
    return sock_ ? sockName(sock_->fd, false).first : "";
}
int TcpConn::LocalPort() const {
    return sock_ ? sockName(sock_->fd, false).second : 0;
}
std::string TcpConn::RemoteIP() const {
    return sock_ ? sockName(sock_->fd, true).first : "";
}
int TcpConn::RemotePort() const {
    return sock_ ? sockName(sock_->fd, true).second : 0;
}
// -1 for an invalid connection; the descriptor stays owned by the shared Socket.
int TcpConn::Fd() const {
    return sock_ ? sock_->fd : -1;
}

// ---- TcpListener ----

Result<TcpListener> TcpListener::Listen(std::string_view ip, int port, int backlog) {
    std::string where = fmt::format("listen tcp {}:{}", ip == "0.0.0.0" ? "" : ip, port);
    auto addr = parseOrAny(ip == "0.0.0.0" ? "" : ip);
    if (!addr || port < 0 || port > 65535) return Fail(where + ": invalid address");
    auto sock = newSocket(SOCK_STREAM);
    if (!sock) return Fail(Error::Wrap(where + ": ", sock.error()));
    int one = 1;
    ::setsockopt((*sock)->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = makeAddr(*addr, port);
    if (::bind((*sock)->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fail(Error::Wrap(where + ": ", sysError("bind", errno)));
    if (::listen((*sock)->fd, backlog) != 0)
        return Fail(Error::Wrap(where + ": ", sysError("listen", errno)));
    TcpListener l;
    l.sock_ = *sock;
    return l;
}

Result<TcpConn> TcpListener::Accept() {
    if (!sock_) return std::unexpected(closedError());
    Socket& s = *sock_;
    for (;;) {
        if (s.closed.load()) return std::unexpected(closedError());
        // Accepted sockets are non-blocking and close-on-exec like those from newSocket, so the
        // TcpConn methods work on them unchanged.
        int fd = ::accept4(s.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return TcpConn(std::make_shared<Socket>(fd));
        }
        // A connection aborted before it was accepted is skipped, not reported.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A listening socket shut down by Close() can make accept fail with another error;
            // that case is reported as Closed.
            if (s.closed.load()) return std::unexpected(closedError());
            return Fail(sysError("accept", errno));
        }
        // No deadline and no stop signal: only a connection or Close() ends this wait.
        if (auto ok = waitReady(s, POLLIN, 0, std::nullopt); !ok)
            return std::unexpected(ok.error());
    }
}

// Wakes a blocked Accept, which then returns kind Closed.
void TcpListener::Close() {
    if (sock_) sock_->close();
}
// After Listen with port 0, this reports the port the system picked.
int TcpListener::Port() const {
    return sock_ ? sockName(sock_->fd, false).second : 0;
}

// ---- UdpSocket ----

Result<UdpSocket> UdpSocket::Bind(std::string_view ip, int port, bool broadcast,
                                  bool reuseAddress) {
    std::string where = fmt::format("listen udp {}:{}", ip, port);
    auto addr = parseOrAny(ip == "0.0.0.0" ? "" : ip);
    if (!addr || port < 0 || port > 65535) return Fail(where + ": invalid address");
    auto sock = newSocket(SOCK_DGRAM);
    if (!sock) return Fail(Error::Wrap(where + ": ", sock.error()));
    int one = 1;
    // SO_BROADCAST is required before sendto may target a broadcast address.
    if (broadcast) ::setsockopt((*sock)->fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Sets SO_REUSEPORT as well as SO_REUSEADDR so that several sockets can bind the same port.
    if (reuseAddress) {
        ::setsockopt((*sock)->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt((*sock)->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in a = makeAddr(*addr, port);
    if (::bind((*sock)->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fail(Error::Wrap(where + ": ", sysError("bind", errno)));
    UdpSocket u;
    u.sock_ = *sock;
    return u;
}

Status UdpSocket::SendTo(std::string_view ip, int port, std::string_view data) {
    if (!sock_) return std::unexpected(closedError());
    auto addr = ParseIPv4(ip);
    // Port 0 is refused as a destination.
    if (!addr || port <= 0 || port > 65535)
        return Fail(fmt::format("write udp {}:{}: invalid address", ip, port));
    sockaddr_in a = makeAddr(*addr, port);
    for (;;) {
        if (sock_->closed.load()) return std::unexpected(closedError());
        ssize_t r = ::sendto(sock_->fd, data.data(), data.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Any non-negative result counts as success, since a datagram is sent whole or not at all.
        if (r >= 0) return {};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A full send queue drains quickly; wait at most a second for room.
            if (auto ok = waitReady(*sock_, POLLOUT, toRep(Clock::now() + std::chrono::seconds(1)),
                                    std::nullopt);
                !ok)
                return ok;
            continue;
        }
        // Other errors name the destination in their text.
        return Fail(sysError(fmt::format("write udp {}:{}", ip, port), errno));
    }
}

Result<Datagram> UdpSocket::Receive(Deadline deadline, const StopSignal& stop) {
    if (!sock_) return std::unexpected(closedError());
    Socket& s = *sock_;
    // Turned into an optional once, so every wait watches this signal's wait handle.
    std::optional<StopSignal> st = stop;
    // A stack buffer of ReceiveBufferSize bytes; the system discards the rest of a longer
    // datagram.
    char buf[ReceiveBufferSize];
    for (;;) {
        if (s.closed.load()) return std::unexpected(closedError());
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t r =
            ::recvfrom(s.fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        if (r >= 0) {
            Datagram d;
            d.Truncated = size_t(r) > sizeof buf;
            d.Data.assign(buf, std::min(size_t(r), sizeof buf));
            d.FromIP = FormatIPv4(ntohl(from.sin_addr.s_addr));
            d.FromPort = ntohs(from.sin_port);
            return d;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(sysError("read udp", errno));
        // The deadline is absolute, so retries after a spurious wake do not extend it.
        if (auto ok = waitReady(s, POLLIN, toRep(deadline), st); !ok)
            return std::unexpected(ok.error());
    }
}

// Wakes a blocked Receive, which then returns kind Closed.
void UdpSocket::Close() {
    if (sock_) sock_->close();
}
int UdpSocket::LocalPort() const {
    return sock_ ? sockName(sock_->fd, false).second : 0;
}

}  // namespace vestrel::net

/*
 * Gives tests a blocking TCP client for a loopback port. RawConnection owns one socket, sends
 * whole buffers and polls for reads. ParseResponse turns collected bytes into a status,
 * lower-cased headers and a body, and RawRequest combines the two for one exchange that ends when
 * the peer closes. StreamReader keeps a RawConnection open on /api/events and a thread copies
 * everything that arrives into a shared string. The thread signals a condition variable after each
 * 50 ms poll, so WaitFor and WaitClosed re-check their conditions at least that often.
 */
#pragma once
// A small HTTP client on raw loopback sockets, so tests control every header byte and
// can misbehave (stall, never read) the way a hostile or broken client would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vestrel::testing {

using namespace std::chrono_literals;

class RawConnection {
  public:
    // The connect is synchronous; when it fails the socket is closed and fd_ reset to -1, so
    // Connected() returns false.
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() { Close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connected() const { return fd_ >= 0; }

    // Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE, and any error or zero return gives false with the rest
    // of data unsent.
    bool Send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(size_t(n));
        }
        return true;
    }

    // Reads what arrives within `timeout`; false when the peer has closed (or reset).
    bool ReadSome(std::string& out, std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        int n = ::poll(&p, 1, int(timeout.count()));
        // A timeout (n == 0) or a poll error returns true with nothing appended; only a recv
        // result of zero or less after poll reports readiness returns false.
        if (n <= 0) return true;
        // At most 64 KiB is taken per call, so a larger response needs repeated calls.
        char buf[65536];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got <= 0) return false;
        out.append(buf, size_t(got));
        return true;
    }

    // Reads until the peer closes; false when it has not closed within `timeout`.
    bool ReadToEnd(std::string& out, std::chrono::milliseconds timeout) {
        // Polls in 50 ms slices until ReadSome reports the close, so a 30 s timeout allows about
        // 600 polls. What arrived stays in out whether or not the peer closed in time.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!ReadSome(out, 50ms)) return true;
        }
        return false;
    }

    // Shuts down both directions but keeps the descriptor, so the peer sees end of stream while
    // fd_ stays valid until Close.
    void ShutdownBoth() {
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }

    // Resetting fd_ to -1 makes a second Close, and the destructor after an explicit Close, do
    // nothing.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

struct RawResponse {
    int Status = 0;
    std::multimap<std::string, std::string> Headers;  // names in lower case
    std::string Body;

    // Returns the first value stored under name, or an empty string; name must already be lower
    // case because ParseResponse lower-cases the keys.
    std::string Header(const std::string& name) const {
        auto it = Headers.find(name);
        return it == Headers.end() ? std::string() : it->second;
    }
};

inline std::string lowerCase(std::string s) {
    // The cast to unsigned char keeps tolower away from negative char values, which it does not
    // accept.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parses a whole response (Content-Length or chunked body, or up to the end).
inline RawResponse ParseResponse(const std::string& text) {
    RawResponse r;
    // Without the blank line that ends the headers nothing is parsed and Status stays 0.
    size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return r;
    std::string head = text.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string status = head.substr(0, lineEnd);
    // Takes the three characters after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404; a
    // status line shorter than 12 characters leaves Status at 0.
    if (status.size() >= 12) r.Status = std::stoi(status.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Only names are lower-cased; values keep their case and any trailing blanks, and
            // lines without a colon are skipped.
            r.Headers.emplace(lowerCase(line.substr(0, colon)), value);
        }
        pos = end + 2;
    }
    std::string rest = text.substr(headerEnd + 4);
    // The value is lower-cased as well, so "Chunked" also selects this branch.
    if (lowerCase(r.Header("transfer-encoding")) == "chunked") {
        size_t at = 0;
        while (at < rest.size()) {
            size_t sizeEnd = rest.find("\r\n", at);
            if (sizeEnd == std::string::npos) break;
            // Each chunk is a hexadecimal size line, the data, then CRLF;
            // "5\r\nhello\r\n0\r\n\r\n" appends hello and stops at the zero size.
            size_t n = std::stoul(rest.substr(at, sizeEnd - at), nullptr, 16);
            if (n == 0) break;
            r.Body += rest.substr(sizeEnd + 2, n);
            // Skips the size line's CRLF, n data bytes and the CRLF after them; substr clips a
            // truncated chunk to the bytes present.
            at = sizeEnd + 2 + n + 2;
        }
    } else if (!r.Header("content-length").empty()) {
        // A rest shorter than Content-Length keeps only what arrived.
        r.Body = rest.substr(0, std::stoul(r.Header("content-length")));
    } else {
        // With neither header the body is everything after the headers, which is complete here
        // because RawRequest reads until the close.
        r.Body = rest;
    }
    return r;
}

// One request on a fresh connection that the server is asked to close afterwards.
inline RawResponse RawRequest(int port, const std::string& method, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body = "",
                              std::chrono::milliseconds timeout = 30000ms) {
    // A failed connect returns a default RawResponse whose Status of 0 tests can check.
    RawConnection c(port);
    if (!c.Connected()) return {};
    std::string request = method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    // Asking for close lets ReadToEnd finish when the server closes instead of waiting out the
    // whole timeout.
    request += "Connection: close\r\n";
    // Only POST gets a Content-Length; a body given with any other method is sent without one.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    // The results of Send and ReadToEnd are ignored, so a partial or timed-out read is parsed as
    // far as it goes.
    c.Send(request);
    std::string text;
    c.ReadToEnd(text, timeout);
    return ParseResponse(text);
}

// Reads an event stream on a thread of its own and keeps what arrived.
class StreamReader {
  public:
    StreamReader(int port, const std::vector<std::pair<std::string, std::string>>& headers)
        : conn_(port) {
        std::string request = "GET /api/events HTTP/1.1\r\n";
        for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
        request += "Accept: text/event-stream\r\n\r\n";
        // The request is sent before the thread starts, so the thread only reads from the socket.
        conn_.Send(request);
        // Appends each chunk under mu_ and notifies after every poll, even an empty one. stop_ is
        // checked only after a ReadSome returns, so a stop request waits for at most one poll
        // slice.
        thread_ = std::thread([this] {
            for (;;) {
                std::string chunk;
                bool open = conn_.ReadSome(chunk, 50ms);
                std::lock_guard lock(mu_);
                text_ += chunk;
                if (!open) closed_ = true;
                cv_.notify_all();
                if (!open || stop_) return;
            }
        });
    }
    // The thread is joined in the destructor body, so it has ended before conn_ is destroyed and
    // its socket closed.
    ~StreamReader() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        thread_.join();
    }

    // True once `needle` has arrived `count` times.
    bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout, size_t count = 1) {
        std::unique_lock lock(mu_);
        // wait_for with a predicate returns the predicate's final value, so text that arrives just
        // as the timeout expires still yields true.
        return cv_.wait_for(lock, timeout, [&] { return occurrences(needle) >= count; });
    }
    bool WaitClosed(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return closed_; });
    }
    std::string Text() const {
        std::lock_guard lock(mu_);
        return text_;
    }
    size_t Count(const std::string& needle) const {
        std::lock_guard lock(mu_);
        return occurrences(needle);
    }

  private:
    // Overlapping matches count because the search restarts one past each hit: "aa" in "aaa"
    // counts 2, and an empty needle counts text_.size() + 1.
    size_t occurrences(const std::string& needle) const {
        size_t n = 0;
        for (size_t at = text_.find(needle); at != std::string::npos;
             at = text_.find(needle, at + 1))
            ++n;
        return n;
    }

    RawConnection conn_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string text_;
    bool closed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vestrel::testing

/*
 * Turns address ranges into a list, probes each address with the transfer protocol's probe
 * message, and delivers the answers through a bounded queue. Scan returns the ResultStream at once
 * and leaves the work to a coordinator thread. That thread expands the ranges, starts up to
 * MaxConc probe threads sharing one scanState, waits for them or for the stop signal, then closes
 * the stream. Probe threads pull addresses by index under scanState's mutex and merge answers from
 * one device ID under its first address. They block in Send while the queue is full, so a slow
 * reader slows the scan.
 */
#include "discovery/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "discovery/scanner_text.h"
#include "models/wire.h"

namespace vestrel::discovery {

// ---- ResultStream ----

std::optional<ScanResult> ResultStream::Next() {
    // A closed stream still hands out what is queued; nullopt comes only once the queue is empty
    // and Close has been called.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    ScanResult result = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    cv_.notify_all();  // room for a waiting sender
    return result;
}

bool ResultStream::Send(ScanResult result, const StopSignal& stop) {
    // The stop callback takes mu_ before notifying, so it cannot fire between a sender's predicate
    // check and its wait and leave that sender asleep.
    auto wake = stop.OnStop([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return queue_.size() < room_ || closed_ || stop.Stopped(); });
        // A result refused here is dropped; the caller learns this only from the false return.
        if (closed_ || stop.Stopped()) return false;
        queue_.push_back(std::move(result));
    }
    cv_.notify_all();
    return true;
}

void ResultStream::Close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool ResultStream::Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

// ---- Range expansion ----

namespace {

Error cidrError(std::string_view text) {
    return Error(fmt::format("invalid CIDR address: {}", text));
}

// The address text of `bytes` (4 or 16 of them).
std::string addressText(const std::array<uint8_t, 16>& bytes, int len) {
    IPAddr ip;
    ip.Bytes = bytes;
    ip.Len = len;
    return FormatIP(ip);
}

// The number at the start of `text` (optional sign, then decimal digits), if any.
std::optional<int64_t> leadingNumber(std::string_view text) {
    // Text after the digits is ignored, so "20abc" gives 20; a bare sign, no digits, or a number
    // too large for int64 gives nullopt.
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t digits = i;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        if (value > (INT64_MAX - 9) / 10) return std::nullopt;  // does not fit
        value = value * 10 + (text[i] - '0');
    }
    if (i == digits) return std::nullopt;
    return negative ? -value : value;
}

}  // namespace

uint32_t Scanner::ipToUint32(const std::array<uint8_t, 4>& ip) {
    return uint32_t(ip[0]) << 24 | uint32_t(ip[1]) << 16 | uint32_t(ip[2]) << 8 | ip[3];
}

Result<std::vector<std::string>> Scanner::expandCIDR(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return Fail(cidrError(text));
    auto ip = ParseIP(text.substr(0, slash));
    std::string_view maskText = text.substr(slash + 1);
    if (!ip || maskText.empty()) return Fail(cidrError(text));
    int bits = 0;
    for (char c : maskText) {
        if (c < '0' || c > '9') return Fail(cidrError(text));
        // Capping at 1000 stops overflow on long digit strings while keeping any such value above
        // every valid width.
        bits = std::min(bits * 10 + (c - '0'), 1000);  // leading zeros are allowed
    }
    const int width = ip->Len * 8;
    if (bits > width) return Fail(cidrError(text));

    // Addresses as 128-bit numbers; an IPv4 address uses the low 32 bits.
    using U128 = unsigned __int128;
    U128 addr = 0;
    for (int i = 0; i < ip->Len; i++) addr = addr << 8 | ip->Bytes[i];
    const U128 all = width == 128 ? ~U128(0) : (U128(1) << width) - 1;
    const U128 hostMask = bits == width ? 0 : all >> bits;
    const U128 network = addr & ~hostMask & all;

    std::vector<std::string> out;
    for (U128 cur = network;; cur++) {
        // Addresses whose last byte is 0 or 255 are skipped for IPv6 too, so a /32 or /128 of such
        // an address yields an empty list.
        if ((cur & 0xFF) != 0 && (cur & 0xFF) != 255) {
            std::array<uint8_t, 16> bytes{};
            for (int i = ip->Len - 1, shift = 0; i >= 0; i--, shift += 8)
                bytes[i] = uint8_t(cur >> shift);
            out.push_back(addressText(bytes, ip->Len));
            // The cap also ends the walk early, so huge IPv6 prefixes are not enumerated.
            if (out.size() >= MaxScanAddresses) break;
        }
        // Testing the host bits, rather than comparing with an end value, ends the walk without
        // cur ever passing the top of the 128-bit space.
        if ((cur & hostMask) == hostMask) break;  // the network's last address
    }
    return out;
}

Result<std::vector<std::string>> Scanner::expandRange(std::string_view text) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) return Fail("格式错误，应为 a.b.c.d-e.f.g.h 或 a.b.c.d-n");
    std::string_view first = text.substr(0, dash);
    std::string_view second = TrimSpace(text.substr(dash + 1));

    auto startIP = ParseIP(TrimSpace(first));
    auto start = startIP ? startIP->To4() : std::nullopt;
    if (!start) return Fail(fmt::format("无效的起始IP: {}", first));

    std::array<uint8_t, 4> end = *start;
    if (second.find('.') == std::string_view::npos) {
        // "a.b.c.d-n": n replaces the last byte; without such a number the range is
        // the start address alone.
        auto n = leadingNumber(second);
        if (n && *n >= 0 && *n <= 255) end[3] = uint8_t(*n);
    } else {
        auto endIP = ParseIP(second);
        auto end4 = endIP ? endIP->To4() : std::nullopt;
        if (!end4) return Fail(fmt::format("无效的终止IP: {}", second));
        end = *end4;
    }

    uint32_t from = ipToUint32(*start);
    uint32_t to = ipToUint32(end);
    // Only the order is checked: a reversed range is an error, while an over-long one is cut at
    // MaxScanAddresses.
    if (to < from) return Fail("起始IP大于终止IP");
    std::vector<std::string> out;
    for (uint32_t v = from;; v++) {
        out.push_back(net::FormatIPv4(v));
        if (v == to || out.size() >= MaxScanAddresses) break;
    }
    return out;
}

Result<std::vector<std::string>> Scanner::expandRanges(const std::vector<std::string>& ranges) {
    std::vector<std::string> out;
    std::unordered_set<std::string> taken;
    for (const auto& raw : ranges) {
        std::string_view entry = TrimSpace(raw);
        if (entry.empty()) continue;
        Result<std::vector<std::string>> addresses;
        if (entry.find('/') != std::string_view::npos) {
            addresses = expandCIDR(entry);
        } else if (entry.find('-') == std::string_view::npos) {
            // A plain address that ParseIP rejects is dropped without an error, unlike a malformed
            // CIDR or range.
            addresses = std::vector<std::string>{};
            if (ParseIP(entry)) addresses->emplace_back(entry);
        } else {
            addresses = expandRange(entry);
        }
        // The first bad entry fails the whole list, including the entries already expanded.
        if (!addresses)
            return Fail(
                Error::Wrap(fmt::format("无效的IP范围 {}: ", GoQuote(entry)), addresses.error()));
        for (auto& address : *addresses) {
            // Duplicates across entries keep their first position, and the cap counts distinct
            // addresses only.
            if (!taken.insert(address).second) continue;
            out.push_back(std::move(address));
            if (out.size() >= MaxScanAddresses) return out;
        }
    }
    return out;
}

// ---- Probing ----

Status Scanner::readFull(net::TcpConn& conn, std::span<char> buf) {
    // ReadSome may return fewer bytes than asked; the loop ends only when the buffer is full or a
    // read fails.
    size_t done = 0;
    while (done < buf.size()) {
        auto n = conn.ReadSome(buf.data() + done, buf.size() - done);
        if (!n) return std::unexpected(n.error());
        done += *n;
    }
    return Ok();
}

std::optional<ScanResult> Scanner::probeDevice(const StopSignal& stop, const std::string& ip,
                                               int port, std::chrono::milliseconds timeout) {
    auto started = Clock::now();
    auto dialed = net::TcpConn::Dial(ip, port, timeout, stop);
    if (!dialed) return std::nullopt;
    net::TcpConn& conn = *dialed;
    // Latency covers only the TCP connect, not the probe exchange.
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    // A separate deadline covers the whole exchange after connecting, so one probe can take up to
    // twice the timeout in all.
    conn.SetDeadline(Clock::now() + timeout);
    conn.SetStop(stop);  // a stopped scan does not wait for slow answers

    auto answer = [&]() -> std::optional<std::string> {
        // The probe is a type byte followed by a zero big-endian length, that is, an empty body.
        const char probe[5] = {char(models::MsgProbe), 0, 0, 0, 0};
        if (!conn.WriteAll(probe, sizeof probe)) return std::nullopt;
        char type = 0;
        if (!readFull(conn, {&type, 1}) || uint8_t(type) != models::MsgProbeResponse)
            return std::nullopt;
        unsigned char len[4];
        if (!readFull(conn, {reinterpret_cast<char*>(len), 4})) return std::nullopt;
        // The length is big-endian: bytes 00 00 01 02 give 258.
        uint32_t n =
            uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
        // Longer answers are refused before any buffer is allocated.
        if (n > MaxProbeAnswerBody) return std::nullopt;
        std::string body(n, '\0');
        if (!readFull(conn, body)) return std::nullopt;
        return body;
    }();
    // The connection is closed on every path, answered or not, before the reply is decoded.
    conn.Close();
    if (!answer) return std::nullopt;

    ScanResult result;
    result.IP = ip;
    result.LatencyMs = latency.count();
    if (auto reply = models::ProbeResponse::Decode(*answer)) {
        result.DeviceName = reply->DeviceName;
        result.DeviceID = reply->DeviceID;
        result.Port = reply->TransferPort;
    } else {
        result.DeviceName = "Unknown";
        result.Port = port;
    }
    return result;
}

// ---- Scan ----

namespace {

struct scanState {
    ScanConfig config;
    StopSignal stop;
    std::shared_ptr<ResultStream> stream;
    std::vector<std::string> addresses;

    std::mutex mu;  // guards next and workers
    std::condition_variable cv;
    size_t next = 0;  // the next address to probe
    int workers = 0;  // probe threads still running
    // Counted outside mu; every address probed counts, whether found or not.
    std::atomic<int> scanned{0};

    std::mutex mergeMu;  // guards merged
    std::unordered_map<std::string, std::vector<std::string>> merged;
};

// One instance answering on several addresses is reported under the address that
// answered first: the merge list keeps the order of the answers.
void mergeAddress(scanState& st, ScanResult& result) {
    // Results without a device ID are passed on unmerged.
    if (result.DeviceID.empty()) return;
    std::lock_guard lock(st.mergeMu);
    auto& addresses = st.merged[result.DeviceID];
    if (addresses.empty()) {
        addresses.push_back(result.IP);
        return;
    }
    if (std::find(addresses.begin(), addresses.end(), result.IP) == addresses.end())
        addresses.push_back(result.IP);
    result.IP = addresses.front();
}

// A probe thread takes the addresses one after another, in list order, until none is
// left or the scan stops. MaxConc of them run at once, so a place among the running
// probes passes straight to the next address without a thread start in between.
void probeWorker(const std::shared_ptr<scanState>& st) {
    const int total = int(st->addresses.size());
    for (;;) {
        size_t index;
        {
            std::lock_guard lock(st->mu);
            // Stop is checked before each address, so after a stop each thread finishes only its
            // current probe.
            if (st->stop.Stopped() || st->next >= st->addresses.size()) break;
            index = st->next++;
        }
        const std::string& ip = st->addresses[index];
        auto result = Scanner::probeDevice(st->stop, ip, st->config.Port, st->config.Timeout);
        if (result) {
            mergeAddress(*st, *result);
            // Send blocks while the stream is full; on stop or close it returns false and the
            // result is lost.
            st->stream->Send(std::move(*result), st->stop);
        }
        int scanned = ++st->scanned;
        // OnProgress runs on the probe threads, possibly several at once, so counts may arrive out
        // of order.
        if (st->config.OnProgress) st->config.OnProgress(scanned, total);
    }
    {
        std::lock_guard lock(st->mu);
        st->workers--;
    }
    st->cv.notify_all();
}

void coordinate(const std::shared_ptr<scanState>& st) {
    auto addresses = Scanner::expandRanges(st->config.Ranges);
    // An invalid range list and an empty one both end the scan silently with a closed stream.
    if (!addresses || addresses->empty()) {
        st->stream->Close();
        return;
    }
    st->addresses = std::move(*addresses);
    auto onStop = st->stop.OnStop([st] {
        { std::lock_guard lock(st->mu); }
        st->cv.notify_all();
    });

    // There are never more threads than addresses: 3 addresses with MaxConc 50 start 3 threads.
    const int wanted = std::min(st->config.MaxConc, int(st->addresses.size()));
    for (int i = 0; i < wanted && !st->stop.Stopped(); i++) {
        {
            std::lock_guard lock(st->mu);
            // workers is raised before the thread exists, so the wait below cannot see zero while
            // a thread is still starting.
            st->workers++;
        }
        try {
            std::thread([st] { probeWorker(st); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the probes already running take the addresses.
            std::lock_guard lock(st->mu);
            st->workers--;
            break;
        }
    }
    bool none;
    {
        std::lock_guard lock(st->mu);
        none = st->workers == 0;
        // Raised here so that probeWorker's final decrement balances it.
        if (none) st->workers++;
    }
    if (none) probeWorker(st);  // not even one thread could start: probe here
    {
        std::unique_lock lock(st->mu);
        // On stop the wait ends without waiting for the workers; they keep scanState alive through
        // their shared_ptr, and their later Sends return false.
        st->cv.wait(lock, [&] { return st->workers == 0 || st->stop.Stopped(); });
    }
    st->stream->Close();
}

}  // namespace

std::shared_ptr<ResultStream> Scanner::Scan(const StopSignal& stop, ScanConfig config) const {
    // Zero or negative settings take the defaults; a positive port is used as given.
    if (config.Timeout <= std::chrono::milliseconds::zero()) config.Timeout = DefaultScanTimeout;
    if (config.MaxConc <= 0) config.MaxConc = DefaultScanMaxConc;
    if (config.Port <= 0) config.Port = DefaultScanPort;

    auto st = std::make_shared<scanState>();
    st->config = std::move(config);
    st->stop = stop;
    st->stream = std::make_shared<ResultStream>(ResultStreamRoom);
    auto stream = st->stream;
    try {
        std::thread([st] { coordinate(st); }).detach();
    } catch (const std::system_error&) {
        // Without a coordinator the caller still gets a stream, already closed, so Next returns
        // nullopt at once.
        stream->Close();
    }
    return stream;
}

}  // namespace vestrel::discovery

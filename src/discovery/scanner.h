#pragma once
// Finds instances on networks that broadcasts do not reach: range texts typed by the
// user become at most 1024 addresses, each is sent the probe request on the transfer
// port, many at a time, and every answer is delivered on a result stream.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "net/socket.h"

namespace vestrel::discovery {

using namespace std::chrono_literals;

// Values a scan uses where its configuration leaves a field at 0 or below.
inline constexpr std::chrono::milliseconds DefaultScanTimeout = 500ms;
inline constexpr int DefaultScanMaxConc = 50;
inline constexpr int DefaultScanPort = 23457;

// Upper bound of the addresses one expansion yields, whatever the ranges.
inline constexpr size_t MaxScanAddresses = 1024;
// Undelivered results the stream holds before probes wait for the reader.
inline constexpr size_t ResultStreamRoom = 64;
// A probe answer announcing a longer body is not read.
inline constexpr uint32_t MaxProbeAnswerBody = 4096;

struct ScanConfig {
    std::vector<std::string> Ranges;
    std::chrono::milliseconds Timeout{0};  // for the connection and, again, for the exchange
    int MaxConc = 0;                       // addresses probed at the same time
    int Port = 0;                          // TCP port probed on every address
    // Called on the probe threads after each address; calls may overlap and arrive
    // out of order.
    std::function<void(int scanned, int total)> OnProgress;
};

struct ScanResult {
    std::string IP{};
    std::string DeviceName{};  // "Unknown" when the answer's body does not decode
    std::string DeviceID{};    // empty when the answer's body does not decode
    int64_t Port = 0;          // the answer's transfer_port, else the probed port
    int64_t LatencyMs = 0;     // time to open the connection, truncated

    bool operator==(const ScanResult&) const = default;
};

// A bounded queue of results with one closing. The reader takes results in arrival
// order until the stream is closed and empty; nothing is added after the close.
class ResultStream {
  public:
    explicit ResultStream(size_t room = ResultStreamRoom) : room_(room) {}

    // The next result; waits for one. nullopt once the stream is closed and drained.
    std::optional<ScanResult> Next();
    // Adds a result, waiting for room. The result is dropped (false) when the stream
    // is closed or `stop` fires before there is room.
    bool Send(ScanResult result, const StopSignal& stop);
    // Idempotent. Results already queued stay readable.
    void Close();
    bool Closed() const;

  private:
    const size_t room_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<ScanResult> queue_;
    bool closed_ = false;
};

// No state: every Scan is independent, and scans may run at the same time.
class Scanner {
  public:
    // Returns the stream at once; a coordinator thread runs the scan and closes the
    // stream when every started probe has finished, when `stop` fires, or at once when
    // the ranges give an error or no address (that error is not reported: callers
    // that need it run expandRanges first).
    std::shared_ptr<ResultStream> Scan(const StopSignal& stop, ScanConfig config) const;

    // Range texts to address texts, duplicates dropped, at most MaxScanAddresses.
    // Forms: a.b.c.d/n (last byte 0 and 255 skipped), a.b.c.d-e.f.g.h, a.b.c.d-n,
    // and single addresses (texts that are not addresses are skipped).
    static Result<std::vector<std::string>> expandRanges(const std::vector<std::string>& ranges);

    // Internal steps, public for their tests.
    static Result<std::vector<std::string>> expandCIDR(std::string_view text);
    static Result<std::vector<std::string>> expandRange(std::string_view text);
    static uint32_t ipToUint32(const std::array<uint8_t, 4>& ip);
    // One probe: connect within `timeout`, send the probe request, read the answer
    // within `timeout` more. nullopt when the address did not answer.
    static std::optional<ScanResult> probeDevice(const StopSignal& stop, const std::string& ip,
                                                 int port, std::chrono::milliseconds timeout);
    // Reads until `buf` is full; the first read error ends it.
    static Status readFull(net::TcpConn& conn, std::span<char> buf);
};

}  // namespace vestrel::discovery

#pragma once
// What the fault and load tests add to the shared transfer peers: time limits short
// enough for tests, the expected save folder and a raw read until the peer closes.
#include <map>
#include <string>

#include "support/transfer_peers.h"

namespace vestrel::faults {

using namespace vestrel::testing;

// What the receiver's save folder holds after `source` (written by WriteTree) arrived.
inline std::map<std::string, std::string> Expected(const fs::path& source,
                                                   const std::map<std::string, std::string>& files,
                                                   bool folder) {
    std::map<std::string, std::string> out;
    std::string name = source.filename().string();
    for (const auto& [rel, data] : files) out[folder ? name + "/" + rel : name] = data;
    return out;
}

// Reads and keeps everything until the peer closes; false when still open at the limit.
inline bool ReadUntilClosed(net::TcpConn& conn, std::string& got, Clock::duration limit) {
    conn.SetReadDeadline(Clock::now() + limit);
    char buf[4096];
    for (;;) {
        auto n = conn.ReadSome(buf, sizeof buf);
        if (!n) return !n.error().Is(ErrorKind::Timeout);
        got.append(buf, *n);
    }
}

// Receiver limits: a sender that falls silent is given up after 1.5 s.
inline transfer::Timing ShortReceiverTiming() {
    transfer::Timing t;
    t.FirstMessage = 3s;
    t.AcceptRetryPause = 10ms;
    t.NextHeader = 1500ms;
    t.ChunkBytes = 1500ms;
    t.CompleteMessage = 1500ms;
    return t;
}

inline transfer::Timing ShortSenderTiming() {
    transfer::Timing t;
    t.RequestAnswer = 3s;
    t.CompleteAnswer = 3s;
    t.ChunkBytes = 1500ms;
    t.RouteConnect = 300ms;
    t.ProbeRouteConnect = 1s;
    return t;
}

}  // namespace vestrel::faults

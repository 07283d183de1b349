#pragma once
// Frames on the transfer port: a type byte, a big-endian 32-bit body length, then the
// JSON body. Callers set deadlines on the connection; these functions set none.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "models/wire.h"
#include "net/socket.h"

namespace vestrel::transfer {

// Bodies above this are refused before any of their bytes is read.
inline constexpr uint32_t MaxBodySize = 1048576;

struct Message {
    uint8_t Type = 0;
    std::string Body;
};

// Writes one frame; a null body is written as length 0. Header and body go out in
// one write so a small message is one segment.
Status WriteMsg(net::TcpConn& conn, uint8_t type, const json::Json* body = nullptr);

template <class Record>
requires requires(const Record& r) {
    r.ToJson();
}
Status WriteMsg(net::TcpConn& conn, uint8_t type, const Record& record) {
    json::Json body = record.ToJson();
    return WriteMsg(conn, type, &body);
}

// The 5-byte header and body of a frame, as they go on the wire.
std::string EncodeFrame(uint8_t type, std::string_view body);

Result<uint8_t> ReadMsgType(net::TcpConn& conn);
// Reads the length and the body; a length above MaxBodySize gives "消息体过大: %d".
Result<std::string> ReadMsgBody(net::TcpConn& conn);
Result<Message> ReadMsg(net::TcpConn& conn);

// Decodes the body of a type-8 frame (a probe's answer).
Result<models::ProbeResponse> ParseProbeResponse(std::string_view body);

}  // namespace vestrel::transfer

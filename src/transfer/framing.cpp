/*
 * Builds and parses the frames of the transfer port. EncodeFrame puts the header and body into one
 * string so WriteMsg needs a single write. ReadMsg reads the type byte, then ReadMsgBody reads the
 * length and checks it against MaxBodySize before any buffer for the body is allocated.
 */
#include "transfer/framing.h"

#include <fmt/format.h>

namespace vestrel::transfer {

std::string EncodeFrame(uint8_t type, std::string_view body) {
    std::string frame;
    frame.reserve(5 + body.size());
    auto n = uint32_t(body.size());
    frame.push_back(char(type));
    // Big-endian length, highest byte first: a 300-byte body gives the bytes 00 00 01 2C.
    frame.push_back(char(n >> 24));
    frame.push_back(char(n >> 16));
    frame.push_back(char(n >> 8));
    frame.push_back(char(n));
    frame.append(body);
    return frame;
}

Status WriteMsg(net::TcpConn& conn, uint8_t type, const json::Json* body) {
    std::string text = body ? json::Dump(*body) : std::string();
    return conn.WriteAll(EncodeFrame(type, text));
}

Result<uint8_t> ReadMsgType(net::TcpConn& conn) {
    uint8_t type = 0;
    if (auto r = conn.ReadFull(&type, 1); !r) return std::unexpected(r.error());
    return type;
}

Result<std::string> ReadMsgBody(net::TcpConn& conn) {
    unsigned char len[4];
    if (auto r = conn.ReadFull(len, 4); !r) return std::unexpected(r.error());
    uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
    // Checked before the string is sized, so an announced length cannot force a large allocation.
    if (n > MaxBodySize) return Fail(fmt::format("消息体过大: {}", n));
    std::string body(n, '\0');
    // A zero-length body needs no read and is returned as an empty string.
    if (n > 0) {
        if (auto r = conn.ReadFull(body.data(), n); !r) return std::unexpected(r.error());
    }
    return body;
}

Result<Message> ReadMsg(net::TcpConn& conn) {
    auto type = ReadMsgType(conn);
    if (!type) return std::unexpected(type.error());
    auto body = ReadMsgBody(conn);
    if (!body) return std::unexpected(body.error());
    return Message{*type, std::move(*body)};
}

Result<models::ProbeResponse> ParseProbeResponse(std::string_view body) {
    return models::ProbeResponse::Decode(body);
}

}  // namespace vestrel::transfer

/*
 * Tests the wire framing over a real loopback TCP connection. Each frame is one type byte, a
 * four-byte big-endian body length, and then the body. The tests cover empty frames, JSON bodies,
 * the exact body limit and a frame cut short by a closed connection.
 */
#include "transfer/framing.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vestrel;
using namespace vestrel::transfer;
using namespace std::chrono_literals;

namespace {
struct Pair {
    net::TcpListener listener;
    net::TcpConn client, server;
};
// The listener stays in Pair so its port stays open. Port 0 lets the system choose one. Dial
// completes before Accept, which then returns the queued connection.
Pair connectedPair() {
    Pair p;
    p.listener = net::TcpListener::Listen("127.0.0.1", 0).value();
    p.client = net::TcpConn::Dial("127.0.0.1", p.listener.Port(), 2s).value();
    p.server = p.listener.Accept().value();
    // Without this deadline, a server read that never gets its bytes would hang the test instead
    // of failing it.
    p.server.SetDeadline(Clock::now() + 5s);
    return p;
}
std::string readExactly(net::TcpConn& c, size_t n) {
    std::string s(n, '\0');
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(c.ReadFull(s.data(), n).has_value());
    return s;
}
}  // namespace

TEST(Framing, EmptyMessagesAreFiveBytes) {
    auto p = connectedPair();
    for (uint8_t type : {5, 6, 7}) {
        ASSERT_TRUE(WriteMsg(p.client, type).has_value());
        // For example, type 5 goes out as 05 00 00 00 00: the type byte and a zero length.
        EXPECT_EQ(readExactly(p.server, 5), std::string({char(type), 0, 0, 0, 0}));
    }
    ASSERT_TRUE(WriteMsg(p.client, 6).has_value());
    auto m = ReadMsg(p.server).value();
    EXPECT_EQ(m.Type, 6);
    EXPECT_TRUE(m.Body.empty());
}

TEST(Framing, RecordBodyIsCompactJsonWithBigEndianLength) {
    auto p = connectedPair();
    json::Json body;
    body["transfer_id"] = "abc";
    ASSERT_TRUE(WriteMsg(p.client, 4, &body).has_value());
    std::string want = "{\"transfer_id\":\"abc\"}";
    // The compact body is 21 bytes, so the header is {4,0,0,0,21}. A single low length byte works
    // only because the size is under 256.
    EXPECT_EQ(readExactly(p.server, 5 + want.size()),
              std::string({4, 0, 0, 0, char(want.size())}) + want);
}

TEST(Framing, BodyLimitIsExactlyOneMebibyte) {
    auto p = connectedPair();
    std::string atLimit(MaxBodySize, 'x');
    // A one-mebibyte frame can fill the socket buffers, so the write runs on its own thread while
    // this thread reads.
    std::thread writer(
        [&] { EXPECT_TRUE(p.client.WriteAll(EncodeFrame(1, atLimit)).has_value()); });
    auto m = ReadMsg(p.server);
    writer.join();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Body.size(), MaxBodySize);

    // One byte more is refused from the header alone: no body byte is needed.
    unsigned char header[5] = {1, 0x00, 0x10, 0x00, 0x01};
    // The length bytes 00 10 00 01 give 0x00100001 = 1048577, one byte over MaxBodySize.
    ASSERT_TRUE(p.client.WriteAll(header, 5).has_value());
    auto over = ReadMsg(p.server);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Text(), "消息体过大: 1048577");
}

TEST(Framing, TruncatedFrameFails) {
    auto p = connectedPair();
    // The header announces 10 body bytes but only 3 follow. Closing the client makes the server's
    // read reach end of stream.
    ASSERT_TRUE(p.client.WriteAll(std::string({1, 0, 0, 0, 10}) + "abc").has_value());
    p.client.Close();
    auto m = ReadMsg(p.server);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), "unexpected EOF");
}

/*
 * Runs TCP and UDP sockets over loopback to check their timeouts, cancellation, close from another
 * thread, EOF handling and sendfile. Most tests build a connected pair through connectedPair. Stop
 * signals come from StopSignal::WithCancel and end blocking calls with a Canceled error. Errors
 * are checked by kind through Is() or by their text. Timing checks use generous upper bounds so
 * that slow machines still pass.
 */
#include "net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

using namespace vestrel;
using namespace vestrel::net;
using namespace std::chrono_literals;

namespace {

// The listener stays alive beside the two connection ends, so each test can still read its port
// after accepting.
struct Pair {
    TcpListener listener;
    TcpConn client, server;
};

// Port 0 lets the kernel pick a free port. Dial can finish before Accept is called because the
// kernel completes the handshake into the listen queue.
Pair connectedPair() {
    Pair p;
    p.listener = TcpListener::Listen("127.0.0.1", 0).value();
    p.client = TcpConn::Dial("127.0.0.1", p.listener.Port(), 2s).value();
    p.server = p.listener.Accept().value();
    return p;
}

}  // namespace

TEST(Tcp, RoundTripAndAddresses) {
    auto p = connectedPair();
    ASSERT_TRUE(p.client.WriteAll("hello").has_value());
    char buf[5];
    ASSERT_TRUE(p.server.ReadFull(buf, 5).has_value());
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(p.server.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(p.client.RemotePort(), p.listener.Port());
}

// A read deadline set before a blocking read must end that read with Timeout close to the
// deadline.
TEST(Tcp, ReadFromSilentPeerTimesOutNearItsDeadline) {
    auto p = connectedPair();
    auto start = Clock::now();
    p.server.SetReadDeadline(start + 200ms);
    char c;
    auto r = p.server.ReadSome(&c, 1);
    auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::Timeout));
    // A lower bound of 190 ms allows for clock granularity; the 1.5 s upper bound is loose on
    // purpose.
    EXPECT_GE(elapsed, 190ms);
    EXPECT_LT(elapsed, 1500ms);
    // The deadline stays in force for the next read; clearing it lets data through.
    EXPECT_FALSE(p.server.ReadSome(&c, 1).has_value());
    p.server.SetReadDeadline(std::nullopt);
    ASSERT_TRUE(p.client.WriteAll("x").has_value());
    EXPECT_TRUE(p.server.ReadSome(&c, 1).has_value());
}

TEST(Tcp, EndOfStreamAndShortStream) {
    auto p = connectedPair();
    ASSERT_TRUE(p.client.WriteAll("ab").has_value());
    // The client's close after two bytes means the server sees the data and then end of stream.
    p.client.Close();
    char buf[4];
    auto r = p.server.ReadFull(buf, 4);
    ASSERT_FALSE(r.has_value());
    // ReadFull wanted 4 bytes but only 2 arrived, so this is the short-stream error; the next
    // ReadSome sees plain "EOF".
    EXPECT_EQ(r.error().Text(), "unexpected EOF");
    auto again = p.server.ReadSome(buf, 1);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(), "EOF");
}

// Close on one thread must wake an Accept blocked on another and report Closed.
TEST(Tcp, AcceptBlockedInAnotherThreadEndsWhenListenerCloses) {
    auto listener = TcpListener::Listen("127.0.0.1", 0).value();
    std::optional<Result<TcpConn>> result;
    std::thread t([&] { result = listener.Accept(); });
    // The pause gives the thread time to enter Accept; it does not guarantee this.
    std::this_thread::sleep_for(50ms);
    auto start = Clock::now();
    listener.Close();
    t.join();
    EXPECT_LT(Clock::now() - start, 1s);
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(result->error().Is(ErrorKind::Closed));
}

// The first half closes the very connection being read; the second half ends the read with a stop
// signal instead, and expects Canceled rather than Closed.
TEST(Tcp, BlockedReadEndsOnCloseFromAnotherThreadAndOnStop) {
    auto p = connectedPair();
    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        p.server.Close();
    });
    char c;
    auto r = p.server.ReadSome(&c, 1);
    closer.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::Closed));

    auto q = connectedPair();
    // WithCancel derives a stop from a default StopSignal and returns it with the cancel handle
    // that fires it.
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    q.server.SetStop(stop);
    // The cancel handle is copied into the thread, so the thread does not rely on the structured
    // binding.
    std::thread canceler([c = cancel] {
        std::this_thread::sleep_for(50ms);
        c.Cancel();
    });
    auto start = Clock::now();
    auto r2 = q.server.ReadSome(&c, 1);
    canceler.join();
    ASSERT_FALSE(r2.has_value());
    EXPECT_TRUE(r2.error().Is(ErrorKind::Canceled));
    EXPECT_LT(Clock::now() - start, 1s);
}

// A backlog of 0 keeps the queue as small as the kernel allows.
TEST(Tcp, ConnectIsAbandonedWhenItsStopFires) {
    // A listener that never accepts and has a full queue drops further SYNs, so the
    // next connect hangs until something ends it.
    auto listener = TcpListener::Listen("127.0.0.1", 0, 0).value();
    std::vector<TcpConn> fillers;
    // Dials until one fails or eight succeed, to fill the accept queue; the fillers are kept open
    // so their slots stay taken.
    for (int i = 0; i < 8; ++i) {
        auto c = TcpConn::Dial("127.0.0.1", listener.Port(), 300ms);
        if (!c) break;
        fillers.push_back(*c);
    }
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread canceler([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c.Cancel();
    });
    auto start = Clock::now();
    // The 30 s timeout is far past the 2 s bound, so only the cancel can end this dial in time.
    auto r = TcpConn::Dial("127.0.0.1", listener.Port(), 30s, stop);
    auto elapsed = Clock::now() - start;
    canceler.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::Canceled)) << r.error().Text();
    EXPECT_LT(elapsed, 2s);

    // With the queue still full and no stop, the short dial timeout must be the reason it fails.
    auto timed = TcpConn::Dial("127.0.0.1", listener.Port(), 150ms);
    ASSERT_FALSE(timed.has_value());
    EXPECT_TRUE(timed.error().Is(ErrorKind::Timeout)) << timed.error().Text();
}

TEST(Tcp, DialErrors) {
    auto listener = TcpListener::Listen("127.0.0.1", 0).value();
    int port = listener.Port();
    listener.Close();
    // Assigning a default listener drops the closed one, so nothing is left on that port and the
    // dial is refused.
    listener = TcpListener();
    auto refused = TcpConn::Dial("127.0.0.1", port, 1s);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().Text().find("connection refused"), std::string::npos)
        << refused.error().Text();
    // A host that is not an IP and a port of 0 must both fail.
    EXPECT_FALSE(TcpConn::Dial("not-an-ip", 80, 1s).has_value());
    EXPECT_FALSE(TcpConn::Dial("127.0.0.1", 0, 1s).has_value());
}

TEST(Tcp, DialFromAGivenLocalAddress) {
    // An empty host still accepts connections made to 127.0.0.1.
    auto listener = TcpListener::Listen("", 0).value();
    auto client =
        TcpConn::Dial("127.0.0.1", listener.Port(), 1s, StopSignal(), "127.0.0.7").value();
    auto server = listener.Accept().value();
    EXPECT_EQ(server.RemoteIP(), "127.0.0.7");
    EXPECT_EQ(client.LocalIP(), "127.0.0.7");
}

TEST(Tcp, SendFileSendsTheRequestedRange) {
    char path[] = "/tmp/vestrel-sendfile-XXXXXX";
    // mkstemp replaces the XXXXXX suffix and returns an open descriptor.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string content(300000, '\0');
    // Each byte depends on its offset, so sending the wrong range would show up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + 3);
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    auto p = connectedPair();
    // Sends from a thread so the reader can drain at the same time; 250000 bytes may be more than
    // the socket buffers hold.
    std::thread sender([&] { EXPECT_TRUE(p.client.SendFile(fd, 1000, 250000).has_value()); });
    std::string got(250000, '\0');
    ASSERT_TRUE(p.server.ReadFull(got.data(), got.size()).has_value());
    sender.join();
    EXPECT_EQ(got, content.substr(1000, 250000));
    // Asking for more than the file holds fails instead of hanging.
    auto past = p.client.SendFile(fd, 299990, 100);
    EXPECT_FALSE(past.has_value());
    ::close(fd);
    ::unlink(path);
}

TEST(Tcp, SendFileToAResetPeerFailsWithoutKillingTheProcess) {
    char path[] = "/tmp/vestrel-sendfile-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // ftruncate makes an 8 MiB file of zeros, more than one send can buffer, so a send has to meet
    // the reset.
    ASSERT_EQ(::ftruncate(fd, 8 << 20), 0);
    auto p = connectedPair();
    // The peer goes away with a reset; the default action of SIGPIPE would end the test.
    linger l{1, 0};
    ::setsockopt(p.server.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    // Assigning a default connection closes the server end.
    p.server = TcpConn();
    Status result;
    // Repeats while each send succeeds, up to 20 times, because the first sends may go into
    // buffers before the reset arrives.
    for (int i = 0; i < 20 && result.has_value(); ++i) result = p.client.SendFile(fd, 0, 8 << 20);
    ASSERT_FALSE(result.has_value());
    // A later ordinary write still reports the broken connection as an error.
    EXPECT_FALSE(p.client.WriteAll("x").has_value());
    ::close(fd);
    ::unlink(path);
}

TEST(Udp, SendReceiveTruncationAndDeadline) {
    // Both sockets bind to port 0 on loopback; only the sender passes true as the third argument.
    auto rx = UdpSocket::Bind("127.0.0.1", 0, false).value();
    auto tx = UdpSocket::Bind("127.0.0.1", 0, true).value();
    ASSERT_TRUE(tx.SendTo("127.0.0.1", rx.LocalPort(), "{\"a\":1}").has_value());
    auto d = rx.Receive(Clock::now() + 1s).value();
    EXPECT_EQ(d.Data, "{\"a\":1}");
    EXPECT_EQ(d.FromPort, tx.LocalPort());
    EXPECT_FALSE(d.Truncated);

    ASSERT_TRUE(tx.SendTo("127.0.0.1", rx.LocalPort(), std::string(5000, 'x')).has_value());
    auto big = rx.Receive(Clock::now() + 1s).value();
    EXPECT_TRUE(big.Truncated);
    // A 5000-byte datagram comes back cut to ReceiveBufferSize bytes, with Truncated set.
    EXPECT_EQ(big.Data.size(), UdpSocket::ReceiveBufferSize);

    auto none = rx.Receive(Clock::now() + 100ms);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(ErrorKind::Timeout));

    std::thread closer([&] {
        std::this_thread::sleep_for(50ms);
        rx.Close();
    });
    // Receive with no deadline blocks until the Close on the other thread ends it with Closed.
    auto closed = rx.Receive();
    closer.join();
    ASSERT_FALSE(closed.has_value());
    EXPECT_TRUE(closed.error().Is(ErrorKind::Closed));
}

// ParseIPv4 returns the address as a number with the first octet in the top byte. It rejects
// octets over 255, part counts other than four, spaces around the text, leading zeros, letters,
// empty parts and empty text.
TEST(IPv4, ParseAndFormat) {
    struct Case {
        const char* text;
        std::optional<uint32_t> want;
    };
    for (const Case& c : {Case{"192.168.1.5", 0xC0A80105u}, Case{"0.0.0.0", 0u},
                          Case{"255.255.255.255", 0xFFFFFFFFu}, Case{"256.1.1.1", std::nullopt},
                          Case{"1.2.3", std::nullopt}, Case{"1.2.3.4.5", std::nullopt},
                          Case{" 1.2.3.4", std::nullopt}, Case{"1.2.3.4 ", std::nullopt},
                          Case{"01.2.3.4", std::nullopt}, Case{"a.b.c.d", std::nullopt},
                          Case{"", std::nullopt}, Case{"1..3.4", std::nullopt}}) {
        EXPECT_EQ(ParseIPv4(c.text), c.want) << c.text;
        if (c.want) {
            // Every accepted case is already in canonical form, so formatting the number must give
            // back the same text.
            EXPECT_EQ(FormatIPv4(*c.want), c.text);
        }
    }
}

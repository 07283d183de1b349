/*
 * Checks the discovery scanner at four levels: turning range texts into address lists, the text
 * helpers for quoting, parsing, formatting and trimming, a single probe against fake TCP servers,
 * and full scans that report through a bounded result stream. FakeInstance listens on loopback
 * addresses at one shared port, records the five request bytes of each connection and answers
 * according to its Behaviour, so a test can choose answers and count connections. Progress
 * collects the progress callbacks, which can arrive from several threads, and drain reads a stream
 * until it ends.
 */
#include "discovery/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "discovery/scanner_text.h"

namespace vestrel::discovery {
namespace {

using namespace std::chrono_literals;

// Every wait in these tests is bounded by this limit, so a hang fails the test instead of blocking
// it.
constexpr auto waitLimit = 10s;  // only reached when something is broken

// ---- Range expansion ----

struct ExpandCase {
    const char* name;
    std::vector<std::string> ranges;
    // With an empty error, a count of zero means expansion succeeds but yields no address at all.
    size_t count = 0;
    std::string first{}, last{};          // checked when count > 0
    std::vector<std::string> contains{};  // present somewhere
    // When this is non-empty, expansion must fail with exactly this text, and the count and
    // address fields are not checked.
    std::string error{};                  // the whole error text when expansion fails
};

TEST(ExpandRanges, Table) {
    const std::vector<ExpandCase> cases = {
        {"prefix /24", {"192.168.10.0/24"}, 254, "192.168.10.1", "192.168.10.254"},
        {"prefix from a host address", {"192.168.10.77/24"}, 254, "192.168.10.1", "192.168.10.254"},
        {"prefix /31", {"10.0.0.0/31"}, 1, "10.0.0.1", "10.0.0.1"},
        {"prefix /32 on a .0 address", {"10.0.0.0/32"}, 0},
        {"prefix /32 on a host", {"10.0.0.7/32"}, 1, "10.0.0.7", "10.0.0.7"},
        {"prefix /16 cut at 1024",
         {"10.0.0.0/16"},
         1024,
         "10.0.0.1",
         "10.0.4.8",
         {"10.0.0.254", "10.0.1.1"}},
        {"prefix with leading zeros in the length", {"10.0.0.0/030"}, 3, "10.0.0.1", "10.0.0.3"},
        {"short range", {"10.0.1.1-50"}, 50, "10.0.1.1", "10.0.1.50"},
        {"short range, reversed",
         {"10.0.1.10-5"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"10.0.1.10-5\": 起始IP大于终止IP"},
        {"short range, end not a number", {"10.0.1.10-x"}, 1, "10.0.1.10", "10.0.1.10"},
        {"short range, end above 255", {"10.0.1.10-300"}, 1, "10.0.1.10", "10.0.1.10"},
        {"short range, number then text", {"10.0.1.10-12abc"}, 3, "10.0.1.10", "10.0.1.12"},
        {"full range across a byte",
         {"192.168.1.250-192.168.2.5"},
         12,
         "192.168.1.250",
         "192.168.2.5",
         {"192.168.1.255", "192.168.2.0"}},
        {"full range cut at 1024", {"10.0.0.0-10.1.0.0"}, 1024, "10.0.0.0", "10.0.3.255"},
        {"blanks around the parts", {"  10.0.0.1 - 10.0.0.3 "}, 3, "10.0.0.1", "10.0.0.3"},
        {"bad start", {"abc-10"}, 0, "", "", {}, "无效的IP范围 \"abc-10\": 无效的起始IP: abc"},
        {"bad start keeps its blanks",
         {"abc -10"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"abc -10\": 无效的起始IP: abc "},
        {"IPv6 start of a range",
         {"::1-5"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"::1-5\": 无效的起始IP: ::1"},
        {"bad end",
         {"10.0.0.1-10.0.0"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"10.0.0.1-10.0.0\": 无效的终止IP: 10.0.0"},
        {"bad prefix length",
         {"10.0.0.0/33"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"10.0.0.0/33\": invalid CIDR address: 10.0.0.0/33"},
        {"prefix on a name",
         {"host/24"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"host/24\": invalid CIDR address: host/24"},
        {"special characters quoted",
         {"a\"b\\\x7f\t-1"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"a\\\"b\\\\\\x7f\\t-1\": 无效的起始IP: a\"b\\\x7f\t"},
        {"an error drops earlier entries",
         {"10.0.0.1", "10.0.0.9-1"},
         0,
         "",
         "",
         {},
         "无效的IP范围 \"10.0.0.9-1\": 起始IP大于终止IP"},
        {"single addresses, host names skipped, blanks trimmed",
         {" 10.0.0.5\t", "host.example", "", "   ", "\u300010.0.0.6\u3000", "010.0.0.7"},
         2,
         "10.0.0.5",
         "10.0.0.6"},
        {"duplicates dropped", {"10.0.0.1-3", "10.0.0.2"}, 3, "10.0.0.1", "10.0.0.3"},
        {"cap reached by the first entry",
         {"10.0.0.0/8", "192.168.0.1", "bad-range"},
         1024,
         "10.0.0.1",
         "10.0.4.8"},
        {"cap across entries",
         {"10.0.0.0-10.0.3.200", "10.9.0.1-100"},
         1024,
         "10.0.0.0",
         "10.9.0.55"},
        {"IPv6 single address kept as written", {"FE80::0:1"}, 1, "FE80::0:1", "FE80::0:1"},
        {"IPv6 prefix", {"fe80::/126"}, 3, "fe80::1", "fe80::3"},
        {"IPv6 prefix skips bytes 0 and 255",
         {"2001:db8::f0/120"},
         254,
         "2001:db8::1",
         "2001:db8::fe"},
        {"IPv4-mapped prefix gives IPv4 texts", {"::ffff:10.0.0.0/126"}, 3, "10.0.0.1", "10.0.0.3"},
        {"nothing at all", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result holds either the address list or an error whose Text() is the full message.
        auto got = Scanner::expandRanges(c.ranges);
        if (!c.error.empty()) {
            // The message is streamed only when this check fails, which is when got holds a list,
            // so dereferencing it is valid at that point.
            ASSERT_FALSE(got) << "expanded to " << got->size() << " addresses";
            EXPECT_EQ(got.error().Text(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().Text();
        ASSERT_EQ(got->size(), c.count);
        // Calling front and back on an empty list would be invalid, so there is nothing further to
        // compare.
        if (c.count == 0) continue;
        EXPECT_EQ(got->front(), c.first);
        EXPECT_EQ(got->back(), c.last);
        for (const auto& ip : c.contains)
            EXPECT_NE(std::find(got->begin(), got->end(), ip), got->end()) << ip;
        // A set drops repeats, so equal sizes mean the list has no duplicate addresses.
        EXPECT_EQ(std::set<std::string>(got->begin(), got->end()).size(), got->size())
            << "duplicates";
    }
}

TEST(ExpandRanges, PrefixListsEveryHostInOrder) {
    auto got = Scanner::expandRanges({"192.168.10.0/24"});
    ASSERT_TRUE(got);
    // Element i-1 must be host i: hosts come out in ascending order with no gaps.
    for (int i = 1; i <= 254; i++)
        EXPECT_EQ((*got)[size_t(i - 1)], "192.168.10." + std::to_string(i));
}

TEST(ScannerText, GoQuoteEscapes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"10.0.0.1-5", R"("10.0.0.1-5")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"\xff\xc0\x80", R"("\xff\xc0\x80")"},  // invalid and overlong UTF-8
        {"\xe4\xb8", R"("\xe4\xb8")"},          // a character cut short
        {"中文１０．０", "\"中文１０．０\""},   // printable characters as they are
        {"\u00a0\u200b\u3000\ufeff", R"("\u00a0\u200b\u3000\ufeff")"},  // not printable
        {"\u0085", R"("\u0085")"},                                      // C1 control
        {"\ue000\U000f0000", R"("\ue000\U000f0000")"},                  // private use
        {"\U0001F600\u00e9", "\"\U0001F600\u00e9\""},
    };
    // The input is streamed too, so a failing case shows which text it was.
    for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want) << in;
}

TEST(ScannerText, IPTexts) {
    struct Case {
        std::string in;
        std::string formatted;  // empty: not an address
    };
    const std::vector<Case> cases = {
        {"10.1.2.3", "10.1.2.3"},
        {"255.255.255.255", "255.255.255.255"},
        {"01.2.3.4", ""},
        {"1.2.3", ""},
        {"1.2.3.256", ""},
        {"::", "::"},
        {"::1", "::1"},
        {"1::", "1::"},
        {"FE80:0:0:0:0:0:0:1", "fe80::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"0:0:1:0:0:0:0:1", "0:0:1::1"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7::8", ""},
        {"1::2::3", ""},
        {":::", ""},
        {"1:", ""},
        {"12345::", ""},
        {"fe80::1%eth0", ""},
        {"1:2:3:4:5:1.2.3.4", ""},
        {"host.example", ""},
    };
    for (const auto& c : cases) {
        auto ip = ParseIP(c.in);
        if (c.formatted.empty()) {
            EXPECT_FALSE(ip) << c.in;
            continue;
        }
        ASSERT_TRUE(ip) << c.in;
        EXPECT_EQ(FormatIP(*ip), c.formatted) << c.in;
    }
    // Both ASCII and Unicode white space, such as U+3000 and U+00A0, are trimmed from both ends,
    // while the inner blank is kept.
    EXPECT_EQ(TrimSpace("\u3000 \t x y \u00a0\n"), "x y");
    // An incomplete UTF-8 sequence is not treated as white space, so nothing is cut from it.
    EXPECT_EQ(TrimSpace("\xe3\x80"), "\xe3\x80");  // a cut character is not white space
}

// ---- Fake instances on loopback addresses ----

std::string frame(uint8_t type, std::string_view body) {
    // A frame is one type byte, then the body length as four big-endian bytes, then the body. For
    // a 300-byte body the length bytes are 0, 0, 1, 44.
    std::string out(5, '\0');
    auto n = uint32_t(body.size());
    out[0] = char(type);
    out[1] = char(n >> 24);
    out[2] = char(n >> 16);
    out[3] = char(n >> 8);
    out[4] = char(n);
    return out + std::string(body);
}

std::string probeAnswer(const std::string& id, const std::string& name, int64_t port) {
    json::Json body = {{"device_id", id},
                       {"device_name", name},
                       {"transfer_port", port},
                       {"ip_addresses", {"192.168.1.20"}}};
    // A type-8 frame is the answer the probe accepts. The address inside it is not what results
    // report: tests expect the probed address instead.
    return frame(8, json::Dump(body));
}

// Listens on each address at one port and answers every connection after reading its
// five request bytes: with `reply`, or not at all when `silent`.
class FakeInstance {
  public:
    struct Behaviour {
        std::string reply;
        bool silent = false;
        // The delay is waited on closing_, the same event Shutdown sets.
        std::chrono::milliseconds delay{0};  // before the reply
    };

    // The first listener may take port 0, which picks a free port; every later address reuses that
    // port. If one listen fails, error is set and no thread starts, but listeners made so far are
    // still closed by Shutdown.
    FakeInstance(const std::vector<std::string>& ips, Behaviour behaviour, int port = 0)
        : behaviour_(std::move(behaviour)) {
        for (const auto& ip : ips) {
            auto listener = net::TcpListener::Listen(ip, port);
            if (!listener) {
                error = ip + ": " + listener.error().Text();
                return;
            }
            port = listener->Port();
            listeners_.push_back(*listener);
        }
        port_ = port;
        // Threads start only after every listener exists, so port_ is final before any connection
        // is served. Each thread gets its own copy of a listener.
        for (auto& l : listeners_) threads_.emplace_back([this, l]() mutable { acceptLoop(l); });
    }
    // After an earlier explicit Shutdown both thread lists are empty, so this call joins nothing
    // more.
    ~FakeInstance() { Shutdown(); }

    // Ends every connection and waits for the fake's threads.
    void Shutdown() {
        // Setting the event first releases serve threads that are silent or still delaying.
        // Closing the listeners makes Accept fail, which ends each accept loop.
        closing_.Set();
        for (auto& l : listeners_) l.Close();
        // The accept threads are joined before connThreads_ is taken, because they are the ones
        // that append to it; once they have ended, no new connection thread can appear.
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            // The list is taken under the lock but joined outside it, because each serve thread
            // needs mu_ at its end, and joining while holding the lock would deadlock.
            conns.swap(connThreads_);
        }
        for (auto& t : conns) t.join();
    }

    int Port() const { return port_; }
    // This is empty when every listener was made.
    std::string error;  // set when a listener could not be made

    int Accepted() {
        std::lock_guard lock(mu_);
        return accepted_;
    }
    int Replied() {
        std::lock_guard lock(mu_);
        return replied_;
    }
    std::vector<std::string> Requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    // Returns false if the count is not reached within waitLimit.
    bool WaitAccepted(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, waitLimit, [&] { return accepted_ >= n; });
    }
    // replied_ counts connections that have ended, including silent ones that ended at Shutdown.
    bool WaitReplied(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, waitLimit, [&] { return replied_ >= n; });
    }

  private:
    void acceptLoop(net::TcpListener listener) {
        for (;;) {
            auto conn = listener.Accept();
            // Accept fails once Shutdown has closed the listener, and that ends the loop.
            if (!conn) return;
            // One lock covers both the count and the thread list, so Shutdown's swap sees every
            // thread that was started.
            std::lock_guard lock(mu_);
            accepted_++;
            cv_.notify_all();
            connThreads_.emplace_back([this, c = *conn]() mutable { serve(c); });
        }
    }
    void serve(net::TcpConn conn) {
        // The deadline bounds the read, so a client that sends nothing cannot hold the thread past
        // waitLimit.
        conn.SetDeadline(Clock::now() + waitLimit);
        std::string request(5, '\0');
        // Exactly five bytes are read, the size of a probe request. A short read is recorded as
        // "(nothing)" so the test still sees one entry per connection.
        bool read = bool(conn.ReadFull(request.data(), request.size()));
        {
            std::lock_guard lock(mu_);
            requests_.push_back(read ? request : "(nothing)");
        }
        if (behaviour_.silent) {
            // A silent connection stays open until Shutdown sets closing_, so the client waits out
            // its own time-out.
            closing_.Wait();
        } else {
            if (behaviour_.delay > 0ms) closing_.WaitFor(behaviour_.delay);
            (void)conn.WriteAll(behaviour_.reply);
        }
        conn.Close();
        std::lock_guard lock(mu_);
        replied_++;
        cv_.notify_all();
    }

    Behaviour behaviour_;
    int port_ = 0;
    Event closing_;
    std::vector<net::TcpListener> listeners_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_;
    // These threads serve single connections. They are appended by the accept threads and joined
    // only by Shutdown.
    std::vector<std::thread> connThreads_;
    int accepted_ = 0;
    int replied_ = 0;
    std::vector<std::string> requests_;
};

// Both ends are inclusive: ("127.0.5.", 1, 6) gives .1 through .6.
std::vector<std::string> addressRange(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back(prefix + std::to_string(i));
    return out;
}

// These are the same five bytes that frame(7, "") builds: type 7 and a zero-length body. Every
// probe is expected to send exactly this.
const std::string probeRequest("\x07\x00\x00\x00\x00", 5);

// ---- probeDevice ----

TEST(ProbeDevice, AnswersOfFakeServers) {
    // A valid answer padded to exactly the largest body that is read.
    std::string padded = probeAnswer("id-max", "", 23457).substr(5);
    // The name is padded so that the body is exactly 4096 bytes. The 15 skipped characters are the
    // opening quote, device_name, the closing quote, the colon and the value's opening quote,
    // which places the padding inside the empty name. The assert catches any other spacing in the
    // dumped JSON.
    const size_t padLength = 4096 - padded.size();
    padded.insert(padded.find("\"device_name\":\"") + 15, padLength, 'x');
    ASSERT_EQ(padded.size(), 4096u);

    struct Case {
        const char* name;
        FakeInstance::Behaviour behaviour;
        // Without a value, the probe must give no result.
        std::optional<ScanResult> want;  // Port -1: the probed port
    };
    const std::vector<Case> cases = {
        {"correct answer",
         {probeAnswer("id-1", "书房电脑", 24000)},
         ScanResult{"", "书房电脑", "id-1", 24000, 0}},
        {"wrong message type", {frame(2, json::Dump({{"device_id", "id-2"}}))}, std::nullopt},
        {"body of 4096 bytes",
         {frame(8, padded)},
         ScanResult{"", std::string(padLength, 'x'), "id-max", 23457, 0}},
        {"body over 4096 bytes", {frame(8, padded + " ")}, std::nullopt},
        {"undecodable body", {frame(8, "{not json")}, ScanResult{"", "Unknown", "", -1, 0}},
        {"empty body", {frame(8, "")}, ScanResult{"", "Unknown", "", -1, 0}},
        {"body cut short", {frame(8, "{\"device_id\":\"x\"}").substr(0, 12)}, std::nullopt},
        {"closes without answering", {""}, std::nullopt},
        {"accepts and stays silent", {"", true}, std::nullopt},
    };

    int host = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ip = "127.0.0." + std::to_string(host++);
        FakeInstance fake({ip}, c.behaviour);
        ASSERT_EQ(fake.error, "");
        auto started = Clock::now();
        auto got = Scanner::probeDevice(StopSignal(), ip, fake.Port(), 300ms);
        auto took = Clock::now() - started;
        // The fake is shut down before its requests are read, so every serve thread has recorded
        // its request by then.
        fake.Shutdown();
        // Even the cases that fail must have sent exactly one probe request.
        EXPECT_EQ(fake.Requests(), std::vector<std::string>{probeRequest});
        if (!c.want) {
            EXPECT_FALSE(got) << "answered as " << got->DeviceName;
        } else {
            ASSERT_TRUE(got);
            ScanResult want = *c.want;
            want.IP = ip;
            if (want.Port == -1) want.Port = fake.Port();
            // Latency varies from run to run, so it is copied over and checked only against the 0
            // to 300 ms range.
            want.LatencyMs = got->LatencyMs;
            EXPECT_EQ(*got, want);
            EXPECT_GE(got->LatencyMs, 0);
            EXPECT_LT(got->LatencyMs, 300);
        }
        if (c.behaviour.silent) {
            // A silent server must make the probe wait out the full 300 ms time-out.
            EXPECT_GE(took, 300ms) << "gave up before its time-out";
        }
    }
}

TEST(ProbeDevice, UnreachableAndUnusableAddressesDoNotAnswer) {
    // A port that nobody listens on: take one and give it back.
    int port = 0;
    {
        auto l = net::TcpListener::Listen("127.0.0.40", 0);
        ASSERT_TRUE(l);
        port = l->Port();
    }
    // A closed port, the IPv6 loopback and a link-local address all count as no answer.
    EXPECT_FALSE(Scanner::probeDevice(StopSignal(), "127.0.0.40", port, 300ms));
    EXPECT_FALSE(Scanner::probeDevice(StopSignal(), "::1", port, 300ms));
    EXPECT_FALSE(Scanner::probeDevice(StopSignal(), "fe80::1", port, 300ms));
}

TEST(ProbeDevice, StopAbandonsTheWaitForAnAnswer) {
    FakeInstance fake({"127.0.0.41"}, {"", true});
    ASSERT_EQ(fake.error, "");
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    // The cancel handle is copied into the thread, which cancels only after the fake has accepted,
    // so the probe is already waiting for an answer.
    std::thread canceler([&, c = cancel] {
        fake.WaitAccepted(1);
        c.Cancel();
    });
    auto started = Clock::now();
    auto got = Scanner::probeDevice(stop, "127.0.0.41", fake.Port(), waitLimit);
    canceler.join();
    EXPECT_FALSE(got);
    // The probe's time-out is waitLimit, so returning in under half of it shows the stop cut the
    // wait short.
    EXPECT_LT(Clock::now() - started, waitLimit / 2);
}

// ---- ResultStream ----

TEST(ResultStream, BoundedClosableQueue) {
    // Room for two results.
    ResultStream stream(2);
    StopSignal never;
    EXPECT_TRUE(stream.Send({"a"}, never));
    EXPECT_TRUE(stream.Send({"b"}, never));

    // Full: a sender waits until a result is taken.
    std::atomic<bool> thirdSent = false;
    std::thread sender([&] { thirdSent = stream.Send({"c"}, never); });
    // The wait gives the sender time to block; this cannot prove it is blocked, only that it has
    // not finished.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(thirdSent.load());
    // Results come out in the order they were sent, and taking one frees room for the waiting "c".
    EXPECT_EQ(stream.Next()->IP, "a");
    sender.join();
    EXPECT_TRUE(thirdSent.load());

    // Full again: the stop signal makes a waiting sender drop its result.
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::atomic<int> dropped = 0;
    // b and c fill the stream, so this send blocks until the cancel.
    std::thread blocked([&, s = stop] { dropped += stream.Send({"d"}, s) ? 0 : 1; });
    std::this_thread::sleep_for(50ms);
    cancel.Cancel();
    blocked.join();
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_FALSE(stream.Send({"e"}, stop)) << "a stopped sender never adds";

    // Full again: closing makes a waiting sender drop its result; what was queued
    // before the close is still read, then the end.
    std::thread closedOut([&] { dropped += stream.Send({"f"}, never) ? 0 : 1; });
    std::this_thread::sleep_for(50ms);
    // Close wakes the waiting sender, whose result is then dropped.
    stream.Close();
    closedOut.join();
    EXPECT_EQ(dropped.load(), 2);
    EXPECT_FALSE(stream.Send({"g"}, never));
    // After a close the queued results are still read, and only then does Next report the end,
    // again on every later call.
    EXPECT_EQ(stream.Next()->IP, "b");
    EXPECT_EQ(stream.Next()->IP, "c");
    EXPECT_FALSE(stream.Next());
    EXPECT_FALSE(stream.Next());
}

// ---- Scan ----

struct Progress {
    std::mutex mu;
    std::vector<std::pair<int, int>> reports;

    // Scans may call this from several threads at once, hence the lock.
    std::function<void(int, int)> callback() {
        return [this](int scanned, int total) {
            std::lock_guard lock(mu);
            reports.emplace_back(scanned, total);
        };
    }
    // Sorted because the order of reports across threads is not fixed.
    std::vector<std::pair<int, int>> sorted() {
        std::lock_guard lock(mu);
        auto r = reports;
        std::sort(r.begin(), r.end());
        return r;
    }
};

std::vector<ScanResult> drain(ResultStream& stream) {
    std::vector<ScanResult> out;
    while (auto r = stream.Next()) out.push_back(*r);
    return out;
}

TEST(Scan, OneInstanceOnTwoAddressesIsMergedUnderOneAddress) {
    FakeInstance instance({"127.0.2.1", "127.0.2.2"}, {probeAnswer("same-id", "客厅", 24000)});
    ASSERT_EQ(instance.error, "");
    const int port = instance.Port();
    // The garbled fake reuses the same port on .3 and .4, so one scanned port reaches both fakes.
    FakeInstance garbled({"127.0.2.3", "127.0.2.4"}, {frame(8, "garbled")}, port);
    ASSERT_EQ(garbled.error, "");  // 127.0.2.5 listens nowhere

    Progress progress;
    // The range covers five addresses with a 2 s time-out. The third value is the probe limit, as
    // the next test shows, and the port is the one shared by both fakes.
    ScanConfig config{{"127.0.2.1-5"}, 2s, 50, port, progress.callback()};
    auto results = drain(*Scanner().Scan(StopSignal(), config));

    std::vector<ScanResult> merged, unknown;
    // Results are split by whether an id was given: merging applies only to answers that carry
    // one.
    for (const auto& r : results) (r.DeviceID.empty() ? unknown : merged).push_back(r);
    ASSERT_EQ(merged.size(), 2u);
    EXPECT_EQ(merged[0].DeviceID, "same-id");
    EXPECT_EQ(merged[1].DeviceID, "same-id");
    EXPECT_EQ(merged[0].DeviceName, "客厅");
    EXPECT_EQ(merged[0].Port, 24000);
    // Both carry the address that answered first, one of the two.
    EXPECT_EQ(merged[1].IP, merged[0].IP);
    EXPECT_TRUE(merged[0].IP == "127.0.2.1" || merged[0].IP == "127.0.2.2") << merged[0].IP;

    // Answers without an identifier are never merged.
    ASSERT_EQ(unknown.size(), 2u);
    std::set<std::string> unknownIPs;
    for (const auto& r : unknown) {
        unknownIPs.insert(r.IP);
        EXPECT_EQ(r.DeviceName, "Unknown");
        // An answer without an identifier takes the probed port and the name "Unknown".
        EXPECT_EQ(r.Port, port);
    }
    EXPECT_EQ(unknownIPs, (std::set<std::string>{"127.0.2.3", "127.0.2.4"}));

    // One report per address, every count once, all before the stream closed.
    std::vector<std::pair<int, int>> want;
    // The expected reports are (1,5) through (5,5), which includes .5, where nothing listens.
    for (int i = 1; i <= 5; i++) want.emplace_back(i, 5);
    EXPECT_EQ(progress.sorted(), want);
}

TEST(Scan, ConcurrencyIsLimitedToMaxConc) {
    FakeInstance silent(addressRange("127.0.5.", 1, 6), {"", true});
    ASSERT_EQ(silent.error, "");
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    // A limit of 4 for six silent addresses, with a 10 s time-out, so the probes stay open while
    // the test watches.
    ScanConfig config{{"127.0.5.1-6"}, 10s, 4, silent.Port(), nullptr};
    auto stream = Scanner().Scan(stop, config);
    ASSERT_TRUE(silent.WaitAccepted(4));
    // The pause gives any fifth probe time to connect before the count is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(silent.Accepted(), 4) << "more probes than MaxConc at once";
    cancel.Cancel();
    // The silent fakes never answer, so the stream must end empty after the stop.
    EXPECT_TRUE(drain(*stream).empty());
}

TEST(Scan, StopClosesTheStreamPromptlyAndNothingFollows) {
    // 70 instances answer at once; nobody reads, so 64 results fill the stream and
    // the other probes wait for room.
    FakeInstance fast(addressRange("127.0.4.", 1, 70), {probeAnswer("fast", "快", 1)});
    ASSERT_EQ(fast.error, "");
    // Two more answer only after the stop.
    FakeInstance slow({"127.0.4.71", "127.0.4.72"}, {probeAnswer("slow", "慢", 1), false, 1500ms},
                      fast.Port());
    ASSERT_EQ(slow.error, "");

    Progress progress;
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    // A limit of 100 is above the 72 addresses, so every probe starts at once.
    ScanConfig config{{"127.0.4.1-72"}, 5s, 100, fast.Port(), progress.callback()};
    auto stream = Scanner().Scan(stop, config);
    ASSERT_TRUE(fast.WaitReplied(70));
    ASSERT_TRUE(slow.WaitAccepted(2));
    std::this_thread::sleep_for(100ms);  // let the answers reach the full stream
    // While probes wait for room, the stream stays open.
    EXPECT_FALSE(stream->Closed());

    auto stopped = Clock::now();
    cancel.Cancel();
    std::vector<ScanResult> results;
    while (auto r = stream->Next()) results.push_back(*r);
    // One second is well below the slow fakes' 1500 ms delay, so the close cannot be waiting on
    // them.
    EXPECT_LT(Clock::now() - stopped, 1s) << "the stream did not close promptly";
    EXPECT_TRUE(stream->Closed());

    // Only what was queued before the stop: no waiting probe slipped in afterwards,
    // and the slow answers came too late.
    EXPECT_EQ(results.size(), ResultStreamRoom);
    for (const auto& r : results) EXPECT_EQ(r.DeviceID, "fast");
    ASSERT_TRUE(slow.WaitReplied(2));
    // The slow answers have arrived, yet nothing can be read after the close.
    EXPECT_FALSE(stream->Next());
}

TEST(Scan, NothingToScanClosesAtOnceWithoutProgress) {
    const std::vector<std::vector<std::string>> inputs = {
        {}, {"", "  "}, {"host.example", "printer.local"}, {"10.0.1.10-5"}, {"10.0.0.0/32"}};
    for (const auto& ranges : inputs) {
        Progress progress;
        ScanConfig config{ranges, 0ms, 0, 0, progress.callback()};
        auto stream = Scanner().Scan(StopSignal(), config);
        // Even when expansion fails, the stream simply ends, with no result.
        EXPECT_FALSE(stream->Next());
        EXPECT_TRUE(progress.sorted().empty());
    }
}

TEST(Scan, IPv6AddressesAreCountedButNeverAnswer) {
    Progress progress;
    // ::1 plus the three hosts of fe80::/126 makes four addresses.
    ScanConfig config{{"::1", "fe80::/126"}, 300ms, 50, 23457, progress.callback()};
    auto results = drain(*Scanner().Scan(StopSignal(), config));
    EXPECT_TRUE(results.empty());
    auto reports = progress.sorted();
    ASSERT_EQ(reports.size(), 4u);
    // All four are counted in progress although none of them answers.
    EXPECT_EQ(reports.back(), std::make_pair(4, 4));
}

}  // namespace
}  // namespace vestrel::discovery

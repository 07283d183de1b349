// The transfer engine when the network or the peer misbehaves, sender and receiver in
// one process on loopback with shortened time limits. Each case checks what is left
// on the receiver's disk and what both sides reported, not only that nothing crashed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link.h"
#include "models/wire.h"
#include "resources.h"
#include "support/temp_env.h"
#include "transfer/framing.h"
#include "transfer/sender.h"
#include "transfer/server.h"
#include "transfer_peers.h"

using namespace vestrel;
using namespace vestrel::faults;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

Status writeJson(net::TcpConn& conn, uint8_t type, const json::Json& body) {
    return transfer::WriteMsg(conn, type, &body);
}

}  // namespace

// ---- Link cut during a transfer, then restored ----

struct CutCase {
    const char* name;
    bool folder;
};

class LinkCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(LinkCut, BothSidesFailNothingIsLeftAndTheNextTransferArrives) {
    vestrel::testing::TempDir dir;
    Receiver rx(dir.Path() / "rx", ShortReceiverTiming());
    // 4 MiB/s per connection and direction: a 24 MiB transfer runs for about a
    // second on eight connections, long enough to cut it in the middle.
    Link link(rx.Port(), 4 << 20);
    fs::path source = dir.Path() / "src" / "payload";
    std::map<std::string, std::string> files;
    if (GetParam().folder) {
        files = {{"a.bin", Pattern(10 << 20, 1)},
                 {"sub/b.bin", Pattern(14 << 20, 2)},
                 {"sub/empty", ""}};
    } else {
        files = {{"", Pattern(24 << 20, 3)}};
    }
    WriteTree(source, files);

    SenderSide tx(dir.Path() / "tx", link.Port(), 8, ShortSenderTiming());
    std::thread cutter([&] {
        // Cut once the receiver has counted its first chunk.
        if (rx.records.WaitFor("transfer", 20s)) link.Cut();
    });
    auto started = Clock::now();
    auto sent = tx.Send(source, GetParam().folder);
    cutter.join();
    auto senderTook = Clock::now() - started;

    EXPECT_FALSE(sent.has_value()) << "the send was reported successful across a cut link";
    EXPECT_TRUE(tx.records.Has("failed"));
    EXPECT_FALSE(tx.records.Has("done"));
    EXPECT_LT(senderTook, 15s);
    // The receiver notices the silence within its stall limit.
    auto final = rx.records.WaitFinal(10s);
    ASSERT_TRUE(final.has_value()) << "the receiver still waits after the cut";
    EXPECT_EQ(final->Status, "failed");
    EXPECT_FALSE(final->ErrorMsg.empty());
    EXPECT_FALSE(rx.records.Has("done"));
    EXPECT_TRUE(Tree(rx.save).empty()) << "partial or damaged files were left behind";
    // The receive's entry goes just after its final record.
    auto gone = Clock::now() + 2s;
    while (rx.server->RunningReceives() != 0 && Clock::now() < gone)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rx.server->RunningReceives(), 0u);

    // The link comes back: a new transfer goes through and arrives byte for byte.
    link.Restore();
    rx.records.Clear();
    tx.records.Clear();
    auto again = tx.Send(source, GetParam().folder);
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    ASSERT_TRUE(rx.records.WaitFor("done", 10s));
    EXPECT_EQ(Tree(rx.save), Expected(source, files, GetParam().folder));
}

INSTANTIATE_TEST_SUITE_P(Faults, LinkCut,
                         ::testing::Values(CutCase{"file", false}, CutCase{"folder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Hostile peers ----

class HostilePeer : public ::testing::Test {
  protected:
    vestrel::testing::TempDir dir;
    Receiver rx{dir.Path() / "rx", ShortReceiverTiming()};

    // The server answers a probe within a second (stretched under TSan).
    void expectProbeAnswered() {
        const auto limit = std::chrono::milliseconds(1000 * SlowFactor);
        auto started = Clock::now();
        auto c = net::TcpConn::Dial("127.0.0.1", rx.Port(), limit);
        ASSERT_TRUE(c.has_value());
        c->SetDeadline(Clock::now() + limit);
        ASSERT_TRUE(c->WriteAll(transfer::EncodeFrame(models::MsgProbe, "")).has_value());
        auto m = transfer::ReadMsg(*c);
        ASSERT_TRUE(m.has_value()) << "no probe answer: " << m.error().Text();
        EXPECT_EQ(m->Type, models::MsgProbeResponse);
        EXPECT_LT(Clock::now() - started, limit);
    }
};

TEST_F(HostilePeer, MalformedFirstFramesAreClosedWithoutAnAnswer) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"oversized body", std::string("\x01\x00\x10\x00\x01", 5) + std::string(64, '{')},
        {"largest length, no body", std::string("\x03\xff\xff\xff\xff", 5)},
        {"answer type first", transfer::EncodeFrame(models::MsgTransferResponse, "{}")},
        {"ack first", transfer::EncodeFrame(models::MsgAck, "")},
        {"unknown type", transfer::EncodeFrame(200, "{}")},
        {"request not JSON", transfer::EncodeFrame(models::MsgTransferRequest, "{\"transfer_")},
        {"request of wrong types",
         transfer::EncodeFrame(models::MsgTransferRequest,
                               R"({"transfer_id":1,"file_name":["a"],"file_size":"9"})")},
        {"header for no transfer",
         transfer::EncodeFrame(models::MsgDataHeader,
                               R"({"transfer_id":"none","offset":0,"size":5})") +
             "hello"},
        {"half a header", std::string("\x01\x00\x00", 3)},
    };
    for (const auto& c : cases) {
        auto conn = net::TcpConn::Dial("127.0.0.1", rx.Port(), 1s).value();
        ASSERT_TRUE(conn.WriteAll(c.bytes).has_value());
        std::string answer;
        // Within the first-message limit (3 s) and a margin.
        bool closed = ReadUntilClosed(conn, answer, 5s);
        EXPECT_TRUE(closed) << c.name << ": connection left open";
        EXPECT_EQ(answer, "") << c.name;
    }
    expectProbeAnswered();
    EXPECT_TRUE(Tree(rx.save).empty());
    EXPECT_TRUE(rx.records.All().empty());
}

TEST_F(HostilePeer, DataHeadersOutsideTheFileWriteNothingThere) {
    const std::string id = "7d2c8d4e-55c1-4a0e-9a43-0c6a1d2b3e4f";
    const std::string data = Pattern(3000, 9);
    auto control = net::TcpConn::Dial("127.0.0.1", rx.Port(), 1s).value();
    control.SetDeadline(Clock::now() + 10s);
    ASSERT_TRUE(writeJson(control, models::MsgTransferRequest,
                          FileRequest(id, "target.bin", int64_t(data.size()), -1, 1))
                    .has_value());
    auto accepted = transfer::ReadMsg(control);
    ASSERT_TRUE(accepted.has_value());
    ASSERT_EQ(accepted->Type, models::MsgTransferResponse);

    struct Range {
        int64_t offset, size;
    } outside[] = {
        {-1, 10},
        {-4096, 4096},
        {3000, 1},
        {2999, 2},
        {0, 3001},
        {1 << 20, 100},
        {0, -1},
        {int64_t(1) << 40, 1},
        {0, int64_t(1) << 40},
        {INT64_MAX, 1},
        {INT64_MAX - 1, 2},
        {10, INT64_MAX},
    };
    for (const auto& r : outside) {
        auto conn = net::TcpConn::Dial("127.0.0.1", rx.Port(), 1s).value();
        json::Json h{{"transfer_id", id},
                     {"file_index", 0},
                     {"chunk_index", 0},
                     {"offset", r.offset},
                     {"size", r.size}};
        ASSERT_TRUE(writeJson(conn, models::MsgDataHeader, h).has_value());
        (void)conn.WriteAll(std::string(size_t(std::clamp<int64_t>(r.size, 0, 4096)), 'X'));
        std::string ignored;
        EXPECT_TRUE(ReadUntilClosed(conn, ignored, 3s))
            << "offset " << r.offset << " size " << r.size << " was not refused";
        // The partial file keeps its announced size: nothing landed past its end.
        for (const auto& e : fs::recursive_directory_iterator(rx.save)) {
            EXPECT_LE(fs::file_size(e.path()), data.size()) << e.path();
        }
    }

    // The honest chunk afterwards completes the file with exactly its bytes.
    {
        auto conn = net::TcpConn::Dial("127.0.0.1", rx.Port(), 1s).value();
        json::Json h{{"transfer_id", id},
                     {"file_index", 0},
                     {"chunk_index", 0},
                     {"offset", 0},
                     {"size", int64_t(data.size())}};
        ASSERT_TRUE(writeJson(conn, models::MsgDataHeader, h).has_value());
        ASSERT_TRUE(conn.WriteAll(data).has_value());
        conn.Close();
    }
    ASSERT_TRUE(writeJson(control, models::MsgTransferComplete, json::Json{{"transfer_id", id}})
                    .has_value());
    auto ack = transfer::ReadMsg(control);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->Type, models::MsgAck);
    ASSERT_TRUE(rx.records.WaitFor("done", 5s));
    EXPECT_EQ(Tree(rx.save), (std::map<std::string, std::string>{{"target.bin", data}}));
}

TEST_F(HostilePeer, AThousandSilentConnectionsDoNotStopTheServer) {
    int64_t rssBefore = ResidentKiB();
    int fdsBefore = OpenDescriptors();
    std::vector<net::TcpConn> silent;
    for (int i = 0; i < 1000; ++i) {
        auto c = net::TcpConn::Dial("127.0.0.1", rx.Port(), 2s);
        ASSERT_TRUE(c.has_value()) << "connection " << i << ": " << c.error().Text();
        silent.push_back(*c);
        if (i % 250 == 249) expectProbeAnswered();
    }
    expectProbeAnswered();
    // A real transfer goes through while they hang on.
    SenderSide tx(dir.Path() / "tx", rx.Port(), 8, transfer::Timing{});
    fs::path file = dir.Path() / "src" / "during-flood.bin";
    WriteTree(file, {{"", Pattern(3 << 20, 4)}});
    auto sent = tx.Send(file, false);
    EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().Text());
    int64_t rssDuring = ResidentKiB();
    int fdsDuring = OpenDescriptors();
    RecordProperty("rss_growth_kib", std::to_string(rssDuring - rssBefore));
    RecordProperty("descriptors_during", std::to_string(fdsDuring));
    // Each silent connection costs a thread until its first-message limit ends it;
    // that is bounded: well under 100 KiB of resident memory per connection.
    if (MemoryIsMeasurable) {
        EXPECT_LT(rssDuring - rssBefore, 100 * 1000);
    }

    // The server drops them after its first-message limit; their descriptors go.
    std::string ignored;
    int closed = 0;
    for (auto& c : silent) closed += ReadUntilClosed(c, ignored, 3s * SlowFactor);
    EXPECT_EQ(closed, 1000);
    silent.clear();
    auto settle = Clock::now() + 3s;
    while (OpenDescriptors() > fdsBefore + 8 && Clock::now() < settle)
        std::this_thread::sleep_for(50ms);
    EXPECT_LE(OpenDescriptors(), fdsBefore + 8);
    expectProbeAnswered();
}

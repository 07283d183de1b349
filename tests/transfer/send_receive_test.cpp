// Sender and transfer servers in one process on loopback: what is sent arrives byte
// for byte, to the server on the sender's own transfer_port.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "receive_fixture.h"
#include "transfer/sender.h"

using namespace vestrel;
using namespace std::chrono_literals;
using vestrel::testing::Receiver;
using vestrel::testing::SenderSide;
using transfer::testing::Pattern;
using transfer::testing::Records;
using transfer::testing::Tree;
using transfer::testing::WriteFile;
namespace fs = std::filesystem;

namespace {

// Shortens only the two route connect limits, so a dial to a port where nothing listens gives up
// quickly; every other Timing field keeps its default.
transfer::Timing QuickRoutes() {
    transfer::Timing timing;
    timing.RouteConnect = 200ms;
    timing.ProbeRouteConnect = 500ms;
    return timing;
}

// Two receivers with separate save folders, and one sender whose transfer_port setting is a's
// port, all under one temporary folder.
class SendReceive : public ::testing::Test {
  protected:
    // B announces its own port; the sender uses its transfer_port setting, A's.
    Status send(const fs::path& path, bool folder) {
        // b's port is passed here, yet the tests expect every byte at a and nothing at b, so this
        // argument does not choose the port that is dialled.
        return tx.Send(path, folder, StopSignal(), b.Port());
    }

    // Members are built in declaration order, so dir must stay first: a, b and tx all take their
    // paths from it.
    transfer::testing::TempDir dir;
    Receiver a{dir.Path() / "a"};
    Receiver b{dir.Path() / "b"};
    SenderSide tx{dir.Path() / "tx", a.Port(), 8, QuickRoutes()};
    // The sender side's progress records, read after each send for its last status and byte count.
    Records& sent = tx.records;
};

}  // namespace

TEST_F(SendReceive, FilesArriveByteForByte) {
    // Cases cover no bytes, one byte past a whole chunk, and several chunks with a partial one at
    // the end.
    const int64_t M = models::ChunkSize;
    struct Case {
        std::string name;
        int64_t size;
    };
    for (const auto& c : std::vector<Case>{
             {"empty.bin", 0}, {"one-more.bin", M + 1}, {"few mib.dat", 5 * M + 12345}}) {
        SCOPED_TRACE(c.name);
        std::string data = Pattern(size_t(c.size), uint32_t(c.size));
        fs::path source = dir.Path() / "out" / c.name;
        WriteFile(source, data);
        auto result = send(source, false);
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        // Tree maps each relative path under the save folder to its content, so one lookup checks
        // both the name and the bytes.
        EXPECT_TRUE(Tree(a.save)[c.name] == data) << "content differs";
        EXPECT_EQ(sent.All().back().Status, "done");
        EXPECT_EQ(sent.All().back().Transferred, c.size);
    }
    // value_or turns a missing final record into a default one, so the check fails instead of
    // reading an empty optional.
    EXPECT_EQ(a.records.WaitFinal().value_or(models::TransferProgress{}).Status, "done");
    // Three sends leave exactly three files; a leftover partial file would raise the count.
    EXPECT_EQ(Tree(a.save).size(), 3u);  // no partial file left
    EXPECT_TRUE(Tree(b.save).empty());
    EXPECT_TRUE(b.records.All().empty());
}

TEST_F(SendReceive, FolderArrivesWithItsTree) {
    fs::path root = dir.Path() / "out" / "album";
    std::map<std::string, std::string> want{
        {"cover.jpg", Pattern(2 * 1024 * 1024 + 7, 1)},
        {"a/b/c.txt", Pattern(4000, 2)},
        {"a/empty.txt", ""},
        {"empty-too", ""},
    };
    for (const auto& [rel, data] : want) WriteFile(root / rel, data);
    // A subfolder that holds no file; the check below expects the receiver not to create it.
    fs::create_directories(root / "no files here");
    auto result = send(root, true);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    auto got = Tree(a.save / "album");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, data] : want) EXPECT_TRUE(got[rel] == data) << rel;
    EXPECT_FALSE(fs::exists(a.save / "album" / "no files here"));
    auto last = sent.All().back();
    EXPECT_EQ(last.Status, "done");
    EXPECT_EQ(last.FileName, "album");
    // Transferred counts only file bytes, 2 MiB + 7 for the cover plus 4000; the two empty files
    // add nothing.
    EXPECT_EQ(last.Transferred, 2 * 1024 * 1024 + 7 + 4000);
    EXPECT_EQ(a.records.WaitFinal().value_or(models::TransferProgress{}).Status, "done");
}

TEST_F(SendReceive, RefusedByTheReceiver) {
    auto s = a.store->Get();
    // With auto-accept off, a's server asks OnTransferRequest, and the answer below refuses with
    // no folder.
    s.AutoAccept = false;
    ASSERT_TRUE(a.store->Save(s).has_value());
    a.server->OnTransferRequest = [](const models::AcceptRequest&) {
        return transfer::AcceptAnswer{"", false};
    };
    fs::path source = dir.Path() / "out" / "no.txt";
    WriteFile(source, "not wanted");
    auto result = send(source, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "对方拒绝接收");
    EXPECT_EQ(sent.All().back().Status, "rejected");
    EXPECT_TRUE(Tree(a.save).empty());
}

TEST_F(SendReceive, UnreachableTarget) {
    // Listening on port 0 lets the system pick a free port; closing the listener at once leaves
    // nobody on that port.
    auto l = net::TcpListener::Listen("127.0.0.1", 0).value();
    int closed = l.Port();
    l.Close();
    auto s = tx.store->Get();
    // The sender dials its own transfer_port, so pointing it at the closed port makes the send
    // fail although a is still running.
    s.TransferPort = closed;
    ASSERT_TRUE(tx.store->Save(s).has_value());
    fs::path source = dir.Path() / "out" / "x.txt";
    WriteFile(source, "x");
    auto result = send(source, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "无法连接到目标设备");
    EXPECT_EQ(sent.All().back().Status, "failed");
    EXPECT_EQ(sent.All().back().ErrorMsg, "无法连接到目标设备");
}

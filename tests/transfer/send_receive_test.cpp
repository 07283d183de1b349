// Sender and transfer servers in one process on loopback: what is sent arrives byte
// for byte, to the server on the sender's own transfer_port.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "support/files.h"
#include "transfer/sender.h"
#include "transfer/server.h"

using namespace vestrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string patternBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    return s;
}

// Every regular file below root: relative path -> bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    if (!fs::exists(root)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).string()] = vestrel::testing::ReadFile(e.path());
    }
    return files;
}

class Collected {
  public:
    void Add(models::TransferProgress p) {
        {
            std::lock_guard lock(mu_);
            list_.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    std::vector<models::TransferProgress> All() const {
        std::lock_guard lock(mu_);
        return list_;
    }
    // The receiver may report its last record just after the sender has returned.
    bool WaitFor(std::string_view status, Clock::duration limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& p : list_)
                if (p.Status == status) return true;
            return false;
        });
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<models::TransferProgress> list_;
};

// One receiving instance: its settings, save folder and transfer server.
struct Peer {
    explicit Peer(const fs::path& home, bool autoAccept = true) : save(home / "save") {
        store = settings::Store::NewStoreAt(home / "config").value();
        auto s = store->Get();
        s.TransferPort = 0;
        s.AutoAccept = autoAccept;
        s.DefaultSaveDirectory = save.string();
        EXPECT_TRUE(store->Save(s).has_value());
        server = std::make_unique<transfer::Server>(store, "device-" + home.filename().string());
        server->ListenAddress = "127.0.0.1";
        server->OnProgress = [this](models::TransferProgress p) { records.Add(std::move(p)); };
        EXPECT_TRUE(server->Start().has_value());
    }
    ~Peer() {
        server->Stop();
        server->Wait();
    }
    int Port() const { return server->Port(); }

    fs::path save;
    Collected records;
    std::shared_ptr<settings::Store> store;
    std::unique_ptr<transfer::Server> server;
};

class SendReceive : public ::testing::Test {
  protected:
    void SetUp() override {
        senderStore = settings::Store::NewStoreAt(dir / "sender-config").value();
        auto s = senderStore->Get();
        s.DeviceName = "sender-box";
        s.TransferPort = a.Port();  // B announces its own port; the sender uses its setting
        ASSERT_TRUE(senderStore->Save(s).has_value());
    }

    Status send(const fs::path& path, bool folder) {
        transfer::Timing timing;
        timing.RouteConnect = 200ms;
        timing.ProbeRouteConnect = 500ms;
        transfer::Sender sender(senderStore, timing);
        sender.OnProgress = [this](models::TransferProgress p) { sent.Add(std::move(p)); };
        models::DeviceInfo device;
        device.Name = "peer-b";
        device.IPs = {"127.0.0.1"};
        device.Port = b.Port();
        return folder ? sender.SendFolder(StopSignal(), device, path.string())
                      : sender.SendFile(StopSignal(), device, path.string());
    }

    vestrel::testing::TempDir dir;
    Peer a{dir / "a"};
    Peer b{dir / "b"};
    std::shared_ptr<settings::Store> senderStore;
    Collected sent;
};

}  // namespace

TEST_F(SendReceive, FilesArriveByteForByte) {
    const int64_t M = models::ChunkSize;
    struct Case {
        std::string name;
        int64_t size;
    };
    for (const auto& c : std::vector<Case>{
             {"empty.bin", 0}, {"one-more.bin", M + 1}, {"few mib.dat", 5 * M + 12345}}) {
        SCOPED_TRACE(c.name);
        std::string data = patternBytes(size_t(c.size), uint32_t(c.size));
        fs::path source = dir / "out" / c.name;
        vestrel::testing::WriteFile(source, data);
        auto result = send(source, false);
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        EXPECT_TRUE(tree(a.save)[c.name] == data) << "content differs";
        EXPECT_EQ(sent.All().back().Status, "done");
        EXPECT_EQ(sent.All().back().Transferred, c.size);
    }
    EXPECT_TRUE(a.records.WaitFor("done"));
    EXPECT_EQ(tree(a.save).size(), 3u);  // no partial file left
    EXPECT_TRUE(tree(b.save).empty());
    EXPECT_TRUE(b.records.All().empty());
}

TEST_F(SendReceive, FolderArrivesWithItsTree) {
    fs::path root = dir / "out" / "album";
    std::map<std::string, std::string> want{
        {"cover.jpg", patternBytes(2 * 1024 * 1024 + 7, 1)},
        {"a/b/c.txt", patternBytes(4000, 2)},
        {"a/empty.txt", ""},
        {"empty-too", ""},
    };
    for (const auto& [rel, data] : want) vestrel::testing::WriteFile(root / rel, data);
    fs::create_directories(root / "no files here");
    auto result = send(root, true);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    auto got = tree(a.save / "album");
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [rel, data] : want) EXPECT_TRUE(got[rel] == data) << rel;
    EXPECT_FALSE(fs::exists(a.save / "album" / "no files here"));
    auto last = sent.All().back();
    EXPECT_EQ(last.Status, "done");
    EXPECT_EQ(last.FileName, "album");
    EXPECT_EQ(last.Transferred, 2 * 1024 * 1024 + 7 + 4000);
    EXPECT_TRUE(a.records.WaitFor("done"));
}

TEST_F(SendReceive, RefusedByTheReceiver) {
    auto s = a.store->Get();
    s.AutoAccept = false;
    ASSERT_TRUE(a.store->Save(s).has_value());
    a.server->OnTransferRequest = [](const models::AcceptRequest&) {
        return transfer::AcceptAnswer{"", false};
    };
    fs::path source = dir / "out" / "no.txt";
    vestrel::testing::WriteFile(source, "not wanted");
    auto result = send(source, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "对方拒绝接收");
    EXPECT_EQ(sent.All().back().Status, "rejected");
    EXPECT_TRUE(tree(a.save).empty());
}

TEST_F(SendReceive, UnreachableTarget) {
    auto l = net::TcpListener::Listen("127.0.0.1", 0).value();
    int closed = l.Port();
    l.Close();
    auto s = senderStore->Get();
    s.TransferPort = closed;
    ASSERT_TRUE(senderStore->Save(s).has_value());
    fs::path source = dir / "out" / "x.txt";
    vestrel::testing::WriteFile(source, "x");
    auto result = send(source, false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Text(), "无法连接到目标设备");
    EXPECT_EQ(sent.All().back().Status, "failed");
    EXPECT_EQ(sent.All().back().ErrorMsg, "无法连接到目标设备");
}

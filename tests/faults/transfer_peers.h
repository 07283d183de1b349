#pragma once
// A receiving and a sending instance in one process, on loopback, with time limits
// short enough for tests, plus the file helpers the fault and load tests share.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "models/records.h"
#include "settings/store.h"
#include "transfer/sender.h"
#include "transfer/server.h"

namespace vestrel::faults {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that differ from chunk to chunk, so a misplaced chunk is noticed.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(&s[i], &v, 4);
    }
    return s;
}

// Writes files below root ("" names root itself, for a single file).
inline void WriteTree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) {
        fs::path p = rel.empty() ? root : root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
}

inline std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below root (relative path -> bytes), partial files included.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadAll(e.path());
    return files;
}

// What the receiver's save folder holds after `source` (written by WriteTree) arrived.
inline std::map<std::string, std::string> Expected(const fs::path& source,
                                                   const std::map<std::string, std::string>& files,
                                                   bool folder) {
    std::map<std::string, std::string> out;
    std::string name = source.filename().string();
    for (const auto& [rel, data] : files) out[folder ? name + "/" + rel : name] = data;
    return out;
}

inline json::Json FileRequest(const std::string& id, const std::string& name, int64_t size) {
    return json::Json{{"transfer_id", id},
                      {"sender_name", "tester"},
                      {"file_name", name},
                      {"file_size", size},
                      {"chunk_count", models::ChunkCount(size)},
                      {"parallel_connections", 1},
                      {"sender_ips", nullptr},
                      {"is_folder_transfer", false}};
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

// Progress records as they arrive, from any thread.
class Records {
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
    void Clear() {
        std::lock_guard lock(mu_);
        list_.clear();
    }
    bool Has(std::string_view status) const {
        std::lock_guard lock(mu_);
        for (const auto& p : list_)
            if (p.Status == status) return true;
        return false;
    }
    size_t Count(std::string_view status) const {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& p : list_) n += p.Status == status;
        return n;
    }
    bool WaitFor(std::string_view status, Clock::duration limit, size_t count = 1) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            size_t n = 0;
            for (const auto& p : list_) n += p.Status == status;
            return n >= count;
        });
    }
    // The first record with a final status.
    std::optional<models::TransferProgress> WaitFinal(Clock::duration limit) {
        std::unique_lock lock(mu_);
        std::optional<models::TransferProgress> found;
        cv_.wait_for(lock, limit, [&] {
            for (const auto& p : list_)
                if (p.Status == "done" || p.Status == "failed" || p.Status == "canceled") {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<models::TransferProgress> list_;
};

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

// A transfer server that accepts everything into `home`/save.
struct Receiver {
    explicit Receiver(const fs::path& home, transfer::Timing timing = ShortReceiverTiming())
        : save(home / "save") {
        store = settings::Store::NewStoreAt(home / "config").value();
        auto s = store->Get();
        s.TransferPort = 0;
        s.AutoAccept = true;
        s.DefaultSaveDirectory = save.string();
        EXPECT_TRUE(store->Save(s).has_value());
        fs::create_directories(save);
        server = std::make_unique<transfer::Server>(store, "receiver-device", timing);
        server->ListenAddress = "127.0.0.1";
        server->OnProgress = [this](models::TransferProgress p) { records.Add(std::move(p)); };
        EXPECT_TRUE(server->Start().has_value());
    }
    ~Receiver() {
        server->Stop();
        server->Wait();
    }
    int Port() const { return server->Port(); }

    fs::path save;
    Records records;
    std::shared_ptr<settings::Store> store;
    std::unique_ptr<transfer::Server> server;
};

// Sends to 127.0.0.1 on `port` with ParallelConnections data connections.
struct SenderSide {
    SenderSide(const fs::path& home, int port, int connections = 8,
               transfer::Timing timing = ShortSenderTiming())
        : timing(timing) {
        store = settings::Store::NewStoreAt(home / "config").value();
        auto s = store->Get();
        s.DeviceName = "sender";
        s.TransferPort = port;
        s.ParallelConnections = connections;
        EXPECT_TRUE(store->Save(s).has_value());
    }
    Status Send(const fs::path& path, bool folder, const StopSignal& stop = StopSignal()) {
        transfer::Sender sender(store, timing);
        sender.OnProgress = [this](models::TransferProgress p) { records.Add(std::move(p)); };
        models::DeviceInfo device;
        device.Name = "receiver";
        device.IPs = {"127.0.0.1"};
        return folder ? sender.SendFolder(stop, device, path.string())
                      : sender.SendFile(stop, device, path.string());
    }

    transfer::Timing timing;
    std::shared_ptr<settings::Store> store;
    Records records;
};

}  // namespace vestrel::faults

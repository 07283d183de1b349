#pragma once
// Transfers in one process on loopback: a receiving instance, a sending instance,
// the progress records they report, and the file helpers that check what arrived.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "models/records.h"
#include "settings/store.h"
#include "support/files.h"
#include "transfer/sender.h"
#include "transfer/server.h"

namespace vestrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that differ from chunk to chunk, so a misplaced chunk is noticed.
inline std::string Pattern(size_t n, uint32_t seed = 1) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t v = rng();
        std::memcpy(&s[i], &v, 4);
    }
    for (; i < n; ++i) s[i] = char(rng());
    return s;
}

// Writes files below root ("" names root itself, for a single file).
inline void WriteTree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, data] : files) WriteFile(rel.empty() ? root : root / rel, data);
}

// Every regular file below root (relative path -> bytes), ".part" files included.
inline std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    if (!fs::exists(root, ec)) return files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = ReadFile(e.path());
    return files;
}

inline bool AnyPartFile(const fs::path& root) {
    for (const auto& [name, data] : Tree(root))
        if (name.ends_with(".part")) return true;
    return false;
}

// A file transfer request as a sender writes it.
inline json::Json FileRequest(const std::string& id, const std::string& name, int64_t size,
                              int64_t chunkCount = -1, int parallel = 4) {
    return json::Json{{"transfer_id", id},
                      {"sender_name", "tester"},
                      {"file_name", name},
                      {"file_size", size},
                      {"chunk_count", chunkCount >= 0 ? chunkCount : models::ChunkCount(size)},
                      {"parallel_connections", parallel},
                      {"sender_ips", nullptr},
                      {"is_folder_transfer", false}};
}

// Progress records in the order they arrived, from any thread.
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
    size_t Count(std::string_view status) const {
        std::lock_guard lock(mu_);
        return countLocked(status);
    }
    bool Has(std::string_view status) const { return Count(status) > 0; }
    bool WaitFor(std::string_view status, Clock::duration limit, size_t count = 1) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return countLocked(status) >= count; });
    }
    // The first record with a final status.
    std::optional<models::TransferProgress> WaitFinal(Clock::duration limit = 10s) {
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
    size_t countLocked(std::string_view status) const {
        size_t n = 0;
        for (const auto& p : list_) n += p.Status == status;
        return n;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<models::TransferProgress> list_;
};

// A transfer server on 127.0.0.1 that saves into `home`/save, its settings in
// `home`/config.
struct Receiver {
    explicit Receiver(const fs::path& home, transfer::Timing timing = {}, bool autoAccept = true)
        : save(home / "save") {
        store = settings::Store::NewStoreAt(home / "config").value();
        auto s = store->Get();
        s.TransferPort = 0;
        s.AutoAccept = autoAccept;
        s.DefaultSaveDirectory = save.string();
        EXPECT_TRUE(store->Save(s).has_value());
        fs::create_directories(save);
        server = std::make_unique<transfer::Server>(store, "device-" + home.filename().string(),
                                                    timing);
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
    Records records;  // outlives the server, whose handlers report into it
    std::shared_ptr<settings::Store> store;
    std::unique_ptr<transfer::Server> server;
};

// Sends to 127.0.0.1 with its transfer_port set to `port` and `connections` data
// connections.
struct SenderSide {
    SenderSide(const fs::path& home, int port, int connections = 8, transfer::Timing timing = {})
        : timing(timing) {
        store = settings::Store::NewStoreAt(home / "config").value();
        auto s = store->Get();
        s.DeviceName = "sender";
        s.TransferPort = port;
        s.ParallelConnections = connections;
        EXPECT_TRUE(store->Save(s).has_value());
    }
    // `devicePort` is what the device announced, which the sender does not use.
    Status Send(const fs::path& path, bool folder, const StopSignal& stop = StopSignal(),
                int devicePort = 0) {
        transfer::Sender sender(store, timing);
        sender.OnProgress = [this](models::TransferProgress p) { records.Add(std::move(p)); };
        models::DeviceInfo device;
        device.Name = "receiver";
        device.IPs = {"127.0.0.1"};
        device.Port = devicePort;
        return folder ? sender.SendFolder(stop, device, path.string())
                      : sender.SendFile(stop, device, path.string());
    }

    transfer::Timing timing;
    std::shared_ptr<settings::Store> store;
    Records records;
};

}  // namespace vestrel::testing

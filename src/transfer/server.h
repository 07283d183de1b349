#pragma once
// The transfer server: the receiving side of the transfer port. It accepts
// connections, reads the first frame of each and hands it on: probes are answered
// here, transfer requests and data connections go to the receive handlers.
//
// Use: construct with the settings store, this device's identifier and the time
// limits; set OnTransferRequest and OnProgress; Start(). Stop() ends the accept
// loop and cancels the receives that wait for chunks; the destructor stops the
// server and waits until every connection handler has returned.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "base/stop_signal.h"
#include "models/records.h"
#include "models/wire.h"
#include "net/socket.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "transfer/receive_progress.h"
#include "transfer/receive_session.h"
#include "transfer/timing.h"

namespace vestrel::transfer {

// The application's answer to an incoming request. An empty save directory means
// the default save folder of the settings.
struct AcceptAnswer {
    std::string SaveDirectory;
    bool Accepted = false;
};

// Receive buffer of each data connection, allocated once per connection. On
// loopback, 512 KiB beat 64 KiB by about a third at one and at eight connections,
// while 1 MiB halved the speed of a single connection (bench/receive_buffer.cpp).
inline constexpr size_t ReceiveBufferSize = 512 << 10;

// A concurrent map from transfer id to the entry of a running receive.
template <class Entry>
class SessionMap {
  public:
    void Put(const std::string& id, std::shared_ptr<Entry> entry) {
        std::lock_guard lock(mu_);
        map_[id] = std::move(entry);
    }
    std::shared_ptr<Entry> Get(const std::string& id) const {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : it->second;
    }
    // Removes the entry only while it is still this one: a later request with the
    // same id may have replaced it.
    void Remove(const std::string& id, const std::shared_ptr<Entry>& entry) {
        std::lock_guard lock(mu_);
        auto it = map_.find(id);
        if (it != map_.end() && it->second == entry) map_.erase(it);
    }
    size_t Size() const {
        std::lock_guard lock(mu_);
        return map_.size();
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Entry>> map_;
};

struct ReceiveSessionWithMeta {
    std::shared_ptr<ReceiveSession> Session;
    std::string SenderName;
    std::string FileName;
    int64_t TotalSize = 0;
    std::shared_ptr<ReceiveReporter> Reporter;
};

struct FolderSessionWithMeta {
    std::shared_ptr<FolderReceiveSession> Session;
    std::string SenderName;
    std::string FolderName;
    int64_t TotalSize = 0;
    std::shared_ptr<ReceiveReporter> Reporter;
};

class Server {
  public:
    Server(std::shared_ptr<settings::Store> store, std::string deviceID, Timing timing = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Asked for each request when auto_accept is off; without it every such request
    // is refused. Called on the connection's thread, which it blocks.
    std::function<AcceptAnswer(const models::AcceptRequest&)> OnTransferRequest;
    // Every progress record of incoming transfers, from several threads at once.
    std::function<void(models::TransferProgress)> OnProgress;
    // The address to listen on; empty listens on every local address.
    std::string ListenAddress;

    // Listens on the settings' transfer_port and starts the accept loop. A failure
    // to listen is returned unchanged.
    Status Start();
    // Ends the accept loop; receives waiting for chunks end as "canceled". Does not
    // wait for the connection handlers.
    void Stop();
    // Waits until every connection handler has returned (after Stop).
    void Wait();

    // The port listened on (useful when the settings ask for port 0).
    int Port() const;
    size_t RunningReceives() const { return singleSessions.Size() + folderSessions.Size(); }

  private:
    void acceptLoop(StopSignal stop, net::TcpListener listener);
    void handleConn(StopSignal stop, net::TcpConn conn);
    void handleProbe(net::TcpConn& conn);
    void handleTransferRequest(const StopSignal& stop, net::TcpConn& conn, std::string_view body);
    void handleFolderRequest(const StopSignal& stop, net::TcpConn& conn,
                             const models::TransferRequest& request,
                             const settings::Settings& settings);
    void handleDataConn(const StopSignal& stop, net::TcpConn& conn, std::string_view body);
    // Decides a request: auto_accept, else OnTransferRequest, else refused.
    AcceptAnswer decide(const settings::Settings& settings, const models::AcceptRequest& ask);
    void reportProgress(models::TransferProgress progress);
    // What ends a receive, for the file and the folder alike.
    struct receiveFinish {
        std::function<bool()> verify;
        std::function<Result<std::string>()> finalize;
        std::function<void()> abort;
        int64_t doneBytes = 0;
    };
    // From the acceptance on: answers type 2, waits for the chunks while watching
    // the sender, then takes the completion message, finishes and confirms.
    void runAccepted(const StopSignal& stop, net::TcpConn& conn, const ChunkCounter& counter,
                     ReceiveReporter& reporter, const receiveFinish& finish);
    void answer(net::TcpConn& conn, uint8_t type);
    std::shared_ptr<ReceiveReporter> newReporter(const std::string& transferID,
                                                 const std::string& name, int64_t total,
                                                 const std::string& peer);

    const std::shared_ptr<settings::Store> store;
    const std::string deviceID;
    const Timing timing;

    SessionMap<ReceiveSessionWithMeta> singleSessions;
    SessionMap<FolderSessionWithMeta> folderSessions;

    mutable std::mutex mu_;  // guards cancel, ln, acceptThread_
    CancelHandle cancel;
    net::TcpListener ln;
    std::thread acceptThread_;

    // Connection handlers run on detached threads; this counts them for Wait().
    std::mutex handlersMu_;
    std::condition_variable handlersIdle_;
    int handlers_ = 0;
};

// Reads one chunk's `size` raw bytes through `buffer`, handing each piece to `write`
// at its offset, then calls `done` with the chunk's byte count. The deadline covers
// the whole chunk. A chunk whose bytes do not all arrive is not counted.
Status receiveChunk(net::TcpConn& conn, int64_t offset, int64_t size,
                    const std::function<Status(int64_t, std::span<const char>)>& write,
                    const std::function<void(int64_t)>& done, std::span<char> buffer,
                    Clock::duration chunkLimit);

}  // namespace vestrel::transfer

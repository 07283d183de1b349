#pragma once
// A small receiver for the sender's tests: it answers a request the way a test asks
// (accept, refuse, garbage, silence), keeps the chunks it gets in memory, counts
// its data connections, and can break a connection or die in the middle.
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/wire.h"
#include "net/socket.h"
#include "transfer/framing.h"

namespace vestrel::testing {

using namespace std::chrono_literals;

struct FakeReceiverOptions {
    enum class Answer { Accept, Reject, NotJson, AcceptedFalse, WrongType, Silent };
    enum class Completion { Ack, Reject, Close };
    Answer answer = Answer::Accept;
    Completion completion = Completion::Ack;
    // The first data connection is closed after this many of its chunks (-1: never).
    int breakFirstDataConnAfter = -1;
    // Every connection and the listener close after this many chunks in all (-1: never).
    int dieAfterChunks = -1;
    // A pause after each chunk, to keep a send running.
    std::chrono::milliseconds perChunkDelay{0};
    // A small receive buffer keeps the sender from running far ahead.
    int receiveBuffer = 0;
    // Chunk bytes of a data connection are not read until this many data connections
    // have sent a header (or a second has passed). A worker then gets at most about
    // five chunks ahead (its socket buffers hold some 4 MiB), so with more than five
    // chunks per worker every worker gets one.
    int holdUntilDataConns = 0;
    // Keep the chunks' bytes (off for large sends that only count).
    bool keepData = true;
};

class FakeReceiver {
  public:
    using Options = FakeReceiverOptions;

    explicit FakeReceiver(Options options = {}) : options_(options) {
        listener_ = net::TcpListener::Listen("127.0.0.1", 0).value();
        acceptThread_ = std::thread([this] { acceptLoop(); });
    }
    ~FakeReceiver() {
        Die();
        acceptThread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    FakeReceiver(const FakeReceiver&) = delete;
    FakeReceiver& operator=(const FakeReceiver&) = delete;

    int Port() const { return listener_.Port(); }

    // Closes the listener and every connection: the sender sees a dead peer.
    void Die() {
        std::map<int, net::TcpConn> conns;
        {
            std::lock_guard lock(mu_);
            dead_ = true;
            conns.swap(conns_);
        }
        listener_.Close();
        for (auto& [id, c] : conns) abort(c);
        cv_.notify_all();
    }

    // Connections that carried at least one data header.
    int DataConnections() const { return dataConns_.load(); }
    // Every connection accepted, reachability tests included.
    int Connections() const { return accepted_.load(); }
    int64_t Chunks() const { return chunks_.load(); }
    bool CompleteReceived() const { return complete_.load(); }
    std::optional<models::TransferRequest> Request() const {
        std::lock_guard lock(mu_);
        return request_;
    }
    std::map<int64_t, std::string> Files() const {
        std::lock_guard lock(mu_);
        return files_;
    }
    std::vector<models::DataHeader> Headers() const {
        std::lock_guard lock(mu_);
        return headers_;
    }
    // Waits until at least `chunks` chunks and `connections` connections have come in
    // and every connection has been handled and closed.
    bool WaitSettled(int64_t chunks, int connections = 0, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            return chunks_.load() >= chunks && accepted_.load() >= connections && conns_.empty();
        });
    }
    // Waits until the control connection has ended (answered, refused or failed).
    bool WaitControlDone(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return controlDone_; });
    }

  private:
    void acceptLoop() {
        for (;;) {
            auto conn = listener_.Accept();
            if (!conn) return;
            std::lock_guard lock(mu_);
            if (dead_) {
                conn->Close();
                return;
            }
            ++accepted_;
            int id = nextID_++;
            conns_.emplace(id, *conn);
            threads_.emplace_back([this, id, c = *conn]() mutable { handle(id, std::move(c)); });
        }
    }

    // Closes with a reset once the last handle goes, as a crashed process would.
    static void abort(net::TcpConn& conn) {
        linger l{1, 0};
        ::setsockopt(conn.Fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        conn.Close();
    }

    void handle(int id, net::TcpConn conn) {
        conn.SetDeadline(Clock::now() + 10s);
        // A reachability test connects and closes: the first read fails.
        if (auto first = transfer::ReadMsg(conn)) {
            conn.SetDeadline(std::nullopt);
            if (first->Type == models::MsgTransferRequest) control(conn, first->Body);
            if (first->Type == models::MsgDataHeader && !data(conn, first->Body)) abort(conn);
        }
        conn.Close();
        {
            std::lock_guard lock(mu_);
            conns_.erase(id);
        }
        cv_.notify_all();
    }

    void control(net::TcpConn& conn, const std::string& body) {
        struct done {
            FakeReceiver* r;
            ~done() {
                {
                    std::lock_guard lock(r->mu_);
                    r->controlDone_ = true;
                }
                r->cv_.notify_all();
            }
        } markDone{this};
        auto request = models::TransferRequest::Decode(body);
        if (!request) return;
        {
            std::lock_guard lock(mu_);
            request_ = *request;
        }
        using A = Options::Answer;
        switch (options_.answer) {
            case A::Reject:
                (void)transfer::WriteMsg(conn, models::MsgReject);
                return;
            case A::NotJson:
                (void)conn.WriteAll(transfer::EncodeFrame(models::MsgTransferResponse, "{oops"));
                return;
            case A::AcceptedFalse:
                (void)transfer::WriteMsg(conn, models::MsgTransferResponse,
                                         models::TransferResponse{false, {}});
                return;
            case A::WrongType:
                (void)transfer::WriteMsg(conn, models::MsgProbeResponse, models::ProbeResponse{});
                return;
            case A::Silent: {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return dead_; });
                return;
            }
            case A::Accept:
                break;
        }
        if (!transfer::WriteMsg(conn, models::MsgTransferResponse,
                                models::TransferResponse{true, {}}))
            return;
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return dead_ || chunks_.load() >= request->ChunkCount; });
            if (dead_) return;
        }
        conn.SetDeadline(Clock::now() + 10s);
        auto next = transfer::ReadMsg(conn);
        if (!next || next->Type != models::MsgTransferComplete) return;
        complete_ = true;
        using C = Options::Completion;
        if (options_.completion == C::Ack) (void)transfer::WriteMsg(conn, models::MsgAck);
        if (options_.completion == C::Reject) (void)transfer::WriteMsg(conn, models::MsgReject);
    }

    // False when the connection is to be broken off.
    bool data(net::TcpConn& conn, std::string body) {
        int index = dataConns_.fetch_add(1);
        cv_.notify_all();
        if (options_.holdUntilDataConns > 0) {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, 1s,
                         [&] { return dead_ || dataConns_.load() >= options_.holdUntilDataConns; });
        }
        if (options_.receiveBuffer > 0) {
            ::setsockopt(conn.Fd(), SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                         sizeof options_.receiveBuffer);
        }
        int mine = 0;
        for (;;) {
            auto header = models::DataHeader::Decode(body);
            if (!header) return true;
            std::string bytes(size_t(header->Size), '\0');
            conn.SetDeadline(Clock::now() + 10s);
            if (header->Size > 0 && !conn.ReadFull(bytes.data(), bytes.size())) return true;
            int64_t total = 0;
            {
                std::lock_guard lock(mu_);
                headers_.push_back(*header);
                if (options_.keepData) {
                    std::string& file = files_[header->FileIndex];
                    size_t end = size_t(header->Offset + header->Size);
                    if (file.size() < end) file.resize(end);
                    file.replace(size_t(header->Offset), bytes.size(), bytes);
                }
                total = ++chunks_;
            }
            cv_.notify_all();
            ++mine;
            if (index == 0 && mine == options_.breakFirstDataConnAfter) return false;
            if (total == options_.dieAfterChunks) {
                Die();
                return false;
            }
            if (options_.perChunkDelay > 0ms) std::this_thread::sleep_for(options_.perChunkDelay);
            auto next = transfer::ReadMsg(conn);
            if (!next || next->Type != models::MsgDataHeader) return true;
            body = std::move(next->Body);
        }
    }

    const Options options_;
    net::TcpListener listener_;
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool dead_ = false;
    bool controlDone_ = false;
    std::map<int, net::TcpConn> conns_;
    int nextID_ = 0;
    std::vector<std::thread> threads_;
    std::optional<models::TransferRequest> request_;
    std::map<int64_t, std::string> files_;
    std::vector<models::DataHeader> headers_;
    std::atomic<int> dataConns_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int64_t> chunks_{0};
    std::atomic<bool> complete_{false};
};

}  // namespace vestrel::testing

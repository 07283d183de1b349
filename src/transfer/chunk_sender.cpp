/*
 * Sends one file over several TCP connections in parallel, as chunks each preceded by a data
 * header. sendChunksParallel splits the file into chunk tasks held in a chunkQueue and makes count
 * workers when multiNicTransfer is set, else one; runWorkers starts a thread per worker. Each
 * worker picks a target that answers, dials it, then takes tasks from the shared queue until it is
 * empty, stop fires or some worker has recorded a failure. The first failure recorded in
 * sharedError cancels a stop signal private to this send, which ends the other workers; sent bytes
 * go to a shared counter and progress reports are throttled.
 */
#include "transfer/chunk_sender.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "models/wire.h"
#include "transfer/framing.h"
#include "transfer/os_error.h"

namespace vestrel::transfer {

namespace {

// dialWithLocalIP sets no limit of its own; the kernel ends a connect that gets no
// answer after its SYN retries (about two minutes on Linux) well before this.
constexpr auto beyondSystemConnectTimeout = std::chrono::hours(24);

// Closes the descriptor on scope exit, so every return of sendFileChunk, including the failing
// ones, releases it.
struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
};

}  // namespace

// Example: for a file of two and a half chunks the tasks start at 0, ChunkSize and 2·ChunkSize,
// and the last carries half a chunk; the clamp at zero keeps a size from going negative if an
// offset lies at or past fileSize.
std::vector<chunkTask> fileChunkTasks(int64_t fileIndex, const std::string& filePath,
                                      int64_t fileSize) {
    int64_t count = models::ChunkCount(fileSize);
    std::vector<chunkTask> tasks;
    tasks.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = i * models::ChunkSize;
        tasks.push_back({fileIndex, i, filePath, offset,
                         std::max<int64_t>(0, std::min(models::ChunkSize, fileSize - offset))});
    }
    return tasks;
}

std::optional<chunkTask> chunkQueue::Take() {
    // The atomic increment hands each index to exactly one caller across threads; next_ keeps
    // growing past the end, so Remaining clamps to zero.
    size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= tasks_.size()) return std::nullopt;
    return tasks_[i];
}

size_t chunkQueue::Remaining() const {
    size_t taken = next_.load(std::memory_order_relaxed);
    return taken >= tasks_.size() ? 0 : tasks_.size() - taken;
}

void sharedError::Record(const Error& e) {
    {
        std::lock_guard lock(mu_);
        // Only the first error is kept; later ones are dropped.
        if (err_) return;
        err_ = e;
    }
    // Cancelled outside the lock; this fires the send's own stop signal so the other workers end.
    if (onRecord_) onRecord_.Cancel();
}

std::optional<Error> sharedError::Get() const {
    std::lock_guard lock(mu_);
    return err_;
}

bool progressThrottle::Call(const std::function<void()>& fn) {
    std::lock_guard lock(mu_);
    auto now = now_();
    // The first call always runs; after it, calls within interval_ of the last run are dropped,
    // e.g. with 200 ms calls at 0, 150 and 250 ms run at 0 and 250. fn runs under the lock, so
    // concurrent callers never overlap.
    if (last_ && now - *last_ < interval_) return false;
    last_ = now;
    fn();
    return true;
}

void speedMeter::Start(int64_t bytes) {
    samples_.clear();
    samples_.push_back({now_(), bytes});
}

int64_t speedMeter::Rate(int64_t bytes) {
    auto now = now_();
    samples_.push_back({now, bytes});
    // Keep the newest sample that is at least Window old as the base of the rate.
    while (samples_.size() > 2 && now - samples_[1].at >= Window) samples_.erase(samples_.begin());
    const sample& base = samples_.front();
    auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base.at).count();
    // No elapsed time or no growth in bytes gives zero instead of a division by zero or a negative
    // rate.
    if (span <= 0 || bytes <= base.bytes) return 0;
    return int64_t(double(bytes - base.bytes) * 1e9 / double(span));
}

std::vector<worker> createWorkers(int64_t count, bool multiNicTransfer) {
    if (!multiNicTransfer) return std::vector<worker>(1);
    // A zero or negative count yields no workers, which sendChunksParallel reports as a failure.
    return std::vector<worker>(size_t(std::max<int64_t>(count, 0)));
}

// Each target is tried with a short probe connection that is closed at once; if none answers, the
// first is returned so the real dial reports the failure.
std::string pickTargetIP(const std::vector<std::string>& targets, int port, Clock::duration limit) {
    if (targets.empty()) return "";
    for (const auto& target : targets) {
        if (auto conn = net::TcpConn::Dial(target, port, limit)) {
            conn->Close();
            return target;
        }
    }
    return targets.front();
}

Result<net::TcpConn> dialWithLocalIP(const StopSignal& stop, const std::string& target, int port) {
    return net::TcpConn::Dial(target, port, beyondSystemConnectTimeout, stop);
}

Result<int64_t> sendFileChunk(net::TcpConn& conn, const std::string& filePath, int64_t offset,
                              int64_t size, Clock::duration chunkLimit) {
    // The file is opened anew for every chunk, so workers never share a file offset.
    int fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(osError("open", filePath, errno));
    fdCloser closer{fd};
    conn.SetWriteDeadline(Clock::now() + chunkLimit);
    if (size <= 0) return 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(osError("stat", filePath, errno));
    // A file that shrank since the tasks were made fails instead of sending fewer bytes than the
    // header announced.
    if (st.st_size < offset + size) return Fail(fmt::format("文件在发送过程中变短: {}", filePath));
    if (auto sent = conn.SendFile(fd, offset, size); !sent) return std::unexpected(sent.error());
    return size;
}

void runWorker(const StopSignal& stop, worker& w, const std::vector<std::string>& targets, int port,
               workerShared& shared) {
    // Failures before the loop raise failCount and lastErr but record nothing in shared.err, so
    // they do not cancel the other workers.
    std::string target = pickTargetIP(targets, port, shared.timing.RouteConnect);
    if (target.empty()) {
        ++w.failCount;
        return;
    }
    w.targetIP = target;
    auto conn = dialWithLocalIP(stop, target, port);
    if (!conn) {
        ++w.failCount;
        w.lastErr = conn.error();
        return;
    }
    conn->SetStop(stop);
    auto fail = [&](const Error& e) {
        ++w.failCount;
        w.lastErr = e;
        // Errors after stop has fired, or cancellations, are not recorded, so a cancel never
        // becomes the send's failure.
        if (!stop.Stopped() && !e.Is(ErrorKind::Canceled)) shared.err.Record(e);
    };
    while (!stop.Stopped()) {
        auto task = shared.queue.Take();
        if (!task) break;
        // Stops once another worker has failed; the task just taken is left unsent.
        if (shared.err.Get()) break;
        models::DataHeader header{shared.transferID, task->fileIndex, task->chunkIndex,
                                  task->offset, task->size};
        if (auto r = WriteMsg(*conn, models::MsgDataHeader, header); !r) {
            fail(r.error());
            break;
        }
        auto sent = sendFileChunk(*conn, task->filePath, task->offset, task->size,
                                  shared.timing.ChunkBytes);
        if (!sent) {
            fail(sent.error());
            break;
        }
        // Counted only after the whole chunk was sent.
        shared.counter.fetch_add(*sent);
        if (shared.progress) shared.progress();
    }
    conn->Close();
}

Status runWorkers(const StopSignal& stop, std::vector<worker>& workers,
                  const std::vector<std::string>& targets, int port, chunkQueue& queue,
                  const std::string& transferID, std::atomic<int64_t>& counter,
                  const std::function<void(int64_t)>& onProgress, const Timing& timing) {
    // The workers watch a signal of this send alone, which the first recorded
    // failure fires, so no worker goes on writing into a transfer that has failed.
    auto [sendStop, cancelSend] = StopSignal::WithCancel(stop);
    sharedError err(cancelSend);
    progressThrottle throttle(timing.ProgressInterval);
    workerShared shared{queue,
                        transferID,
                        counter,
                        [&] {
                            throttle.Call([&] {
                                if (onProgress) onProgress(counter.load());
                            });
                        },
                        err,
                        timing};
    std::vector<std::thread> threads;
    threads.reserve(workers.size());
    for (auto& w : workers) {
        // Each thread gets its own copy of the signal; the worker is bound by reference, so its
        // failCount and lastErr remain readable after the join.
        threads.emplace_back(
            [&, signal = sendStop] { runWorker(signal, w, targets, port, shared); });
    }
    for (auto& t : threads) t.join();
    cancelSend.Cancel();

    if (auto e = err.Get()) return Fail(*e);
    // Workers that could not connect record no failure, so chunks left behind without a stop mean
    // no worker got through; the last worker's error is reported first.
    if (queue.Remaining() > 0 && !stop.Stopped()) {
        // Chunks are left although no failure was recorded: no worker could connect.
        for (auto it = workers.rbegin(); it != workers.rend(); ++it) {
            if (it->lastErr) return Fail(*it->lastErr);
        }
        return Fail("无法连接到目标设备");
    }
    return Ok();
}

Status sendChunksParallel(const StopSignal& stop, const std::string& filePath, int64_t fileSize,
                          int port, const std::vector<std::string>& targets, int64_t workerCount,
                          bool multiNicTransfer, const std::string& transferID,
                          std::atomic<int64_t>& counter,
                          const std::function<void(int64_t)>& onProgress, const Timing& timing) {
    chunkQueue queue(fileChunkTasks(0, filePath, fileSize));
    auto workers = createWorkers(workerCount, multiNicTransfer);
    if (workers.empty()) return Fail("无可用网卡");
    auto result =
        runWorkers(stop, workers, targets, port, queue, transferID, counter, onProgress, timing);
    // Once stop has fired any failure is turned into Ok, so a cancelled send is not reported as
    // failed here.
    if (!result && !stop.Stopped()) return result;
    return Ok();
}

}  // namespace vestrel::transfer

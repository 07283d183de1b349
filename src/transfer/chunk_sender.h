#pragma once
// The sending half of the data connections: a queue of chunk tasks filled before the
// workers start, workers that each open one data connection and drain the queue, the
// streaming of one chunk from its file into a connection, and the throttled progress
// calls. Sending a file and sending a folder both run their chunks through here.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "net/socket.h"
#include "transfer/timing.h"

namespace vestrel::transfer {

// One chunk to send.
struct chunkTask {
    int64_t fileIndex = 0;
    int64_t chunkIndex = 0;
    std::string filePath;
    int64_t offset = 0;
    int64_t size = 0;
};

// The tasks of one file in chunk order (one task of 0 bytes for an empty file).
std::vector<chunkTask> fileChunkTasks(int64_t fileIndex, const std::string& filePath,
                                      int64_t fileSize);

// First in, first out, and complete from the start: every task is in place before
// any worker takes one, so taking never waits and each task goes to exactly one taker.
class chunkQueue {
  public:
    explicit chunkQueue(std::vector<chunkTask> tasks) : tasks_(std::move(tasks)) {}
    chunkQueue(const chunkQueue&) = delete;
    chunkQueue& operator=(const chunkQueue&) = delete;

    // The next task, or nothing when every task has been taken.
    std::optional<chunkTask> Take();
    // Tasks nobody has taken yet.
    size_t Remaining() const;

  private:
    const std::vector<chunkTask> tasks_;
    std::atomic<size_t> next_{0};
};

// One data connection of a send.
struct worker {
    std::string targetIP;
    int failCount = 0;
    std::optional<Error> lastErr;
};

// The failure that ends a whole send. The first one recorded stays (later ones are
// usually its consequences), and recording it fires `onRecord`, which the data
// connections of the send watch, so workers blocked in a write stop at once.
class sharedError {
  public:
    explicit sharedError(CancelHandle onRecord = {}) : onRecord_(std::move(onRecord)) {}
    void Record(const Error& e);
    std::optional<Error> Get() const;

  private:
    mutable std::mutex mu_;
    std::optional<Error> err_;
    CancelHandle onRecord_;
};

// Lets a call through when none was let through within the interval; the first call
// always passes. The forwarded function runs under the throttle's mutex, so two
// workers never run it at once.
class progressThrottle {
  public:
    explicit progressThrottle(std::chrono::milliseconds interval, NowFn now = SteadyNow())
        : interval_(interval), now_(std::move(now)) {}
    // True when fn ran.
    bool Call(const std::function<void()>& fn);

  private:
    std::mutex mu_;
    std::chrono::milliseconds interval_;
    NowFn now_;
    std::optional<Clock::time_point> last_;
};

// The rate of a transfer over its last few seconds, so a stall shows quickly while a
// single slow chunk does not make the figure jump. Not thread-safe: the progress
// callback that uses it runs under the throttle's mutex.
class speedMeter {
  public:
    // How far back the rate looks.
    static constexpr Clock::duration Window = std::chrono::seconds(3);

    explicit speedMeter(NowFn now = SteadyNow()) : now_(std::move(now)) {}
    // Starts measuring from `bytes` at this moment.
    void Start(int64_t bytes = 0);
    // Bytes per second; 0 until some time has passed.
    int64_t Rate(int64_t bytes);

  private:
    struct sample {
        Clock::time_point at;
        int64_t bytes;
    };
    NowFn now_;
    std::vector<sample> samples_;  // oldest first, none older than Window before the newest
};

// Exactly one worker when multiNicTransfer is off, otherwise `count` (none for count < 1).
std::vector<worker> createWorkers(int64_t count, bool multiNicTransfer);

// The first target that accepts a TCP connection within `limit` (closed again at
// once); the first target when none does; empty for an empty list.
std::string pickTargetIP(const std::vector<std::string>& targets, int port, Clock::duration limit);

// A TCP connection to target:port, abandoned when `stop` fires. No limit of our own:
// the system's connect timeout applies. The system chooses the local address.
Result<net::TcpConn> dialWithLocalIP(const StopSignal& stop, const std::string& target, int port);

// Streams `size` bytes of the file from `offset` into the connection with
// sendfile(2), so the bytes never pass through this process. Sets a write deadline
// `chunkLimit` ahead, which also covers the next header. A file that no longer holds
// the whole chunk is an error: the header has promised `size` bytes, and sending
// fewer would make the receiver read the next header as file data.
Result<int64_t> sendFileChunk(net::TcpConn& conn, const std::string& filePath, int64_t offset,
                              int64_t size, Clock::duration chunkLimit = Timing{}.ChunkBytes);

// What all workers of one send share.
struct workerShared {
    chunkQueue& queue;
    std::string transferID;
    std::atomic<int64_t>& counter;
    std::function<void()> progress;  // after each chunk; already throttled
    sharedError& err;
    Timing timing;
};

// One worker's whole life: choose a target, connect, send chunks until the queue is
// empty, the send has failed or `stop` fires. A failure after a chunk was taken loses
// that chunk, so it is recorded in the shared error and ends the send; failing to
// connect only ends this worker (kept in its lastErr), since the others can carry the
// chunks. Being stopped is not a failure of the worker and is not recorded.
void runWorker(const StopSignal& stop, worker& w, const std::vector<std::string>& targets, int port,
               workerShared& shared);

// Runs one thread per worker over the queue and waits for all of them. The result is
// the shared error if one was recorded; else, when chunks are left because no worker
// could connect, the last connect failure; else success. Stops are the caller's to judge.
Status runWorkers(const StopSignal& stop, std::vector<worker>& workers,
                  const std::vector<std::string>& targets, int port, chunkQueue& queue,
                  const std::string& transferID, std::atomic<int64_t>& counter,
                  const std::function<void(int64_t)>& onProgress, const Timing& timing);

// All chunks of one file over createWorkers(workerCount, multiNicTransfer) data
// connections to the first target that answers. The progress callback gets the byte
// counter, at most once per timing.ProgressInterval. Success when the stop signal
// has fired, whatever happened.
Status sendChunksParallel(const StopSignal& stop, const std::string& filePath, int64_t fileSize,
                          int port, const std::vector<std::string>& targets, int64_t workerCount,
                          bool multiNicTransfer, const std::string& transferID,
                          std::atomic<int64_t>& counter,
                          const std::function<void(int64_t)>& onProgress, const Timing& timing);

}  // namespace vestrel::transfer

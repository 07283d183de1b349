#pragma once
// Progress records of one incoming transfer: the speed over the last second, and
// the rule that the final record ("done", "failed", "canceled") is the last one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stop_signal.h"
#include "models/records.h"

namespace vestrel::transfer {

using namespace std::chrono_literals;

// Bytes per second over roughly the last second: from the newest sample that is at
// least one window old (or the start) to now.
class SpeedMeter {
  public:
    explicit SpeedMeter(Clock::duration window = 1s) : window_(window) {}
    void Start(Clock::time_point t, int64_t bytes = 0);
    // Notes the byte count at `now` and returns the speed.
    int64_t Add(Clock::time_point now, int64_t bytes);

  private:
    Clock::duration window_;
    std::deque<std::pair<Clock::time_point, int64_t>> samples_;
    int64_t last_ = 0;
};

// Emits the records of one receive. "transfer" records come from the data
// connections' threads; once the final record has begun, they are dropped, and the
// final record waits until those already on their way have been delivered. No lock
// is held while a record is delivered.
class ReceiveReporter {
  public:
    using Emit = std::function<void(models::TransferProgress)>;

    ReceiveReporter(Emit emit, std::string transferID, std::string fileName, int64_t totalSize,
                    std::string peerName);

    // "accepted" with 0 bytes; "transfer" records go out only after it.
    void Accepted();
    // "transfer" with the bytes so far (read from `transferred` when the record is made).
    void Transfer(const std::function<int64_t()>& transferred);
    // The final record; only the first call emits.
    void Final(std::string_view status, int64_t transferred, std::string errorMsg = {},
               std::string filePath = {});

  private:
    models::TransferProgress record(std::string_view status, int64_t transferred) const;

    const Emit emit_;
    const std::string transferID_, fileName_, peerName_;
    const int64_t totalSize_;

    std::mutex mu_;  // guards the fields below; never held while emitting
    std::condition_variable idle_;
    enum class Stage { BeforeAccepted, Open, Final } stage_ = Stage::BeforeAccepted;
    int inFlight_ = 0;  // "transfer" records being delivered right now
    SpeedMeter speed_;
};

}  // namespace vestrel::transfer

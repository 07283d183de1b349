#pragma once
// Incoming requests waiting for the user's decision, one slot per transfer id.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/stop_signal.h"

namespace vestrel::app {

struct AcceptDecision {
    std::string SaveDir;  // empty: the default save folder
    bool Accepted = false;
};

class PendingAccepts {
  public:
    struct Slot {
        Event Decided;
        std::mutex Mu;
        std::optional<AcceptDecision> Decision;
    };

    // Makes the slot of a request, replacing any slot held under the same id.
    std::shared_ptr<Slot> Open(const std::string& transferId);
    // Waits for a decision until the deadline or the stop signal; nullopt when none came.
    std::optional<AcceptDecision> Wait(const std::shared_ptr<Slot>& slot, const StopSignal& stop,
                                       Clock::time_point deadline);
    // Removes the slot unless a later request under the same id has replaced it.
    void Close(const std::string& transferId, const std::shared_ptr<Slot>& slot);
    // Hands a decision to a waiting request; never blocks. A second decision before
    // the first was read replaces it. False when no request waits under that id.
    bool Deliver(const std::string& transferId, AcceptDecision decision);

  private:
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace vestrel::app

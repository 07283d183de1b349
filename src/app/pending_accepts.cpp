/*
 * Hands a user's accept decision from the thread that receives it to the request thread waiting
 * for it, keyed by transfer id. The requester calls Open, then Wait, then Close. Deliver finds the
 * slot under the table lock, stores the decision under the slot's own lock and then sets the
 * slot's event.
 */
#include "app/pending_accepts.h"

namespace vestrel::app {

std::shared_ptr<PendingAccepts::Slot> PendingAccepts::Open(const std::string& transferId) {
    auto slot = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    slots_[transferId] = slot;
    return slot;
}

std::optional<AcceptDecision> PendingAccepts::Wait(const std::shared_ptr<Slot>& slot,
                                                   const StopSignal& stop,
                                                   Clock::time_point deadline) {
    // WaitAny answers whether Decided is set, so a decision that arrives together with a stop
    // still counts.
    if (!WaitAny(stop, slot->Decided, deadline)) return std::nullopt;
    std::lock_guard lock(slot->Mu);
    return slot->Decision;
}

void PendingAccepts::Close(const std::string& transferId, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(transferId);
    // Comparing the pointer stops a finished older request from erasing a newer slot under the
    // same id.
    if (it != slots_.end() && it->second == slot) slots_.erase(it);
}

bool PendingAccepts::Deliver(const std::string& transferId, AcceptDecision decision) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(mu_);
        auto it = slots_.find(transferId);
        if (it == slots_.end()) return false;
        slot = it->second;
    }
    {
        std::lock_guard lock(slot->Mu);
        slot->Decision = std::move(decision);
    }
    slot->Decided.Set();
    return true;
}

}  // namespace vestrel::app

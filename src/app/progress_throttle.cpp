/*
 * Decides for each transfer whether a status record goes to the page. It keeps the last emission
 * time per transfer under one lock.
 */
#include "app/progress_throttle.h"

namespace vestrel::app {

bool ProgressThrottle::ShouldEmit(const std::string& transferId, std::string_view status) {
    std::lock_guard lock(mu_);
    if (status == "accepted" || status == "transfer") {
        auto now = now_();
        auto it = last_.find(transferId);
        if (it != last_.end() && now - it->second < interval_) return false;
        last_[transferId] = now;
        return true;
    }
    last_.erase(transferId);
    return true;
}

}  // namespace vestrel::app

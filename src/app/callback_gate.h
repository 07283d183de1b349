#pragma once
// Callbacks that threads the owner does not wait for (scanner probes, the prober's
// checks) may still arrive while the owner is being destroyed. Each such callback
// goes through the gate: Close() waits for the callbacks that are running and turns
// every later one into nothing, so none of them reaches a destroyed owner. The gate
// itself is shared with the callbacks and outlives the owner.
#include <mutex>
#include <shared_mutex>

namespace vestrel::app {

class CallbackGate {
  public:
    template <class F>
    void Run(F&& fn) {
        std::shared_lock lock(mu_);
        if (open_) fn();
    }
    void Close() {
        std::unique_lock lock(mu_);
        open_ = false;
    }

  private:
    std::shared_mutex mu_;
    bool open_ = true;
};

}  // namespace vestrel::app

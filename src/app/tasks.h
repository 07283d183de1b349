#pragma once
// Threads started for background work (sends, scans, delayed work). They run
// detached; Wait() blocks until every one of them has returned, so the owner can
// end its stop signal and then outlive its threads.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vestrel::app {

class Tasks {
  public:
    void Go(std::function<void()> fn) {
        {
            std::lock_guard lock(mu_);
            ++running_;
        }
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(mu_);
            if (--running_ == 0) cv_.notify_all();
        }).detach();
    }

    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return running_ == 0; });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

}  // namespace vestrel::app

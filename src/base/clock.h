#pragma once
// Time sources. Services that measure time take a NowFn so tests can drive a
// ManualClock instead of waiting for real seconds.
#include <atomic>
#include <chrono>
#include <functional>

#include "base/stop_signal.h"

namespace vestrel {

using NowFn = std::function<Clock::time_point()>;

inline NowFn SteadyNow() {
    return [] { return Clock::now(); };
}

// A clock that moves only when told to.
class ManualClock {
  public:
    Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
    void Advance(Clock::duration d) { ticks_ += d.count(); }
    void Set(Clock::time_point t) { ticks_ = t.time_since_epoch().count(); }
    NowFn Fn() {
        return [this] { return Now(); };
    }

  private:
    std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1)).count()};
};

}  // namespace vestrel

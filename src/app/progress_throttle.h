#pragma once
// Records of the two busy statuses ("accepted", "transfer") reach the page at most
// once per interval for each transfer; every other status goes out at once and
// clears the transfer's mark, so the next busy record goes out at once again.
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace vestrel::app {

class ProgressThrottle {
  public:
    ProgressThrottle(std::chrono::milliseconds interval, NowFn now)
        : interval_(interval), now_(std::move(now)) {}

    bool ShouldEmit(const std::string& transferId, std::string_view status);

  private:
    std::chrono::milliseconds interval_;
    NowFn now_;
    std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> last_;
};

}  // namespace vestrel::app

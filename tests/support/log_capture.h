#pragma once
// Collects the log lines written while it lives, instead of standard error.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vestrel::testing {

class LogCapture {
  public:
    LogCapture() {
        Lines().clear();
        SetLogSink(capture);
    }
    ~LogCapture() { SetLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Get() const {
        std::lock_guard lock(mu());
        return Lines();
    }

  private:
    // The sink is a plain function pointer, so the lines live in one static place.
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void capture(std::string_view line) {
        std::lock_guard lock(mu());
        Lines().emplace_back(line);
    }
};

}  // namespace vestrel::testing

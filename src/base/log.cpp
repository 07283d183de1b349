/*
 * Formats each log line with a local timestamp and a tag. The line then goes to an installed sink,
 * or to standard error when no sink is set.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace vestrel {
namespace {
std::atomic<LogSink> sink{nullptr};
std::mutex writeMu;
}  // namespace

void SetLogSink(LogSink s) {
    sink.store(s);
}

void LogLine(std::string_view tag, std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::string line = fmt::format("{} [{}] {}", stamp, tag, message);
    // A sink receives the line without a newline. Only the standard-error path adds one, and it
    // serialises writes under writeMu so lines from different threads do not interleave.
    if (auto s = sink.load()) {
        s(line);
        return;
    }
    line += '\n';
    std::lock_guard lock(writeMu);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace vestrel

#pragma once
// Diagnostic lines on standard error: "YYYY/MM/DD HH:MM:SS [tag] message".
#include <fmt/format.h>

#include <string_view>

namespace vestrel {

void LogLine(std::string_view tag, std::string_view message);

// Tests capture log lines by installing a sink; nullptr restores standard error.
using LogSink = void (*)(std::string_view line);
void SetLogSink(LogSink sink);

template <class... Args>
void Logf(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
    LogLine(tag, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vestrel

#pragma once
// File system failures as users of other tools see them: "open /path: no such file
// or directory".
#include <fmt/format.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vestrel::transfer {

inline Error osError(std::string_view op, std::string_view path, int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
    return Error(fmt::format("{} {}: {}", op, path, text));
}

}  // namespace vestrel::transfer

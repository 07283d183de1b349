/*
 * Builds the error texts and the per-type JSON decoders that the Bind templates in binding.h call
 * for each argument of a bound method. Each decoder checks the JSON type before reading and
 * reports a mismatch as an ArgumentError that carries the argument's index, so the page learns
 * which argument was wrong. ExceptionError turns anything thrown by an operation into an error
 * value instead of letting it escape.
 */
#include "app/binding.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace vestrel::app::binding {

Error ArgumentError(size_t index, std::string_view expected) {
    // The index arrives 0-based but is shown 1-based, so index 0 is reported as argument 1.
    return Error(fmt::format("参数错误：第 {} 个参数应为{}", index + 1, expected));
}

Error ArgumentCountError(size_t expected, size_t received) {
    return Error(fmt::format("参数错误：需要 {} 个参数，收到 {} 个", expected, received));
}

Error NotAnArrayError() {
    return Error("参数错误：参数必须是数组");
}

Result<std::string> DecodeText(const json::Json& value, size_t index) {
    if (!value.is_string()) return std::unexpected(ArgumentError(index, "文本"));
    return value.get<std::string>();
}

Result<int64_t> DecodeInt64(const json::Json& value, size_t index) {
    // nlohmann json stores non-negative integers as unsigned, so a value such as 2^63 arrives here
    // and is rejected instead of wrapping to a negative int64_t.
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected(ArgumentError(index, "范围内的整数"));
        return static_cast<int64_t>(u);
    }
    // Only negative integers reach this check; floats, strings and the other types fall through to
    // the error.
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::unexpected(ArgumentError(index, "整数"));
}

Result<int> DecodeInt(const json::Json& value, size_t index) {
    auto wide = DecodeInt64(value, index);
    if (!wide) return std::unexpected(wide.error());
    // The range is checked on the 64-bit value before narrowing, so 3000000000 is rejected instead
    // of wrapping around.
    if (*wide < std::numeric_limits<int>::min() || *wide > std::numeric_limits<int>::max())
        return std::unexpected(ArgumentError(index, "范围内的整数"));
    return static_cast<int>(*wide);
}

Result<bool> DecodeBool(const json::Json& value, size_t index) {
    if (!value.is_boolean()) return std::unexpected(ArgumentError(index, "布尔值"));
    return value.get<bool>();
}

Result<std::vector<std::string>> DecodeTextList(const json::Json& value, size_t index) {
    // The page sends null for a list it never filled.
    if (value.is_null()) return std::vector<std::string>{};
    if (!value.is_array()) return std::unexpected(ArgumentError(index, "文本列表"));
    std::vector<std::string> list;
    list.reserve(value.size());
    for (const auto& element : value) {
        // A single non-text element fails the whole list. json::Read is more lenient and would
        // leave its field unchanged instead.
        if (!element.is_string()) return std::unexpected(ArgumentError(index, "文本列表"));
        list.push_back(element.get<std::string>());
    }
    return list;
}

Error ExceptionError(std::exception_ptr ep) {
    try {
        // An exception_ptr can only be inspected by rethrowing it. A std::exception contributes
        // its what() text; anything else gets a fixed message.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return Error(fmt::format("内部错误：{}", e.what()));
    } catch (...) {
        return Error("内部错误：未知异常");
    }
}

}  // namespace vestrel::app::binding

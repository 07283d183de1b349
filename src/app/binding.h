#pragma once
// Turns App's C++ operations into BoundMethods: the page's JSON array of arguments is
// decoded into the operation's parameter types and its result encoded back to JSON.
// A call with the wrong number or kind of arguments fails with "参数错误：…" instead of
// reaching the operation; an exception from the operation becomes an error, never a crash.
//
// Argument types: std::string, int64_t, int, bool, std::vector<std::string> (null reads
// as empty), json::Json (passed through) and records with `static T FromJson(const Json&)`
// (must be a JSON object). Result types: void (null), Status, Result<T>, std::optional<T>
// (null when empty), the argument types, records with `ToJson()` and vectors of any of
// them (arrays).
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace vestrel::app {

namespace binding {

template <class T>
concept JsonRecordIn = requires(const json::Json& j) {
    { T::FromJson(j) } -> std::same_as<T>;
};

template <class T>
concept JsonRecordOut = requires(const T& value) {
    { value.ToJson() } -> std::convertible_to<json::Json>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// "参数错误：…" for argument `index` (0-based) that should have been `expected`.
Error ArgumentError(size_t index, std::string_view expected);
Error ArgumentCountError(size_t expected, size_t received);
Error NotAnArrayError();

Result<std::string> DecodeText(const json::Json& value, size_t index);
Result<int64_t> DecodeInt64(const json::Json& value, size_t index);
Result<int> DecodeInt(const json::Json& value, size_t index);
Result<bool> DecodeBool(const json::Json& value, size_t index);
Result<std::vector<std::string>> DecodeTextList(const json::Json& value, size_t index);

template <class T>
struct Unsupported : std::false_type {};

template <class T>
Result<T> DecodeArg(const json::Json& value, size_t index) {
    if constexpr (std::is_same_v<T, std::string>) {
        return DecodeText(value, index);
    } else if constexpr (std::is_same_v<T, bool>) {
        return DecodeBool(value, index);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return DecodeInt64(value, index);
    } else if constexpr (std::is_same_v<T, int>) {
        return DecodeInt(value, index);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return DecodeTextList(value, index);
    } else if constexpr (std::is_same_v<T, json::Json>) {
        return value;
    } else if constexpr (JsonRecordIn<T>) {
        if (!value.is_object()) return std::unexpected(ArgumentError(index, "对象"));
        return T::FromJson(value);
    } else {
        static_assert(Unsupported<T>::value, "argument type cannot be decoded from JSON");
    }
}

template <class T>
json::Json Encode(const T& value) {
    if constexpr (std::is_same_v<T, json::Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                         std::is_integral_v<T>) {
        return json::Json(value);
    } else if constexpr (JsonRecordOut<T>) {
        return value.ToJson();
    } else if constexpr (IsOptional<T>::value) {
        return value ? Encode(*value) : json::Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        json::Json array = json::Json::array();
        for (const auto& element : value) array.push_back(Encode(element));
        return array;
    } else {
        static_assert(Unsupported<T>::value, "result type cannot be encoded to JSON");
    }
}

// Runs fn with the decoded arguments and encodes what it returns.
template <class R, class... Args, size_t... I>
Result<json::Json> Invoke(const std::function<R(Args...)>& fn,
                          [[maybe_unused]] const json::Json& args, std::index_sequence<I...>) {
    [[maybe_unused]] std::tuple<Result<std::decay_t<Args>>...> decoded{
        DecodeArg<std::decay_t<Args>>(args[I], I)...};
    std::optional<Error> bad;
    // The first argument that failed to decode names the error.
    (void)((std::get<I>(decoded).has_value() ? true
                                             : (bad = std::get<I>(decoded).error(), false)) &&
           ...);
    if (bad) return std::unexpected(*bad);
    if constexpr (std::is_void_v<R>) {
        fn(std::move(*std::get<I>(decoded))...);
        return json::Json(nullptr);
    } else {
        R result = fn(std::move(*std::get<I>(decoded))...);
        if constexpr (IsResult<R>::value) {
            if (!result) return std::unexpected(result.error());
            if constexpr (std::is_void_v<typename R::value_type>) {
                return json::Json(nullptr);
            } else {
                return Encode(*result);
            }
        } else {
            return Encode(result);
        }
    }
}

Error ExceptionError(std::exception_ptr ep);

}  // namespace binding

template <class R, class... Args>
BoundMethod Bind(std::function<R(Args...)> fn) {
    return [fn = std::move(fn)](const json::Json& args) -> Result<json::Json> {
        if (!args.is_array()) return std::unexpected(binding::NotAnArrayError());
        if (args.size() != sizeof...(Args))
            return std::unexpected(binding::ArgumentCountError(sizeof...(Args), args.size()));
        try {
            return binding::Invoke(fn, args, std::index_sequence_for<Args...>{});
        } catch (...) {
            return std::unexpected(binding::ExceptionError(std::current_exception()));
        }
    };
}

// Lambdas and plain functions.
template <class F>
requires requires(F f) {
    std::function{f};
}
BoundMethod Bind(F f) {
    return Bind(std::function{std::move(f)});
}

// A member function of an object that outlives the method table.
template <class C, class R, class... Args>
BoundMethod Bind(C* self, R (C::*method)(Args...)) {
    return Bind(std::function<R(Args...)>([self, method](Args... args) -> R {
        return (self->*method)(std::forward<Args>(args)...);
    }));
}

template <class C, class R, class... Args>
BoundMethod Bind(const C* self, R (C::*method)(Args...) const) {
    return Bind(std::function<R(Args...)>([self, method](Args... args) -> R {
        return (self->*method)(std::forward<Args>(args)...);
    }));
}

}  // namespace vestrel::app

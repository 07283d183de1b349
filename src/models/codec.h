#pragma once
// Table-driven JSON codecs. Each record lists its fields once, in key order, as a
// specialisation of Table<R>; encoding, lenient decoding and the strict check of
// bodies from the network all follow that one list.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vestrel::models::codec {

// How a field is written when its value is empty (text "", 0, false, no elements).
enum class Empty {
    Write,  // written as it is
    Omit,   // key left out
    Null,   // written as null (the wire's address lists)
};

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    Empty empty;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, Empty empty = Empty::Write) {
    return {key, member, empty};
}

// Specialised beside each record's codec: `static constexpr auto fields = std::tuple{F(...), ...};`
template <class R>
struct Table;

namespace detail {

template <class T>
struct IsRecordList : std::false_type {};
template <class T>
struct IsRecordList<std::vector<T>> : std::bool_constant<!std::is_same_v<T, std::string>> {};

inline bool isEmpty(const std::string& v) {
    return v.empty();
}
inline bool isEmpty(int64_t v) {
    return v == 0;
}
inline bool isEmpty(bool v) {
    return !v;
}
template <class T>
bool isEmpty(const std::vector<T>& v) {
    return v.empty();
}

inline json::Json toJson(const std::string& v) {
    return v;
}
inline json::Json toJson(int64_t v) {
    return v;
}
inline json::Json toJson(bool v) {
    return v;
}
inline json::Json toJson(const std::vector<std::string>& v) {
    return json::TextList(v);
}
template <class T>
json::Json toJson(const std::vector<T>& list) {
    json::Json array = json::Json::array();
    for (const auto& element : list) array.push_back(element.ToJson());
    return array;
}

// Strict checks: null always passes (it leaves the field as it was).
bool isInteger(const json::Json& v);
Status wrongType(std::string_view key);
Status notAnObject();

}  // namespace detail

template <class R>
json::Json Encode(const R& record) {
    json::Json obj = json::Json::object();
    auto put = [&](const auto& field) {
        const auto& value = record.*field.member;
        if (field.empty != Empty::Write && detail::isEmpty(value)) {
            if (field.empty == Empty::Null) obj[std::string(field.key)] = nullptr;
            return;
        }
        obj[std::string(field.key)] = detail::toJson(value);
    };
    std::apply([&](const auto&... fields) { (put(fields), ...); }, Table<R>::fields);
    return obj;
}

// Lenient: keys present in obj replace fields of `record`; absent, unknown or
// wrong-typed keys leave them; null reads as an empty list.
template <class R>
R Decode(const json::Json& obj, R record = R{}) {
    auto get = [&](const auto& field) {
        auto& value = record.*field.member;
        if constexpr (detail::IsRecordList<std::remove_cvref_t<decltype(value)>>::value)
            json::ReadList(obj, field.key, value);
        else
            json::Read(obj, field.key, value);
    };
    std::apply([&](const auto&... fields) { (get(fields), ...); }, Table<R>::fields);
    return record;
}

// Strict: obj must be an object and every known key null or of its field's type.
template <class R>
Status Check(const json::Json& obj);

namespace detail {
template <class M>
Status checkValue(const json::Json& v, std::string_view key) {
    if (v.is_null()) return Ok();
    bool ok = false;
    if constexpr (std::is_same_v<M, std::string>) {
        ok = v.is_string();
    } else if constexpr (std::is_same_v<M, int64_t>) {
        ok = isInteger(v);
    } else if constexpr (std::is_same_v<M, bool>) {
        ok = v.is_boolean();
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        ok = v.is_array();
        for (const auto& element : v)
            if (!element.is_string()) ok = false;
    } else {
        static_assert(IsRecordList<M>::value, "field type without a codec");
        if (!v.is_array()) return wrongType(key);
        for (const auto& element : v)
            if (auto inner = Check<typename M::value_type>(element); !inner) return inner;
        ok = true;
    }
    return ok ? Ok() : wrongType(key);
}
}  // namespace detail

template <class R>
Status Check(const json::Json& obj) {
    if (!obj.is_object()) return detail::notAnObject();
    Status status = Ok();
    auto check = [&](const auto& field) {
        if (!status) return;
        auto it = obj.find(field.key);
        if (it == obj.end()) return;
        using M = std::remove_cvref_t<decltype(std::declval<R&>().*field.member)>;
        status = detail::checkValue<M>(*it, field.key);
    };
    std::apply([&](const auto&... fields) { (check(fields), ...); }, Table<R>::fields);
    return status;
}

// A body from the network: JSON text of an object of the right shape.
template <class R>
Result<R> DecodeText(std::string_view text) {
    auto parsed = json::Parse(text);
    if (!parsed) return Fail(parsed.error());
    if (auto shape = Check<R>(*parsed); !shape) return Fail(shape.error());
    return Decode<R>(*parsed);
}

}  // namespace vestrel::models::codec

#pragma once
// JSON helpers shared by every record codec. Records keep their keys in table order
// (ordered_json); a reader ignores unknown keys, and a key of the wrong type leaves
// its field at the default instead of failing the whole record.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vestrel::json {

using Json = nlohmann::ordered_json;

// Parses text without throwing; invalid JSON is an error.
Result<Json> Parse(std::string_view text);

// Serialises without throwing: invalid UTF-8 (a file name from a foreign disk, say)
// is replaced by U+FFFD rather than aborting the write. indent < 0 gives compact text.
std::string Dump(const Json& value, int indent = -1);

// Field readers: leave `out` untouched when the key is absent or has another type.
void Read(const Json& obj, std::string_view key, std::string& out);
void Read(const Json& obj, std::string_view key, int64_t& out);
void Read(const Json& obj, std::string_view key, int& out);
void Read(const Json& obj, std::string_view key, bool& out);
// A list of texts: null reads as an empty list; a non-text element leaves the list as it was.
void Read(const Json& obj, std::string_view key, std::vector<std::string>& out);

// A list of records: null reads as empty; each element decoded by T::FromJson.
template <class T>
void ReadList(const Json& obj, std::string_view key, std::vector<T>& out) {
    if (!obj.is_object()) return;
    auto it = obj.find(key);
    if (it == obj.end()) return;
    if (it->is_null()) {
        out.clear();
        return;
    }
    if (!it->is_array()) return;
    std::vector<T> list;
    list.reserve(it->size());
    for (const auto& element : *it) list.push_back(T::FromJson(element));
    out = std::move(list);
}

// Writes a list of texts; `nullWhenEmpty` gives the wire form where an empty list is null.
Json TextList(const std::vector<std::string>& list, bool nullWhenEmpty = false);

}  // namespace vestrel::json

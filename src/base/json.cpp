/*
 * Implements the non-throwing parse and dump wrappers and the lenient field readers. Each reader
 * looks the key up through field(), which treats a non-object or a missing key as absent. The
 * reader then writes `out` only when the value has the expected type and fits.
 */
#include "base/json.h"

#include <limits>

namespace vestrel::json {

Result<Json> Parse(std::string_view text) {
    // With exceptions disabled, nlohmann returns a discarded value on bad input instead of
    // throwing; the next line turns that into an error.
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return Fail("invalid JSON");
    return value;
}

std::string Dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
const Json* field(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
}  // namespace

void Read(const Json& obj, std::string_view key, std::string& out) {
    if (auto v = field(obj, key); v && v->is_string()) out = v->get<std::string>();
}

void Read(const Json& obj, std::string_view key, int64_t& out) {
    auto v = field(obj, key);
    if (!v) return;
    // Non-negative integers are stored as unsigned, so this branch sees only negative ones. The
    // unsigned branch keeps values up to INT64_MAX and ignores larger ones.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
        out = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
        auto u = v->get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) out = int64_t(u);
    }
}

void Read(const Json& obj, std::string_view key, int& out) {
    // Seeding `wide` with the current value means an absent or mistyped key writes back the same
    // number. A value outside int, such as 5000000000, leaves `out` unchanged.
    int64_t wide = out;
    Read(obj, key, wide);
    if (wide >= std::numeric_limits<int>::min() && wide <= std::numeric_limits<int>::max())
        out = int(wide);
}

void Read(const Json& obj, std::string_view key, bool& out) {
    if (auto v = field(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

void Read(const Json& obj, std::string_view key, std::vector<std::string>& out) {
    auto v = field(obj, key);
    if (!v) return;
    if (v->is_null()) {
        out.clear();
        return;
    }
    if (!v->is_array()) return;
    // The list is built in a temporary, so a non-text element partway through leaves `out` as it
    // was.
    std::vector<std::string> list;
    for (const auto& element : *v) {
        if (!element.is_string()) return;
        list.push_back(element.get<std::string>());
    }
    out = std::move(list);
}

Json TextList(const std::vector<std::string>& list, bool nullWhenEmpty) {
    if (list.empty() && nullWhenEmpty) return nullptr;
    Json array = Json::array();
    for (const auto& s : list) array.push_back(s);
    return array;
}

}  // namespace vestrel::json

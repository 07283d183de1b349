#include "models/codec.h"

#include <limits>

namespace vestrel::models::codec::detail {

bool isInteger(const json::Json& v) {
    // Integers are signed 64-bit on both sides; a larger one is malformed.
    if (v.is_number_unsigned())
        return v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max());
    return v.is_number_integer();
}

Status wrongType(std::string_view key) {
    return Fail("json: key \"" + std::string(key) + "\" has the wrong type");
}

Status notAnObject() {
    return Fail("json: not an object");
}

}  // namespace vestrel::models::codec::detail

// The page's arguments as the bridge hands them to bound methods: any JSON text as the
// argument array of methods of every supported parameter type. A call either reaches
// the method with exactly the values the page sent, or is refused with "参数错误：…";
// nothing throws out of a bound method.
#include <optional>
#include <string>
#include <vector>

#include "app/binding.h"
#include "fuzz_util.h"
#include "models/records.h"

using namespace vestrel;
using json::Json;

namespace {

// Each method sends back what it received, so the call's result can be compared with
// the arguments.
const app::MethodTable& methods() {
    static const app::MethodTable table = {
        {"Text", app::Bind([](std::string s) { return s; })},
        {"Int64", app::Bind([](int64_t v) { return v; })},
        {"Int", app::Bind([](int v) { return v; })},
        {"Bool", app::Bind([](bool v) { return v; })},
        {"List", app::Bind([](std::vector<std::string> v) { return v; })},
        {"Json", app::Bind([](Json v) { return v; })},
        {"Device", app::Bind([](models::ManualDevice d) { return d; })},
        {"Mixed", app::Bind([](std::string ip, int port, bool flag) -> Result<std::string> {
             if (flag) return Fail("拒绝");
             return ip + ":" + std::to_string(port);
         })},
        {"None", app::Bind([]() {})},
    };
    return table;
}

// What a successful call must answer, given its single argument.
std::optional<Json> expected(const std::string& name, const Json& args) {
    if (name == "None") return Json(nullptr);
    if (name == "Mixed") {
        return Json(args[0].get<std::string>() + ":" + std::to_string(args[1].get<int64_t>()));
    }
    const Json& a = args[0];
    if (name == "List" && a.is_null()) return Json::array();
    if (name == "Device") return models::ManualDevice::FromJson(a).ToJson();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& table = methods();
    auto it = table.begin();
    std::advance(it, data[0] % table.size());
    auto parsed = json::Parse(fuzz::AsText(data + 1, size - 1));
    if (!parsed) return 0;
    auto result = it->second(*parsed);
    if (!result) {
        const std::string& why = result.error().Text();
        FUZZ_CHECK(why.starts_with("参数错误：") || why == "拒绝");
        return 0;
    }
    auto want = expected(it->first, *parsed);
    FUZZ_CHECK(want.has_value());
    FUZZ_CHECK(*result == *want);
    // The bridge writes the answer as JSON text.
    FUZZ_CHECK(json::Parse(json::Dump(Json{{"result", *result}})).has_value());
    return 0;
}

// The update endpoint's version file and the version comparison applied to it: any
// answer of the endpoint is parsed without failing in an unexpected way, and the
// comparison is a consistent order whatever texts it meets.
#include <string>

#include "base/json.h"
#include "desktop/update.h"
#include "fuzz_util.h"

using namespace vestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::AsText(data, size);
    if (auto info = desktop::parseVersionFile(in)) {
        // The offer goes to the page as JSON, whatever bytes the endpoint sent.
        std::string text = json::Dump(info->ToJson());
        FUZZ_CHECK(json::Parse(text).has_value());
        int c = desktop::compareVersion(info->Version, desktop::CurrentVersion);
        FUZZ_CHECK(c == -desktop::compareVersion(desktop::CurrentVersion, info->Version));
    } else {
        FUZZ_CHECK(info.error().Text() == "版本文件格式错误");
    }

    // Three versions from the input, split at NUL bytes.
    std::string_view parts[3];
    size_t start = 0;
    for (auto& p : parts) {
        size_t end = std::min(in.find('\0', start), in.size());
        p = start <= in.size() ? in.substr(start, end - start) : std::string_view();
        start = end + 1;
    }
    auto cmp = [](std::string_view a, std::string_view b) { return desktop::compareVersion(a, b); };
    FUZZ_CHECK(cmp(parts[0], parts[0]) == 0);
    FUZZ_CHECK(cmp(parts[0], parts[1]) == -cmp(parts[1], parts[0]));
    if (cmp(parts[0], parts[1]) <= 0 && cmp(parts[1], parts[2]) <= 0) {
        FUZZ_CHECK(cmp(parts[0], parts[2]) <= 0);
    }
    return 0;
}

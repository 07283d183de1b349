// Version numbers and the endpoint's version file.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

#include "desktop/update.h"

namespace vestrel::desktop {
namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// All-blank input gives an empty view; otherwise the span runs from the first to the last
// non-blank character.
std::string_view trim(std::string_view s) {
    size_t first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    size_t last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

// Empty parts are kept: "1..2" gives three parts with an empty middle one, and text without sep
// gives one part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// The decimal number a version part begins with (blanks and a sign allowed before
// it); 0 when it does not begin with one. Out-of-range numbers saturate.
int64_t leadingNumber(std::string_view part) {
    size_t i = part.find_first_not_of(kSpace);
    if (i == std::string_view::npos) return 0;
    part.remove_prefix(i);
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        part.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
    // Example: "10rc" gives 10, while "rc1" and "-" give 0.
    if (digits == 0) return 0;
    uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + digits, magnitude);
    (void)ptr;
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // from_chars reports overflow for values past UINT64_MAX; the second test covers values
    // between INT64_MAX and UINT64_MAX.
    if (ec == std::errc::result_out_of_range || magnitude > kMax) magnitude = kMax;
    int64_t value = static_cast<int64_t>(magnitude);
    return negative ? -value : value;
}

}  // namespace

json::Json VersionInfo::ToJson() const {
    json::Json j = json::Json::object();
    j["version"] = Version;
    j["download_url"] = DownloadURL;
    j["release_note"] = ReleaseNote;
    j["force_update"] = ForceUpdate;
    return j;
}

int compareVersion(std::string_view a, std::string_view b) {
    auto pa = split(a, '.');
    auto pb = split(b, '.');
    // Missing parts count as 0, so "1.2" equals "1.2.0"; parts compare as numbers, so "1.10" is
    // newer than "1.9".
    size_t n = std::max(pa.size(), pb.size());
    for (size_t i = 0; i < n; ++i) {
        int64_t x = i < pa.size() ? leadingNumber(pa[i]) : 0;
        int64_t y = i < pb.size() ? leadingNumber(pb[i]) : 0;
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

Result<VersionInfo> parseVersionFile(std::string_view body) {
    VersionInfo info;
    // Only a JSON object takes this path; any other JSON value, such as a bare string, is read as
    // text.
    if (auto parsed = json::Parse(body); parsed && parsed->is_object()) {
        json::Read(*parsed, "version", info.Version);
        json::Read(*parsed, "download_url", info.DownloadURL);
        json::Read(*parsed, "release_note", info.ReleaseNote);
        json::Read(*parsed, "force_update", info.ForceUpdate);
        return info;
    }
    // Each line is trimmed on its own, so "\r\n" endings work; lines past the third are ignored.
    auto lines = split(trim(body), '\n');
    if (lines.size() < 2) return Fail("版本文件格式错误");
    info.Version = trim(lines[0]);
    info.DownloadURL = trim(lines[1]);
    if (lines.size() > 2) info.ReleaseNote = trim(lines[2]);
    return info;
}

}  // namespace vestrel::desktop

// The scanner's range texts, as the user types them into the settings: one range per
// line of the input. Any text gives either an error or at most 1024 distinct
// addresses, each of them an address of the form its range allows, and the same
// texts always give the same answer.
#include <set>
#include <string>
#include <vector>

#include "discovery/scanner.h"
#include "discovery/scanner_text.h"
#include "fuzz_util.h"

using namespace vestrel;
using discovery::Scanner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::AsText(data, size);
    std::vector<std::string> ranges;
    size_t start = 0;
    while (start <= in.size() && ranges.size() < 32) {
        size_t end = std::min(in.find('\n', start), in.size());
        ranges.emplace_back(in.substr(start, end - start));
        start = end + 1;
    }

    auto got = Scanner::expandRanges(ranges);
    auto again = Scanner::expandRanges(ranges);
    FUZZ_CHECK(got.has_value() == again.has_value());
    if (!got) {
        FUZZ_CHECK(got.error().Text().starts_with("无效的IP范围 "));
        FUZZ_CHECK(got.error().Text() == again.error().Text());
        return 0;
    }
    FUZZ_CHECK(*got == *again);
    FUZZ_CHECK(got->size() <= discovery::MaxScanAddresses);
    std::set<std::string> seen;
    for (const auto& address : *got) {
        FUZZ_CHECK(seen.insert(address).second);
        FUZZ_CHECK(discovery::ParseIP(address).has_value());
    }
    return 0;
}

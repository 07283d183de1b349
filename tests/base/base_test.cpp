/*
 * Checks small base pieces: Error wrapping, the NewUUID form and uniqueness, json::Read defaults,
 * Parse rejection, Dump of invalid bytes, and the log line format through a replaceable sink.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/uuid.h"

using namespace vestrel;

TEST(Error, WrapKeepsTextCauseAndKind) {
    Error cause("i/o timeout", ErrorKind::Timeout);
    // The wrapper's text is the prefix followed by the cause's text, the cause is kept, and the
    // kind carries over, so Is(Timeout) holds on the wrapper.
    Error wrapped = Error::Wrap("连接失败: ", cause);
    EXPECT_EQ(wrapped.Text(), "连接失败: i/o timeout");
    ASSERT_NE(wrapped.Cause(), nullptr);
    EXPECT_EQ(wrapped.Cause()->Text(), "i/o timeout");
    EXPECT_TRUE(wrapped.Is(ErrorKind::Timeout));
}

TEST(UUID, IsVersion4LowerCaseAndRandom) {
    // The version digit must be 4 and the variant digit 8, 9, a or b; 200 ids with no duplicate
    // checks that they vary.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = NewUUID();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// Read keeps the default when the key is missing or the value has the wrong type: 5 for a string,
// "x" for an int, 1 for a bool, a number beyond int64, a list holding a non-string; only null
// clears a list.
TEST(Json, WrongTypedOrMissingKeysLeaveDefaults) {
    auto obj = json::Parse(R"({"s": 5, "n": "x", "b": 1, "list": null, "big": 18446744073709551615,
                              "ok": "yes", "i": 42, "neg": -7, "l2": ["a", 3]})")
                   .value();
    std::string s = "def", ok;
    int64_t n = 9, big = 1, i = 0, neg = 0;
    bool b = true;
    std::vector<std::string> list{"x"}, l2{"keep"}, absent{"keep"};
    json::Read(obj, "s", s);
    json::Read(obj, "n", n);
    json::Read(obj, "b", b);
    json::Read(obj, "list", list);
    json::Read(obj, "big", big);
    json::Read(obj, "ok", ok);
    json::Read(obj, "i", i);
    json::Read(obj, "neg", neg);
    json::Read(obj, "l2", l2);
    json::Read(obj, "absent", absent);
    EXPECT_EQ(s, "def");
    EXPECT_EQ(n, 9);
    EXPECT_TRUE(b);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(big, 1);
    EXPECT_EQ(ok, "yes");
    EXPECT_EQ(i, 42);
    EXPECT_EQ(neg, -7);
    EXPECT_EQ(l2, std::vector<std::string>{"keep"});
    EXPECT_EQ(absent, std::vector<std::string>{"keep"});
}

TEST(Json, ParseRejectsInvalidTextAndDumpNeverThrows) {
    EXPECT_FALSE(json::Parse("{\"a\":").has_value());
    json::Json obj;
    // Invalid UTF-8 bytes; Dump replaces each with the replacement character instead of throwing.
    obj["name"] = std::string("bad\xff\xfe.txt");
    EXPECT_EQ(json::Dump(obj), "{\"name\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

namespace {
// Global so the plain function capture can reach it; the sink is reset to nullptr right after Logf
// so later logging does not land here.
std::vector<std::string> captured;
void capture(std::string_view line) {
    captured.emplace_back(line);
}
}  // namespace

TEST(Log, LineHasDateTimeAndTag) {
    SetLogSink(capture);
    Logf("server", "listen {}:{}", "0.0.0.0", 23457);
    SetLogSink(nullptr);
    ASSERT_EQ(captured.size(), 1u);
    // Date as yyyy/mm/dd, time, the bracketed tag, then the message with the {} placeholders
    // filled in order.
    std::regex form(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[server\] listen 0\.0\.0\.0:23457$)");
    EXPECT_TRUE(std::regex_match(captured[0], form)) << captured[0];
}

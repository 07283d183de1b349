/*
 * Checks that Bind turns a lambda or member function into a method that takes a JSON array of
 * arguments and returns a Result<Json>. Each test builds a bound method, feeds it text parsed by
 * args, and compares either the returned JSON or, through errorOf, the error text. The cases cover
 * decoding each argument kind, rejecting a bad argument list before the wrapped function runs,
 * encoding each return kind, turning thrown exceptions into errors, and binding to an object
 * through a pointer.
 */
#include "app/binding.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace vestrel;
using app::Bind;
using json::Json;

namespace {

// A record with FromJson and ToJson, so Bind accepts it both as an argument and as a return value;
// a round trip keeps only name and port, so {"name":"p","port":9,"extra":1} comes back without
// extra.
struct Peer {
    std::string Name;
    int64_t Port = 0;

    // Goes through json::Read, so an absent or wrong-typed key leaves Name empty or Port at 0
    // instead of failing; that is why {} and {"name":3} are accepted as the record argument.
    static Peer FromJson(const Json& j) {
        Peer p;
        json::Read(j, "name", p.Name);
        json::Read(j, "port", p.Port);
        return p;
    }
    Json ToJson() const { return Json{{"name", Name}, {"port", Port}}; }
};

// value() is taken unchecked because every argument text in these tests is meant to be valid JSON.
Json args(std::string_view text) {
    return json::Parse(text).value();
}

// A success becomes a marked text with the dumped value, so a call that should have failed shows
// up as a readable mismatch instead of reaching error() on a success.
std::string errorOf(const Result<Json>& r) {
    return r ? "(no error: " + r->dump() + ")" : r.error().Text();
}

}  // namespace

// Covers a 64-bit integer outside the int range (-9000000000), a plain int, a string list, a
// record and raw Json, which passes through untouched.
TEST(Binding, DecodesEveryArgumentKindAndEncodesTheResult) {
    auto method = Bind([](const std::string& s, int64_t n, int small, bool b,
                          std::vector<std::string> list, Peer peer, Json raw) {
        return Json{{"s", s},    {"n", n},       {"small", small},
                    {"b", b},    {"list", list}, {"peer", peer.ToJson()},
                    {"raw", raw}};
    });
    auto r = method(args(
        R"(["x", -9000000000, 7, true, ["a","b"], {"name":"p","port":9,"extra":1}, {"k":[1]}])"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, args(R"({"s":"x","n":-9000000000,"small":7,"b":true,"list":["a","b"],
                           "peer":{"name":"p","port":9},"raw":{"k":[1]}})"));
}

// A null in the place of a list decodes as an empty vector, so the method sees size 0.
TEST(Binding, NullListReadsAsEmpty) {
    auto method = Bind([](std::vector<std::string> list) { return int64_t(list.size()); });
    EXPECT_EQ(method(args("[null]")).value(), 0);
}

// 9223372036854775808 is one past the int64 maximum and 4294967296 is 2^32, too large for the int
// sixth parameter; both get the in-range message, while 1.5 and "1" get the plain integer one.
TEST(Binding, WrongArgumentsGiveClearErrorsWithoutCallingTheMethod) {
    int calls = 0;
    auto method =
        Bind([&](std::string, int64_t, bool, std::vector<std::string>, Peer, int) { ++calls; });
    struct Case {
        const char* args;
        const char* error;
    } cases[] = {
        {R"([])", "参数错误：需要 6 个参数，收到 0 个"},
        {R"(["a",1,true,[],{},1,"extra"])", "参数错误：需要 6 个参数，收到 7 个"},
        {R"({"0":"a"})", "参数错误：参数必须是数组"},
        {R"(null)", "参数错误：参数必须是数组"},
        {R"([1,1,true,[],{},1])", "参数错误：第 1 个参数应为文本"},
        {R"(["a","1",true,[],{},1])", "参数错误：第 2 个参数应为整数"},
        {R"(["a",1.5,true,[],{},1])", "参数错误：第 2 个参数应为整数"},
        {R"(["a",9223372036854775808,true,[],{},1])", "参数错误：第 2 个参数应为范围内的整数"},
        {R"(["a",1,1,[],{},1])", "参数错误：第 3 个参数应为布尔值"},
        {R"(["a",1,true,["x",2],{},1])", "参数错误：第 4 个参数应为文本列表"},
        {R"(["a",1,true,"x",{},1])", "参数错误：第 4 个参数应为文本列表"},
        {R"(["a",1,true,[],[],1])", "参数错误：第 5 个参数应为对象"},
        {R"(["a",1,true,[],{},4294967296])", "参数错误：第 6 个参数应为范围内的整数"},
        // The first bad argument names the error.
        {R"([1,"x",true,[],{},1])", "参数错误：第 1 个参数应为文本"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(method(args(c.args))), c.error) << c.args;
    // calls stays 0, so every rejection happens during decoding, before the lambda runs.
    EXPECT_EQ(calls, 0);
    // Edge values that must pass: a negative int64, a null list, a record with a wrong-typed name,
    // and -2147483648, the smallest int.
    EXPECT_TRUE(method(args(R"(["a",-1,false,null,{"name":3},-2147483648])")));
    EXPECT_EQ(calls, 1);
}

// Void and an Ok Status both encode as null, an empty optional also gives null while an empty
// vector gives [], a std::exception becomes the internal-error text plus what(), and any other
// thrown value gives the fixed unknown-exception text.
TEST(Binding, EncodesEachResultKind) {
    std::vector<Peer> peers{{"a", 1}, {"b", 2}};
    struct Case {
        const char* name;
        app::BoundMethod method;
        const char* want;  // JSON, or the error text prefixed by "!"
    } cases[] = {
        {"void", Bind([] {}), "null"},
        {"status ok", Bind([]() -> Status { return Ok(); }), "null"},
        {"status error", Bind([]() -> Status { return Fail("设备不存在：x"); }), "!设备不存在：x"},
        {"result value", Bind([]() -> Result<int64_t> { return 42; }), "42"},
        {"result error", Bind([]() -> Result<std::string> { return Fail("版本文件格式错误"); }),
         "!版本文件格式错误"},
        {"text", Bind([] { return std::string("1.0.0"); }), R"("1.0.0")"},
        {"record", Bind([] {
             return Peer{"p", 5};
         }),
         R"({"name":"p","port":5})"},
        {"records", Bind([&] { return peers; }),
         R"([{"name":"a","port":1},{"name":"b","port":2}])"},
        {"no records", Bind([] { return std::vector<Peer>{}; }), "[]"},
        {"texts", Bind([] { return std::vector<std::string>{"x"}; }), R"(["x"])"},
        {"absent list", Bind([] { return std::optional<std::vector<Peer>>(); }), "null"},
        {"present list", Bind([&] { return std::optional<std::vector<Peer>>(peers); }),
         R"([{"name":"a","port":1},{"name":"b","port":2}])"},
        {"result of records", Bind([&]() -> Result<std::vector<Peer>> { return peers; }),
         R"([{"name":"a","port":1},{"name":"b","port":2}])"},
        {"raw json", Bind([] {
             return Json{{"has_update", false}};
         }),
         R"({"has_update":false})"},
        {"exception", Bind([]() -> int64_t { throw std::runtime_error("boom"); }),
         "!内部错误：boom"},
        {"odd exception", Bind([]() -> int64_t { throw 7; }), "!内部错误：未知异常"},
    };
    for (const auto& c : cases) {
        auto r = c.method(Json::array());
        // Expected errors are marked by a leading "!", so c.want + 1 is the text after the marker.
        if (c.want[0] == '!') {
            EXPECT_EQ(errorOf(r), c.want + 1) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
            EXPECT_EQ(*r, args(c.want)) << c.name;
        }
    }
}

// Both bound methods call into the same counter object, so state carries over: 5 + 6 gives 11, and
// the rejected -1 adds nothing; total binds through a const pointer to match the const member.
TEST(Binding, BindsMemberFunctions) {
    struct Counter {
        int64_t total = 0;
        Status Add(int64_t n) {
            if (n < 0) return Fail("负数");
            total += n;
            return Ok();
        }
        int64_t Total() const { return total; }
    } counter;
    auto add = Bind(&counter, &Counter::Add);
    auto total = Bind(static_cast<const Counter*>(&counter), &Counter::Total);
    EXPECT_TRUE(add(args("[5]")));
    EXPECT_TRUE(add(args("[6]")));
    EXPECT_EQ(errorOf(add(args("[-1]"))), "负数");
    EXPECT_EQ(total(Json::array()).value(), 11);
}

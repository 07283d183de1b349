/*
 * Tests BridgeShell, a local HTTP server that serves the page files from memory and gives the page
 * an API: method calls at /api/call/<name>, a server-sent event stream at /api/events, and answers
 * to dialog prompts at /api/dialog/<id>. Access rests on a token handed out in the page address
 * and then kept as a cookie, together with checks on the Host and Origin headers. Other tests
 * cover limits on streams, queued bytes and request size, as well as time-outs and Stop. The
 * headless Run is traced through RunRecord, covering its hooks, quit requests and address file.
 * Requests go through the raw_http helpers, so every header is under the test's control.
 */
#include "shell/bridge_shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <regex>

#include "app/binding.h"
#include "base/log.h"
#include "raw_http.h"

using namespace vestrel;
using namespace vestrel::testing;
using namespace std::chrono_literals;
using json::Json;
using shell::BridgeShell;
using shell::PageFile;
namespace fs = std::filesystem;

namespace {

// Two small page files with different types let tests check that each is served with its own
// content type.
const PageFile kPage[] = {
    {"/index.html", "text/html; charset=utf-8", "<!doctype html><p>页面</p>"},
    {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
};

// Time-outs much shorter than usual keep the slow-client and idle tests fast, and single tests
// shorten some of them further.
shell::BridgeOptions fastOptions() {
    shell::BridgeOptions o;
    o.Page = kPage;
    o.Timing.KeepAliveComment = 5s;
    o.Timing.StreamPoll = 50ms;
    o.Timing.ReadTimeout = 3s;
    o.Timing.WriteTimeout = 3s;
    o.Timing.IdleConnection = 1s;
    o.Timing.DialogTimeout = 30s;
    // Empty here. HeadlessRunTest points PageUrlFile at a temporary file in order to check it.
    o.PageUrlFile = "";
    return o;
}

// A parse failure becomes a string holding the raw text, so a failed comparison shows what
// actually came back.
Json parseJson(const std::string& text) {
    auto parsed = json::Parse(text);
    return parsed ? *parsed : Json("<not json: " + text + ">");
}

class BridgeTest : public ::testing::Test {
  protected:
    // Methods are registered before Start, which takes the table. The dialog methods use shell_
    // only when invoked, so they reach the shell made on the line above.
    void Start(shell::BridgeOptions options = fastOptions()) {
        shell_ = std::make_unique<BridgeShell>(std::move(options));
        methods_["Echo"] = app::Bind([](std::string s, int64_t n) { return Json::array({s, n}); });
        methods_["Fail"] = app::Bind([]() -> Status { return Fail("设备不存在：x"); });
        methods_["SelectFiles"] = app::Bind(
            [this] { return shell_->OpenFilesDialog(shell_->ShellContext(), "选择要发送的文件"); });
        methods_["SelectFolder"] = app::Bind([this] {
            return shell_->OpenFolderDialog(shell_->ShellContext(), "选择要发送的文件夹");
        });
        ASSERT_TRUE(shell_->Start(methods_));
        port_ = shell_->Port();
        std::smatch m;
        std::string url = shell_->PageUrl();
        ASSERT_TRUE(std::regex_match(
            url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
            << url;
        ASSERT_EQ(std::stoi(m[1]), port_);
        token_ = m[2];
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every API request needs a Host header naming this server and the token cookie.
    std::vector<std::pair<std::string, std::string>> authed() const {
        return {{"Host", host()}, {"Cookie", "vestrel_token=" + token_}};
    }

    RawResponse call(const std::string& method, const std::string& body) {
        return RawRequest(port_, "POST", "/api/call/" + method, authed(), body);
    }

    std::unique_ptr<StreamReader> openStream() {
        auto reader = std::make_unique<StreamReader>(port_, authed());
        // Waiting for the ': connected' comment means the server has already answered on the
        // stream before the test goes on to emit.
        EXPECT_TRUE(reader->WaitFor(": connected", 10s));
        return reader;
    }

    app::MethodTable methods_;
    std::unique_ptr<BridgeShell> shell_;
    int port_ = 0;
    std::string token_;
};

TEST_F(BridgeTest, CallsAnswerWithResultOrError) {
    Start();
    // A failing method or a wrong argument comes back as 200 with an error field. A body that is
    // not a JSON array, or not JSON at all, gives 400, and an unknown name gives 404. An empty
    // body counts as no arguments.
    struct Case {
        const char* path;
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"Echo", R"(["a", 5])", 200, R"({"result":["a",5]})"},
        {"Fail", "[]", 200, R"({"error":"设备不存在：x"})"},
        {"Fail", "", 200, R"({"error":"设备不存在：x"})"},  // no body: no arguments
        {"Echo", R"([5, "a"])", 200, R"({"error":"参数错误：第 1 个参数应为文本"})"},
        {"Echo", R"(["a"])", 200, R"({"error":"参数错误：需要 2 个参数，收到 1 个"})"},
        {"Echo", R"({"a":1})", 400, R"({"error":"参数错误：参数必须是数组"})"},
        {"Echo", R"(["a", )", 400, R"({"error":"参数错误：请求不是有效的 JSON"})"},
        {"Nope", "[]", 404, R"({"error":"未知方法：Nope"})"},
        {"", "[]", 404, R"({"error":"未知方法："})"},
    };
    for (const auto& c : cases) {
        auto r = call(c.path, c.body);
        EXPECT_EQ(r.Status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(parseJson(r.Body), parseJson(c.answer)) << c.path << " " << c.body;
        // Every answer is JSON, success or not.
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    }
}

TEST_F(BridgeTest, OnlyTheTokenHolderOnThisOriginReachesTheApi) {
    Start();
    std::string h = host(), cookie = "vestrel_token=" + token_;
    std::string other = "127.0.0.1:" + std::to_string(port_ + 1);
    // This is the same host:port a browser sends as the Origin for this page.
    std::string origin = "http://" + h;
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        Headers headers;
        int status;
    } cases[] = {
        {"call with cookie", "POST", "/api/call/Echo", {{"Host", h}, {"Cookie", cookie}}, 200},
        {"call without cookie", "POST", "/api/call/Echo", {{"Host", h}}, 403},
        {"wrong token",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", "vestrel_token=" + std::string(64, '0')}},
         403},
        {"token with extra",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie + "0"}},
         403},
        {"token cut short",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie.substr(0, cookie.size() - 1)}},
         403},
        {"token among other cookies",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", "a=b; " + cookie + "; c=d"}},
         200},
        {"token in another cookie's name",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", "x" + cookie}},
         403},
        {"events without cookie", "GET", "/api/events", {{"Host", h}}, 403},
        {"dialog answer without cookie", "POST", "/api/dialog/x", {{"Host", h}}, 403},
        {"unknown path without cookie", "GET", "/secret", {{"Host", h}}, 403},
        {"unknown path with cookie", "GET", "/secret", {{"Host", h}, {"Cookie", cookie}}, 404},
        {"page without cookie", "GET", "/index.html", {{"Host", h}}, 200},
        {"localhost host",
         "POST",
         "/api/call/Echo",
         {{"Host", "localhost:" + std::to_string(port_)}, {"Cookie", cookie}},
         200},
        {"foreign host",
         "POST",
         "/api/call/Echo",
         {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie}},
         403},
        {"foreign host for the page", "GET", "/", {{"Host", "evil.example"}}, 403},
        {"other port", "GET", "/", {{"Host", other}}, 403},
        {"no host", "GET", "/", {}, 403},
        {"two hosts", "GET", "/", {{"Host", h}, {"Host", "evil.example"}}, 403},
        {"same origin",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", origin}},
         200},
        {"localhost origin",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port_)}},
         200},
        {"foreign origin",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", "http://evil.example"}},
         403},
        {"origin of another port",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", "http://" + other}},
         403},
        {"https origin",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", "https://" + h}},
         403},
        {"null origin",
         "POST",
         "/api/call/Echo",
         {{"Host", h}, {"Cookie", cookie}, {"Origin", "null"}},
         403},
    };
    for (const auto& c : cases) {
        auto r = RawRequest(port_, c.method, c.path, c.headers, R"(["x", 1])");
        EXPECT_EQ(r.Status, c.status) << c.name << ": " << r.Body;
        // A refused request must never reach the method, so no result field may appear in its
        // body.
        if (c.status == 403) {
            EXPECT_EQ(r.Body.find("\"result\""), std::string::npos) << c.name;
        }
    }
}

TEST_F(BridgeTest, TheTokenAddressSetsTheCookieAndRedirects) {
    Start();
    // Without a cookie, the token in the query earns one.
    auto r = RawRequest(port_, "GET", "/?token=" + token_, {{"Host", host()}});
    EXPECT_EQ(r.Status, 303);
    EXPECT_EQ(r.Header("location"), "/");
    EXPECT_EQ(r.Header("set-cookie"),
              "vestrel_token=" + token_ + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(r.Header("cache-control"), "no-store");

    // The cookie as a browser would send it back.
    std::string cookie = r.Header("set-cookie").substr(0, r.Header("set-cookie").find(';'));
    auto called = RawRequest(port_, "POST", "/api/call/Echo",
                             {{"Host", host()}, {"Cookie", cookie}}, R"(["x", 1])");
    EXPECT_EQ(called.Status, 200);

    // A different token, the token with one extra character, and an empty token are all refused,
    // and none of them sets a cookie.
    for (std::string wrong : {std::string(64, 'a'), token_ + "a", std::string()}) {
        auto refused = RawRequest(port_, "GET", "/?token=" + wrong, {{"Host", host()}});
        EXPECT_EQ(refused.Status, 403) << wrong;
        EXPECT_EQ(refused.Header("set-cookie"), "") << wrong;
    }
}

TEST_F(BridgeTest, ServesThePageFilesFromMemory) {
    Start();
    auto index = RawRequest(port_, "GET", "/", {{"Host", host()}});
    EXPECT_EQ(index.Status, 200);
    // "/" is answered with the /index.html file.
    EXPECT_EQ(index.Body, kPage[0].Data);
    EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
    auto script = RawRequest(port_, "GET", "/app.js", {{"Host", host()}});
    EXPECT_EQ(script.Body, "console.log(1)");
    EXPECT_EQ(script.Header("content-type"), "text/javascript; charset=utf-8");
    // nosniff tells the browser to keep the declared content type.
    EXPECT_EQ(script.Header("x-content-type-options"), "nosniff");
}

TEST(BridgeShellPage, TheBuiltInPageIsServedByDefault) {
    auto options = fastOptions();
    // An empty Page makes the shell serve BuiltInPage(), whose /index.html entry is looked up
    // below. Start({}) registers no methods.
    options.Page = {};
    BridgeShell bridge(options);
    ASSERT_TRUE(bridge.Start({}));
    auto built = shell::BuiltInPage();
    auto index =
        std::find_if(built.begin(), built.end(), [](auto& f) { return f.Path == "/index.html"; });
    ASSERT_NE(index, built.end());
    auto r = RawRequest(bridge.Port(), "GET", "/",
                        {{"Host", "127.0.0.1:" + std::to_string(bridge.Port())}});
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, index->Data);
}

TEST_F(BridgeTest, EventsReachEveryPageAsServerSentEvents) {
    auto options = fastOptions();
    // A keep-alive every 100 ms keeps the wait for ': keep-alive' below short.
    options.Timing.KeepAliveComment = 100ms;
    Start(options);
    auto first = openStream();
    auto second = openStream();
    EXPECT_EQ(shell_->ConnectedPages(), 2u);
    // Emit is called from a thread other than the one that opened the streams.
    std::thread([&] {
        shell_->Emit("device:offline", Json{{"device_id", "d1"}});
        shell_->Emit("scan:done", nullptr);
        shell_->Emit("scan:progress", Json{{"text", "a\nb"}});
    }).join();
    // Each stream gets every event as an event line, a data line and a blank line, in the order
    // they were emitted.
    for (auto* reader : {first.get(), second.get()}) {
        EXPECT_TRUE(
            reader->WaitFor("event: device:offline\ndata: {\"device_id\":\"d1\"}\n\n", 10s));
        EXPECT_TRUE(reader->WaitFor("event: scan:done\ndata: null\n\n", 10s));
        // A line break inside a text stays escaped, so the event keeps one data line.
        EXPECT_TRUE(reader->WaitFor("event: scan:progress\ndata: {\"text\":\"a\\nb\"}\n\n", 10s));
        EXPECT_TRUE(reader->WaitFor(": keep-alive\n\n", 10s));
        EXPECT_NE(reader->Text().find("Content-Type: text/event-stream"), std::string::npos);
    }
}

TEST_F(BridgeTest, StopEndsOpenStreamsCleanly) {
    Start();
    auto reader = openStream();
    shell_->Stop();
    // Stop closes the stream that is still open.
    EXPECT_TRUE(reader->WaitClosed(10s));
    // The stream ended with the last chunk rather than being cut off.
    EXPECT_NE(reader->Text().find("\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_EQ(shell_->ConnectedPages(), 0u);
    RawConnection after(port_);
    // The listening port is closed after Stop.
    EXPECT_FALSE(after.Connected());
}

// These are shared between tests. The sink can run on server threads, so lines are added and read
// under the mutex.
std::mutex logMu;
std::vector<std::string> logLines;
void captureLog(std::string_view line) {
    std::lock_guard lock(logMu);
    logLines.emplace_back(line);
}

TEST_F(BridgeTest, AStalledPageIsDroppedInsteadOfBlockingEmit) {
    auto options = fastOptions();
    // A queue limit of 256 KiB per page.
    options.Limits.MaxQueuedBytes = 256 << 10;
    Start(options);
    // A page that asks for events and never reads them.
    RawConnection stalled(port_);
    stalled.Send("GET /api/events HTTP/1.1\r\nHost: " + host() +
                 "\r\nCookie: vestrel_token=" + token_ + "\r\n\r\n");
    // This raw request has no ': connected' wait, so the test polls for up to about 5 s (1000 × 5
    // ms) for the page to register.
    for (int i = 0; i < 1000 && shell_->ConnectedPages() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(shell_->ConnectedPages(), 1u);
    SetLogSink(captureLog);
    // 400 events of 64 KiB each come to about 25 MiB, about a hundred times the 256 KiB queue
    // limit.
    std::string big(64 << 10, 'x');
    // Far more than the socket buffers and the queue limit together: Emit must neither
    // block nor keep everything.
    for (int i = 0; i < 400; ++i) shell_->Emit("bulk", Json{{"i", i}, {"fill", big}});
    SetLogSink(nullptr);
    // The stalled page has been dropped, and a log line with the fixed message records this.
    EXPECT_EQ(shell_->ConnectedPages(), 0u);
    {
        std::lock_guard lock(logMu);
        EXPECT_TRUE(std::any_of(logLines.begin(), logLines.end(), [](auto& l) {
            return l.find("[shell] 页面接收事件太慢") != std::string::npos;
        }));
    }
    std::string received;
    // The server closes the dropped connection, so reading it reaches end-of-stream.
    EXPECT_TRUE(stalled.ReadToEnd(received, 30000ms)) << "the dropped stream stayed open";

    // Dropping one page leaves Emit working for pages that connect later.
    auto fresh = openStream();
    shell_->Emit("after", Json{{"ok", true}});
    EXPECT_TRUE(fresh->WaitFor("event: after\n", 10s));
}

TEST_F(BridgeTest, TheOldestStreamMakesWayWhenTooManyAreOpen) {
    auto options = fastOptions();
    // With at most two streams, opening the third closes the oldest.
    options.Limits.MaxStreams = 2;
    Start(options);
    auto oldest = openStream();
    auto middle = openStream();
    auto newest = openStream();
    EXPECT_TRUE(oldest->WaitClosed(10s));
    // The two remaining streams get the event, and the count stays at the limit.
    shell_->Emit("x", 1);
    EXPECT_TRUE(middle->WaitFor("event: x\n", 10s));
    EXPECT_TRUE(newest->WaitFor("event: x\n", 10s));
    EXPECT_EQ(shell_->ConnectedPages(), 2u);
}

TEST_F(BridgeTest, ConcurrentCallsAndOpenStreamsDoNotStarveEachOther) {
    constexpr int kCalls = 50, kStreams = 10;
    std::latch allInside(kCalls);
    std::atomic<int> inside{0};
    // Each call increments inside before counting down the latch, and try_wait succeeds only after
    // all 50 have counted down, so every call that returns sees inside equal to 50. If the server
    // ran fewer than 50 calls at once, the calls that were running would wait for ever, and the 60
    // s deadline turns that into an error.
    methods_["Gather"] = app::Bind([&]() -> Result<int64_t> {
        inside++;
        std::this_thread::sleep_for(200ms);
        allInside.count_down();
        // Succeeds only when every call runs at the same time as the others.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!allInside.try_wait()) {
            if (std::chrono::steady_clock::now() > deadline)
                return Fail("not all calls ran at once");
            std::this_thread::sleep_for(5ms);
        }
        return int64_t(inside.load());
    });
    Start();
    std::vector<std::unique_ptr<StreamReader>> streams;
    // Ten streams stay open throughout, so the calls must be served while the streams hold their
    // connections.
    for (int i = 0; i < kStreams; ++i) streams.push_back(openStream());
    std::vector<std::future<RawResponse>> calls;
    for (int i = 0; i < kCalls; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return call("Gather", "[]"); }));
    // This event is sent while the calls are still blocked and must still reach every stream.
    shell_->Emit("during", 1);
    for (auto& c : calls) {
        auto r = c.get();
        EXPECT_EQ(r.Status, 200);
        EXPECT_EQ(parseJson(r.Body), (Json{{"result", kCalls}})) << r.Body;
    }
    shell_->Emit("after", 2);
    for (auto& s : streams) {
        EXPECT_TRUE(s->WaitFor("event: during\ndata: 1\n\n", 10s));
        EXPECT_TRUE(s->WaitFor("event: after\ndata: 2\n\n", 10s));
    }
}

TEST_F(BridgeTest, OversizedRequestsAreRefused) {
    auto options = fastOptions();
    // A 64 KiB limit. The body below is 64 KiB of x plus the four characters [""], 65540 bytes in
    // all.
    options.Limits.MaxRequestBytes = 64 << 10;
    std::atomic<bool> called = false;  // set on a server thread
    methods_["Take"] = app::Bind([&](std::string) { called = true; });
    Start(options);
    std::string body = "[\"" + std::string(64 << 10, 'x') + "\"]";
    auto r = call("Take", body);
    EXPECT_EQ(r.Status, 413);
    // The request is refused before the method runs.
    EXPECT_FALSE(called);
    // Only the large request was refused, and later calls still work.
    EXPECT_EQ(call("Take", R"(["small"])").Status, 200);
    EXPECT_TRUE(called);
}

TEST_F(BridgeTest, ASlowClientTimesOutWithoutHarm) {
    auto options = fastOptions();
    // A 300 ms read time-out.
    options.Timing.ReadTimeout = 300ms;
    Start(options);
    RawConnection silent(port_);
    RawConnection halfway(port_);
    ASSERT_TRUE(silent.Connected() && halfway.Connected());
    // Content-Length promises 100 bytes but only 4 are sent, so the server waits on the body until
    // the time-out.
    halfway.Send("POST /api/call/Echo HTTP/1.1\r\nHost: " + host() +
                 "\r\nCookie: vestrel_token=" + token_ + "\r\nContent-Length: 100\r\n\r\n[\"a\"");
    // Well within httplib's own default of 5 s: the shortened time-outs apply.
    std::string ignored;
    EXPECT_TRUE(halfway.ReadToEnd(ignored, 3000ms)) << "the server kept a half-sent request open";
    EXPECT_TRUE(silent.ReadToEnd(ignored, 3000ms)) << "the server kept a silent connection open";
    // Both stalled connections are closed and normal calls are still answered.
    EXPECT_EQ(call("Echo", R"(["b", 2])").Status, 200);
}

// Answers the page's dialog prompt as the page would.
class DialogTest : public BridgeTest {
  protected:
    // Returns the id of the first dialog prompt after checking its kind and title, or "" if no
    // prompt arrives within 10 s.
    std::string waitDialog(StreamReader& reader, const std::string& kind,
                           const std::string& title) {
        if (!reader.WaitFor("event: shell:dialog\n", 10s)) return "";
        std::smatch m;
        std::string text = reader.Text();
        // The payload is the single data line that follows the event line.
        std::regex form("event: shell:dialog\ndata: (\\{[^\n]*\\})\n\n");
        if (!std::regex_search(text, m, form)) return "";
        Json payload = parseJson(m[1]);
        EXPECT_EQ(payload.value("kind", ""), kind);
        EXPECT_EQ(payload.value("title", ""), title);
        return payload.value("id", "");
    }
    RawResponse answer(const std::string& id, const std::string& body) {
        return RawRequest(port_, "POST", "/api/dialog/" + id, authed(), body);
    }
};

TEST_F(DialogTest, FilesAreAnsweredThroughThePage) {
    Start();
    auto page = openStream();
    auto pending = std::async(std::launch::async, [&] { return call("SelectFiles", "[]"); });
    std::string id = waitDialog(*page, "files", "选择要发送的文件");
    ASSERT_FALSE(id.empty());
    // A paths value that is not a list gives 400, and the dialog keeps waiting for a valid answer.
    EXPECT_EQ(answer(id, R"({"paths": "x"})").Status, 400);  // refused; the dialog still waits
    EXPECT_EQ(answer("no-such-id", R"({"paths": []})").Status, 404);
    EXPECT_EQ(answer(id, R"({"paths": ["/home/u/a.txt", "/home/u/b c.txt"]})").Status, 200);
    // A dialog is removed once answered, so a late answer finds no such id.
    EXPECT_EQ(answer(id, R"({"paths": ["/late"]})").Status, 404);  // only the first answer counts
    auto r = pending.get();
    EXPECT_EQ(parseJson(r.Body), parseJson(R"({"result":["/home/u/a.txt","/home/u/b c.txt"]})"));
    // The page is told the dialog closed, with the dialog's id.
    EXPECT_TRUE(page->WaitFor("event: shell:dialog-closed\ndata: {\"id\":\"" + id + "\"}", 10s));
}

TEST_F(DialogTest, AFolderIsAnsweredAndCancelGivesEmpty) {
    Start();
    auto page = openStream();
    struct Case {
        const char* method;
        const char* kind;
        const char* title;
        const char* body;
        const char* result;
    } cases[] = {
        {"SelectFolder", "folder", "选择要发送的文件夹", R"({"path": "/home/u/photos"})",
         R"("/home/u/photos")"},
        {"SelectFolder", "folder", "选择要发送的文件夹", "{}", R"("")"},
        {"SelectFolder", "folder", "选择要发送的文件夹", "", R"("")"},
        {"SelectFiles", "files", "选择要发送的文件", R"({"paths": []})", "[]"},
        {"SelectFiles", "files", "选择要发送的文件", "null", "[]"},
    };
    // {} and an empty body both cancel a folder dialog with ""; [] and null both cancel a files
    // dialog with an empty list.
    for (const auto& c : cases) {
        size_t before = page->Count("event: shell:dialog\n");
        auto pending = std::async(std::launch::async, [&] { return call(c.method, "[]"); });
        // The count is taken before the call and the wait is for before + 1, so the prompt read is
        // this case's and not an older one.
        ASSERT_TRUE(page->WaitFor("event: shell:dialog\n", 10s, before + 1));
        // The newest prompt's id.
        std::string text = page->Text();
        size_t at = text.rfind("event: shell:dialog\n");
        // 26 is the length of "event: shell:dialog\n" (20) plus "data: " (6), so the substring
        // runs from the start of the JSON to the next line break.
        Json payload = parseJson(text.substr(at + 26, text.find('\n', at + 26) - at - 26));
        EXPECT_EQ(payload.value("kind", ""), c.kind);
        EXPECT_EQ(answer(payload.value("id", ""), c.body).Status, 200) << c.body;
        EXPECT_EQ(parseJson(pending.get().Body), (Json{{"result", parseJson(c.result)}})) << c.body;
    }
}

TEST_F(DialogTest, WithoutAnswerTheDialogGivesUpEmpty) {
    auto options = fastOptions();
    options.Timing.DialogTimeout = 300ms;
    Start(options);
    // No page connected: empty at once, no prompt sent.
    EXPECT_EQ(shell_->OpenFilesDialog(StopSignal(), "t").value(), std::vector<std::string>{});
    auto page = openStream();
    // Timed out.
    EXPECT_EQ(shell_->OpenFolderDialog(StopSignal(), "t").value(), "");
    // Only the dialog that timed out sent a prompt. The first dialog had no page to send one to.
    EXPECT_EQ(page->Count("event: shell:dialog\n"), 1u);
    // The caller's stop signal fires.
    auto [ctx, cancel] = StopSignal::WithCancel(StopSignal());
    auto slowOptions = std::async(
        std::launch::async, [&, ctx = ctx] { return shell_->OpenFilesDialog(ctx, "t").value(); });
    // The wait is for the second prompt, so this dialog is already waiting when it is cancelled.
    ASSERT_TRUE(page->WaitFor("event: shell:dialog\n", 10s, 2));
    cancel.Cancel();
    EXPECT_EQ(slowOptions.get(), std::vector<std::string>{});
}

TEST_F(DialogTest, TheShellEndingEndsAWaitingDialog) {
    Start();
    auto page = openStream();
    auto pending =
        std::async(std::launch::async, [&] { return shell_->OpenFolderDialog(StopSignal(), "t"); });
    ASSERT_TRUE(page->WaitFor("event: shell:dialog\n", 10s));
    shell_->Stop();
    // Stop ends the waiting dialog with an empty folder.
    EXPECT_EQ(pending.get().value(), "");
}

TEST(BridgeShellStart, ATakenPortIsAnError) {
    BridgeShell first(fastOptions());
    ASSERT_TRUE(first.Start({}));
    auto options = fastOptions();
    // The second shell asks for the port the first one holds.
    options.Port = first.Port();
    BridgeShell second(options);
    auto started = second.Start({});
    ASSERT_FALSE(started);
    // The error names the taken port.
    EXPECT_NE(started.error().Text().find(std::to_string(first.Port())), std::string::npos);
}

// --- the headless Run ---

// Ends a Run that a failed assertion would otherwise leave blocking the test.
struct QuitOnExit {
    BridgeShell& shell;
    // In each test the guard is declared after the future, so it is destroyed first. It forces Run
    // to end before the future's destructor waits for it.
    ~QuitOnExit() { shell.RequestForcedQuit(); }
};

BridgeShell* signalTarget = nullptr;
// A signal handler receives only the signal number, so the target shell is held in a global.
void onSignal(int) {
    signalTarget->RequestQuit();
}

struct RunRecord {
    std::mutex mu;
    std::vector<std::string> steps;
    std::thread::id startupThread;
    // These start as true, so if a hook never runs the checks for false fail.
    bool startupCtxFired = true;
    bool shutdownCtxFired = true;
    int beforeClose = 0;
    // BeforeClose keeps the application open for this many calls. With keepOpenTimes 1, the first
    // call gives 1 <= 1, which is true, and the second gives 2 <= 1, which is false.
    int keepOpenTimes = 0;
    void add(std::string step) {
        std::lock_guard lock(mu);
        steps.push_back(std::move(step));
    }
};

app::ShellHooks recordingHooks(RunRecord& rec) {
    app::ShellHooks hooks;
    hooks.Startup = [&rec](const StopSignal& ctx) {
        std::lock_guard lock(rec.mu);
        rec.startupThread = std::this_thread::get_id();
        rec.startupCtxFired = ctx.Stopped();
        rec.steps.push_back("startup");
    };
    hooks.BeforeClose = [&rec](const StopSignal&) {
        std::lock_guard lock(rec.mu);
        rec.steps.push_back("before-close");
        return ++rec.beforeClose <= rec.keepOpenTimes;
    };
    hooks.Shutdown = [&rec](const StopSignal& ctx) {
        std::lock_guard lock(rec.mu);
        rec.shutdownCtxFired = ctx.Stopped();
        rec.steps.push_back("shutdown");
    };
    return hooks;
}

class HeadlessRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vestrel-run-XXXXXX").string();
        // mkdtemp fills in the template, and the address file is placed in this folder.
        dir_ = ::mkdtemp(tmpl.data());
        options_ = fastOptions();
        options_.PageUrlFile = (dir_ / "vestrel-page-url").string();
        // The printed address is captured rather than written out, and any waiter is woken.
        options_.PrintPageUrl = [this](const std::string& line) {
            std::lock_guard lock(mu_);
            printed_.push_back(line);
            cv_.notify_all();
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string waitPrinted() {
        std::unique_lock lock(mu_);
        // Waits at most 10 s for the first printed line, and returns "" if none comes.
        cv_.wait_for(lock, 10s, [&] { return !printed_.empty(); });
        return printed_.empty() ? "" : printed_.front();
    }

    fs::path dir_;
    shell::BridgeOptions options_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> printed_;
};

TEST_F(HeadlessRunTest, RunPublishesTheAddressAndEndsOnlyWhenBeforeCloseLetsGo) {
    {
        std::lock_guard lock(logMu);
        // Lines from earlier tests are cleared so that only this Run's lines are checked.
        logLines.clear();
    }
    SetLogSink(captureLog);
    // The sink is restored when the test returns, including after a failed ASSERT.
    struct RestoreLog {
        ~RestoreLog() { SetLogSink(nullptr); }
    } restoreLog;
    BridgeShell bridge(options_);
    RunRecord rec;
    // The first BeforeClose keeps Run open and the second lets it end.
    rec.keepOpenTimes = 1;
    app::MethodTable methods{{"Echo", app::Bind([](std::string s) { return s; })}};
    auto run = std::async(std::launch::async, [&] {
        // Run blocks until a quit, so it runs on a thread of its own.
        auto status = bridge.Run(app::WindowOptions{"Vestrel", 1100, 700, 800, 550},
                                 recordingHooks(rec), methods);
        return std::make_pair(status.has_value(), std::this_thread::get_id());
    });
    QuitOnExit guard{bridge};
    std::string url = waitPrinted();
    ASSERT_EQ(url, bridge.PageUrl());

    // The address file holds the same line and only its owner can read it.
    struct stat st {};
    ASSERT_EQ(::stat(options_.PageUrlFile->c_str(), &st), 0);
    // Read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream file(*options_.PageUrlFile);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, url);

    auto r = RawRequest(bridge.Port(), "POST", "/api/call/Echo",
                        {{"Host", "127.0.0.1:" + std::to_string(bridge.Port())},
                         {"Cookie", "vestrel_token=" + url.substr(url.find("token=") + 6)}},
                        R"(["hi"])");
    EXPECT_EQ(parseJson(r.Body), parseJson(R"({"result":"hi"})"));

    bridge.Quit();  // BeforeClose keeps the application running
    // Waits up to about 5 s for the first BeforeClose call.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(rec.mu);
            if (rec.beforeClose == 1) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // Run is still going 200 ms later, and the shell's context has not been stopped.
    EXPECT_EQ(run.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(bridge.ShellContext().Stopped());

    bridge.Quit();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    auto [ok, runThread] = run.get();
    EXPECT_TRUE(ok);
    // BeforeClose runs once for each Quit, and Shutdown comes only after it lets go.
    EXPECT_EQ(rec.steps,
              (std::vector<std::string>{"startup", "before-close", "before-close", "shutdown"}));
    // Startup runs on a thread other than Run's.
    EXPECT_NE(rec.startupThread, runThread);
    EXPECT_FALSE(rec.startupCtxFired);
    EXPECT_FALSE(rec.shutdownCtxFired);  // fired only after Shutdown
    EXPECT_TRUE(bridge.ShellContext().Stopped());
    // Run removes the address file when it ends.
    EXPECT_FALSE(fs::exists(*options_.PageUrlFile));
    {
        // The token reaches standard output and the file, never the log.
        std::lock_guard lock(logMu);
        std::string token = url.substr(url.find("token=") + 6);
        EXPECT_FALSE(logLines.empty());
        for (const auto& l : logLines) EXPECT_EQ(l.find(token), std::string::npos) << l;
    }
    RawConnection after(bridge.Port());
    // The server's port is closed once Run returns.
    EXPECT_FALSE(after.Connected());
}

TEST_F(HeadlessRunTest, ASignalHandlerCanAskToQuit) {
    BridgeShell bridge(options_);
    RunRecord rec;
    signalTarget = &bridge;
    // Value-initialised, so the mask and flags are empty. old keeps the previous handler for
    // restoring afterwards.
    struct sigaction action {
    }, old{};
    action.sa_handler = onSignal;
    ::sigaction(SIGUSR1, &action, &old);
    auto run = std::async(std::launch::async,
                          [&] { return bridge.Run({}, recordingHooks(rec), {}).has_value(); });
    QuitOnExit guard{bridge};
    ASSERT_FALSE(waitPrinted().empty());
    ::kill(::getpid(), SIGUSR1);
    EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(run.get());
    EXPECT_EQ(rec.steps.back(), "shutdown");
    // keepOpenTimes is 0, so the one BeforeClose call lets Run end.
    EXPECT_EQ(rec.beforeClose, 1);
}

TEST_F(HeadlessRunTest, AForcedQuitSkipsBeforeClose) {
    BridgeShell bridge(options_);
    RunRecord rec;
    // BeforeClose would keep Run open a hundred times, but a forced quit never calls it.
    rec.keepOpenTimes = 100;
    auto run = std::async(std::launch::async,
                          [&] { return bridge.Run({}, recordingHooks(rec), {}).has_value(); });
    QuitOnExit guard{bridge};
    ASSERT_FALSE(waitPrinted().empty());
    bridge.RequestForcedQuit();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(rec.beforeClose, 0);
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"startup", "shutdown"}));
}

TEST_F(HeadlessRunTest, MessageBoxesAnswerTheirHeadlessAnswer) {
    BridgeShell bridge(options_);
    app::MessageBoxRequest request;
    request.Caption = "关闭确认";
    request.Text = "最小化到托盘 or 退出？";
    request.Buttons = app::BoxButtons::YesNoCancel;
    // Headless, the box returns HeadlessAnswer at once and prints the caption and text to standard
    // error.
    request.HeadlessAnswer = app::BoxAnswer::No;
    ::testing::internal::CaptureStderr();
    auto answer = bridge.MessageBox(request);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, app::BoxAnswer::No);
    EXPECT_NE(err.find("关闭确认"), std::string::npos);
    EXPECT_NE(err.find("最小化到托盘 or 退出？"), std::string::npos);
}

}  // namespace

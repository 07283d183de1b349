// The loopback bridge from outside its page. Single hostile requests (no token, wrong
// token, foreign Host or Origin, oversized body, one slow client) are covered by the
// bridge's own tests; here many clients at once hold more connections than the bridge
// has threads and never finish their requests. They are timed out, and the page's next
// call is answered without harm.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/binding.h"
#include "shell/bridge_shell.h"
#include "shell/raw_http.h"

using namespace vestrel;
using namespace vestrel::testing;
using namespace std::chrono_literals;

TEST(BridgeFlood, MoreStalledClientsThanThreadsAreTimedOutAndThePageIsServed) {
    shell::BridgeOptions o;
    static const shell::PageFile page[] = {{"/index.html", "text/html", "<p>x</p>"}};
    o.Page = page;
    o.PageUrlFile = "";
    o.Timing.ReadTimeout = 500ms;
    o.Timing.WriteTimeout = 500ms;
    o.Timing.IdleConnection = 1s;
    o.Timing.StreamPoll = 50ms;
    o.Limits.Threads = 16;
    shell::BridgeShell bridge(o);
    app::MethodTable methods;
    methods["Echo"] = app::Bind([](std::string s) { return s; });
    ASSERT_TRUE(bridge.Start(methods).has_value());
    std::smatch m;
    std::string url = bridge.PageUrl();
    ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))")));
    int port = std::stoi(m[1]);
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<std::pair<std::string, std::string>> authed = {
        {"Host", host}, {"Cookie", "vestrel_token=" + m[2].str()}};

    // Four times as many as there are threads: half silent, half stopping halfway
    // through a request that carries the right token.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 64; ++i) {
        auto c = std::make_unique<RawConnection>(port);
        ASSERT_TRUE(c->Connected());
        if (i % 2 == 1) {
            c->Send("POST /api/call/Echo HTTP/1.1\r\nHost: " + host +
                    "\r\nCookie: " + authed[1].second + "\r\nContent-Length: 1000\r\n\r\n[\"a");
        }
        stalled.push_back(std::move(c));
    }
    // The page's call waits at most for the stalled ones' time-outs.
    auto started = Clock::now();
    auto r = RawRequest(port, "POST", "/api/call/Echo", authed, R"(["still here"])", 10000ms);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, R"({"result":"still here"})");
    EXPECT_LT(Clock::now() - started, 5s);
    // Every stalled connection was closed by the bridge, none got an answer of a call.
    for (auto& c : stalled) {
        std::string got;
        EXPECT_TRUE(c->ReadToEnd(got, 5000ms)) << "a stalled connection stayed open";
        EXPECT_EQ(got.find("\"result\""), std::string::npos);
    }
    bridge.Stop();
}

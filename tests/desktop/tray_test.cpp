// The tray's menu and its start/stop states. The icon itself needs a display and a
// session bus: tests/gui covers it.
#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "base/stop_signal.h"
#include "platform/gui_loop.h"
#include "support/log_capture.h"

namespace vestrel::desktop {
namespace {

TEST(TrayMenu, EntriesInOrderWithTheirActions) {
    std::atomic<int> shown = 0, quits = 0;
    std::atomic<std::thread::id> checkThread;
    Event checked;
    TrayActions actions{
        .ShowWindow = [&] { ++shown; },
        .CheckForUpdate =
            [&] {
                checkThread = std::this_thread::get_id();
                checked.Set();
            },
        .Quit = [&] { ++quits; },
    };
    auto menu = TrayMenu(actions);
    ASSERT_EQ(menu.size(), 5u);
    EXPECT_EQ(menu[0].Text, "打开 Vestrel");
    EXPECT_EQ(menu[1].Text, "");
    EXPECT_EQ(menu[2].Text, "检查更新");
    EXPECT_EQ(menu[3].Text, "");
    EXPECT_EQ(menu[4].Text, "退出");
    EXPECT_FALSE(menu[1].Run);
    EXPECT_FALSE(menu[3].Run);

    menu[0].Run();
    EXPECT_EQ(shown, 1);
    menu[4].Run();
    EXPECT_EQ(quits, 1);
    // The update check leaves the menu's thread at once.
    menu[2].Run();
    ASSERT_TRUE(checked.WaitFor(std::chrono::seconds(10)));
    EXPECT_NE(checkThread.load(), std::this_thread::get_id());
    EXPECT_EQ(shown, 1);
}

TEST(TrayMenu, MissingActionsDoNothing) {
    for (auto& entry : TrayMenu({}))
        if (entry.Run) entry.Run();
}

// A GUI loop that the test turns by hand.
class ManualLoop {
  public:
    ManualLoop() {
        platform::SetGuiLoop(
            [this](std::function<void()> job) { jobs_.push_back(std::move(job)); });
    }
    ~ManualLoop() { platform::SetGuiLoop({}); }
    size_t Pending() const { return jobs_.size(); }
    void RunAll() {
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
        }
    }

  private:
    std::deque<std::function<void()>> jobs_;
};

TEST(Tray, WithoutGuiLoopThereIsNoIcon) {
    testing::LogCapture log;
    Tray tray;
    EXPECT_FALSE(tray.Start({}));
    EXPECT_FALSE(tray.Shown());
    ASSERT_EQ(log.Get().size(), 1u);
    EXPECT_NE(log.Get()[0].find("[tray]"), std::string::npos);
    tray.Stop();
}

TEST(Tray, StopBeforeStartDoesNothing) {
    ManualLoop loop;
    Tray tray;
    tray.Stop();
    EXPECT_EQ(loop.Pending(), 0u);
    // The tray can still start afterwards.
    EXPECT_TRUE(tray.Start({}));
    EXPECT_EQ(loop.Pending(), 1u);
    tray.Stop();
    loop.RunAll();
    EXPECT_FALSE(tray.Shown());
}

TEST(Tray, StopBeforeTheLoopCreatesTheIconCancelsIt) {
    ManualLoop loop;
    Tray tray;
    ASSERT_TRUE(tray.Start({}));
    tray.Stop();
    // The creation job finds the tray stopped and makes nothing (no GTK call here).
    loop.RunAll();
    EXPECT_FALSE(tray.Shown());
    EXPECT_FALSE(tray.Start({}));  // once only
    EXPECT_EQ(loop.Pending(), 0u);
}

}  // namespace
}  // namespace vestrel::desktop

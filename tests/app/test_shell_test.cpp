// The test double must behave like the real shells where App depends on it.
#include "support/test_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/binding.h"

using namespace vestrel;
using namespace std::chrono_literals;
using vestrel::testing::TestShell;

// BeforeClose returns true only on its first call, so Quit leaves the run going and the later
// Close ends it, with BeforeClose counted twice.
TEST(TestShell, RunsTheHooksInTheOrderOfTheRealShell) {
    TestShell shell;
    std::atomic<int> beforeClose{0};
    std::thread::id startupThread;
    bool shutdownSawFiredCtx = true;
    app::ShellHooks hooks;
    hooks.Startup = [&](const StopSignal&) { startupThread = std::this_thread::get_id(); };
    hooks.BeforeClose = [&](const StopSignal&) { return ++beforeClose == 1; };  // keep open once
    hooks.Shutdown = [&](const StopSignal& ctx) { shutdownSawFiredCtx = ctx.Stopped(); };
    app::MethodTable methods{{"Twice", app::Bind([](int64_t n) { return 2 * n; })}};

    // Runs the shell off the calling thread with window options, the hooks and one method; Startup
    // then runs on that other thread, as the next check shows.
    ASSERT_TRUE(shell.RunInBackground({"Vestrel", 1100, 700, 800, 550}, hooks, methods));
    EXPECT_NE(startupThread, std::this_thread::get_id());
    EXPECT_EQ(shell.Options()->Title, "Vestrel");
    EXPECT_EQ(shell.Call("Twice", json::Json::array({21})).value(), 42);
    // A name absent from the method table gives an error result.
    EXPECT_FALSE(shell.Call("Missing"));

    shell.Quit();
    EXPECT_FALSE(shell.WaitRunEnded(200ms));  // BeforeClose kept it running
    shell.Close();
    ASSERT_TRUE(shell.WaitRunEnded(10s));
    EXPECT_EQ(beforeClose, 2);
    EXPECT_EQ(shell.QuitCount(), 1);
    // Two close requests match the two BeforeClose calls, one from Quit and one from Close.
    EXPECT_EQ(shell.CloseRequests(), 2);
    // Shutdown saw its stop signal not yet fired, while the shell's own context is stopped once
    // the run is over.
    EXPECT_FALSE(shutdownSawFiredCtx);
    EXPECT_TRUE(shell.ShellContext().Stopped());
}

TEST(TestShell, RecordsWhatAppAsksAndAnswersAsConfigured) {
    TestShell shell;
    // An event emitted on another thread reaches WaitForEvent with its null payload; an event
    // never emitted gives an empty result after the 50 ms wait.
    std::thread emitter([&] { shell.Emit("scan:done", nullptr); });
    EXPECT_EQ(shell.WaitForEvent("scan:done", 10s), json::Json(nullptr));
    emitter.join();
    EXPECT_FALSE(shell.WaitForEvent("never", 50ms));

    // Answers are set in advance, a success for files and an error for folders, and each dialog is
    // recorded with its kind and title in call order.
    shell.SetFilesAnswer(std::vector<std::string>{"/a"});
    shell.SetFolderAnswer(Fail("对话框失败"));
    EXPECT_EQ(shell.OpenFilesDialog(StopSignal(), "选择要发送的文件").value(),
              std::vector<std::string>{"/a"});
    EXPECT_EQ(shell.OpenFolderDialog(StopSignal(), "选择接收保存目录").error().Text(),
              "对话框失败");
    ASSERT_EQ(shell.Dialogs().size(), 2u);
    EXPECT_EQ(shell.Dialogs()[1].Kind, "folder");
    EXPECT_EQ(shell.Dialogs()[1].Title, "选择接收保存目录");

    // A held dialog gives up empty when its stop signal fires.
    shell.HoldDialogs(true);
    auto [ctx, cancel] = StopSignal::WithCancel(StopSignal());
    auto held =
        std::async(std::launch::async, [&, ctx = ctx] { return shell.OpenFilesDialog(ctx, "t"); });
    EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
    cancel.Cancel();
    EXPECT_EQ(held.get().value(), std::vector<std::string>{});

    // Queued answers are used first; once the queue is empty the request's HeadlessAnswer comes
    // back, and both boxes are recorded.
    shell.QueueBoxAnswers({app::BoxAnswer::Yes});
    app::MessageBoxRequest box;
    box.HeadlessAnswer = app::BoxAnswer::Cancel;
    EXPECT_EQ(shell.MessageBox(box), app::BoxAnswer::Yes);
    EXPECT_EQ(shell.MessageBox(box), app::BoxAnswer::Cancel);
    EXPECT_EQ(shell.Boxes().size(), 2u);

    shell.Hide();
    EXPECT_FALSE(shell.Visible());
    shell.Show();
    EXPECT_TRUE(shell.Visible());
    // Hide and Show are counted separately, once each here.
    EXPECT_EQ(shell.HideCount(), 1);
    EXPECT_EQ(shell.ShowCount(), 1);
}

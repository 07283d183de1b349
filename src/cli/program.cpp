// Running the whole program: `vestrel` with no sub-command.
#include "cli/program.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app.h"
#include "platform/single_instance.h"
#include "shell/bridge_shell.h"
#include "shell/new_shell.h"

namespace vestrel::cli {

namespace {

std::atomic<shell::BridgeShell*> quitTarget{nullptr};
std::atomic<int> quitSignals{0};

void onQuitSignal(int) {
    auto* target = quitTarget.load();
    if (!target) return;
    // A second interrupt ends the program without asking anything.
    if (quitSignals.fetch_add(1) == 0)
        target->RequestQuit();
    else
        target->RequestForcedQuit();
}

constexpr const char* alreadyRunning = "Vestrel 已经在运行中！\n请在任务栏找到已运行的窗口。";

}  // namespace

int RunProgram(const ProgramOptions& options) {
    shell::BridgeOptions bridgeOptions;
    bridgeOptions.Port = options.UiPort;
    // The window when this build has one and a display opens; headless otherwise.
    auto shellPtr = shell::NewShell(
        options.Headless ? shell::ShellMode::Headless : shell::ShellMode::Auto, bridgeOptions);
    app::Shell& shell = *shellPtr;

    auto lock = platform::AcquireInstanceLock();
    if (lock && !*lock) {
        app::MessageBoxRequest box;
        box.Text = alreadyRunning;
        box.Caption = "提示";
        box.Buttons = app::BoxButtons::Ok;
        box.Icon = app::BoxIcon::Information;
        box.DefaultButton = app::BoxAnswer::Ok;
        box.HeadlessAnswer = app::BoxAnswer::Ok;
        shell.MessageBox(box);
        return 0;
    }

    app::App application(shell);
    // The window handles SIGINT and SIGTERM itself; headless, they ask the bridge to quit.
    auto* bridge = dynamic_cast<shell::BridgeShell*>(shellPtr.get());
    if (bridge) {
        quitTarget = bridge;
        struct sigaction sa{};
        sa.sa_handler = onQuitSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }

    auto result = shell.Run(application.Window(), application.Hooks(), application.Methods());
    quitTarget = nullptr;
    if (!result) std::fprintf(stderr, "Error: %s\n", result.error().Text().c_str());
    return 0;
}

}  // namespace vestrel::cli

// Runs the window the way the application does, with a few stand-in methods, so the GUI
// script tests can drive it under Xvfb: the single-instance box, the close behaviour
// read from <state>/close_behavior at every close, the close question, and the tray
// with its quit confirmation. Writes the bridge's token to <state>/token (mode 0600)
// and its port to <state>/port for the test's own calls.
//
//   gtk_shell_driver <state folder> [--probe-page]
//
// --probe-page serves a page that calls Echo and answers an event through Echo, so
// the log shows that the window's page reaches the methods and the event stream.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell.h"
#include "base/log.h"
#include "desktop/tray.h"
#include "platform/single_instance.h"
#include "shell/gtk_shell.h"

using namespace vestrel;
using app::BoxAnswer;
using app::BoxButtons;
using app::BoxIcon;

namespace {

// Reads the whole file and trims trailing newlines and spaces, so a file written as "quit" plus a
// newline still compares equal to "quit". A missing or unreadable file gives an empty string,
// which matches neither word in BeforeClose and leads to the close question.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Writes the text with a trailing newline, which readFile trims when reading it back, then narrows
// the file to owner read and write.
void writePrivate(const std::string& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
    ::chmod(path.c_str(), 0600);
}

// Calls Echo with a one-element JSON array and shows result[0]. On each probe:tick event it shows
// the event's text field and calls Echo again, so the driver log gets one Echo line from loading
// and one per event received.
constexpr std::string_view kProbePage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>probe</title></head>
<body style="font-size:28px">
<p id="call">等待方法……</p><p id="event">等待事件……</p>
<script>
function echo(text) {
  return fetch('/api/call/Echo', {method: 'POST', body: JSON.stringify([text])}).then(r => r.json());
}
echo('页面调用成功').then(j => { document.getElementById('call').textContent = '方法：' + j.result[0]; });
new EventSource('/api/events').addEventListener('probe:tick', e => {
  document.getElementById('event').textContent = '事件：' + JSON.parse(e.data).text;
  echo('事件已收到');
});
</script></body></html>
)";
// The only file the probe page serves, at /index.html; it is handed to the bridge only when
// --probe-page is given.
const shell::PageFile kProbeFiles[] = {{"/index.html", "text/html; charset=utf-8", kProbePage}};

// The switch names all five answers, so "?" appears only for a value outside the enumeration.
const char* answerName(BoxAnswer answer) {
    switch (answer) {
        case BoxAnswer::Ok:
            return "ok";
        case BoxAnswer::Cancel:
            return "cancel";
        case BoxAnswer::Yes:
            return "yes";
        case BoxAnswer::No:
            return "no";
        case BoxAnswer::Closed:
            return "closed";
    }
    return "?";
}

}  // namespace

// Exit codes: 2 for a bad command line or no display, 1 when the window fails to run, 0 otherwise,
// including a refused second instance.
int main(int argc, char** argv) {
    // The flag counts only as the second argument with exactly three arguments; any other extra
    // argument is a usage error.
    bool probe = argc == 3 && std::string_view(argv[2]) == "--probe-page";
    if (argc != 2 && !probe) {
        std::fputs("usage: gtk_shell_driver <state folder> [--probe-page]\n", stderr);
        return 2;
    }
    std::string state = argv[1];
    if (!shell::GtkShell::OpenDisplay()) {
        std::fputs("no display\n", stderr);
        return 2;
    }
    shell::GtkShellOptions options;
    if (probe) options.Bridge.Page = kProbeFiles;
    shell::GtkShell shell(options);

    // Only a lock result that succeeded and reports false (another instance holds it) shows the
    // notice and exits. A failure to check the lock carries on as the first instance. The lock
    // object lives until main returns.
    auto lock = platform::AcquireInstanceLock();
    if (lock && !*lock) {
        BoxAnswer answer =
            shell.MessageBox({"Vestrel 已经在运行中！\n请在任务栏找到已运行的窗口。", "提示",
                              BoxButtons::Ok, BoxIcon::Information, BoxAnswer::Ok, BoxAnswer::Ok});
        Logf("driver", "second instance: {}", answerName(answer));
        return 0;
    }

    // Written by the tray's Quit action and read in BeforeClose, so a confirmed tray quit closes
    // the window without asking the close question.
    std::atomic<bool> forceQuit{false};
    desktop::Tray tray;
    desktop::TrayActions trayActions{
        .ShowWindow = [&] { shell.Show(); },
        .CheckForUpdate =
            [&] {
                // Stands in for the updater's answer when there is no newer version.
                shell.MessageBox({"当前已是最新版本", "检查更新", BoxButtons::Ok,
                                  BoxIcon::Information, BoxAnswer::Ok, BoxAnswer::Ok});
            },
        .Quit =
            [&] {
                // Any answer but Yes keeps the program running; closing the box gives Closed,
                // which is also not Yes.
                BoxAnswer answer = shell.MessageBox(
                    {desktop::kQuitConfirmText, desktop::kQuitConfirmCaption, BoxButtons::YesNo,
                     BoxIcon::Question, BoxAnswer::No, BoxAnswer::Closed});
                Logf("driver", "quit confirmation: {}", answerName(answer));
                if (answer != BoxAnswer::Yes) return;
                // Set before Quit so that the close Quit starts passes straight through
                // BeforeClose.
                forceQuit = true;
                shell.Quit();
            },
    };

    // Echo returns its arguments unchanged, so the probe page reads back its own text as
    // result[0].
    app::MethodTable methods{
        {"Echo",
         [](const json::Json& args) -> Result<json::Json> {
             Logf("driver", "Echo: {}", json::Dump(args));
             return args;
         }},
        {"PickFiles",
         [&](const json::Json&) -> Result<json::Json> {
             auto paths = shell.OpenFilesDialog(shell.ShellContext(), "选择要发送的文件");
             // A failed dialog becomes the method's error for the caller instead of a result.
             if (!paths) return Fail(paths.error());
             return json::Json(*paths);
         }},
        {"PickFolder",
         [&](const json::Json&) -> Result<json::Json> {
             auto path = shell.OpenFolderDialog(shell.ShellContext(), "选择接收保存目录");
             if (!path) return Fail(path.error());
             return json::Json(*path);
         }},
    };

    // Declared outside the hooks so it can be joined after Run returns.
    std::thread ticker;
    app::ShellHooks hooks{
        .Startup =
            [&](const StopSignal& shellContext) {
                if (probe) {
                    // One event as soon as the page listens.
                    ticker = std::thread([&shell, shellContext] {
                        while (shell.Bridge().ConnectedPages() == 0)
                            if (shellContext.WaitFor(std::chrono::milliseconds(50))) return;
                        shell.Emit("probe:tick", json::Json{{"text", "收到"}});
                    });
                }
                std::string url = shell.Bridge().PageUrl();
                // The token file gets everything after "token=" in the page URL.
                writePrivate(state + "/token", url.substr(url.find("token=") + 6));
                writePrivate(state + "/port", std::to_string(shell.Bridge().Port()));
                // The tray is started in Startup and stopped in Shutdown, so it exists only while
                // the window runs.
                tray.Start(trayActions);
                Logf("driver", "startup");
            },
        .Shutdown =
            [&](const StopSignal&) {
                tray.Stop();
                Logf("driver", "shutdown");
            },
        .BeforeClose =
            [&](const StopSignal&) {
                // Returning true keeps the window (hidden or shown); returning false lets the
                // close go ahead.
                if (forceQuit) return false;
                // Read at every close, so a test can change the behaviour between closes without
                // restarting.
                std::string behavior = readFile(state + "/close_behavior");
                if (behavior == "quit") return false;
                if (behavior == "minimize") {
                    shell.Hide();
                    return true;
                }
                // Yes hides to the tray, No closes. Cancel or closing the box leaves the window
                // open and visible.
                BoxAnswer answer =
                    shell.MessageBox({"最小化到托盘 or 退出？", "关闭确认", BoxButtons::YesNoCancel,
                                      BoxIcon::Question, BoxAnswer::No, BoxAnswer::Closed});
                Logf("driver", "close question: {}", answerName(answer));
                if (answer == BoxAnswer::Yes) {
                    shell.Hide();
                    return true;
                }
                return answer != BoxAnswer::No;
            },
    };

    app::WindowOptions window{"Vestrel", 1100, 700, 800, 550, 240, 240, 240, 255};
    // Blocks until the window has finished; a failure exits with 1.
    if (auto ran = shell.Run(window, hooks, methods); !ran) {
        std::fprintf(stderr, "Error: %s\n", ran.error().Text().c_str());
        return 1;
    }
    // The ticker has ended by now, either after its single event or when the stop signal released
    // its wait.
    if (ticker.joinable()) ticker.join();
    Logf("driver", "exit");
    return 0;
}

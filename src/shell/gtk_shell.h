#pragma once
// The desktop window: a GTK 3 window with a WebKitGTK view that shows the page served
// by the loopback bridge. Bound methods and events go through that bridge exactly as in
// a browser; the window adds native file choosers, message boxes, hide/show and the
// close hook on the window's close button.
//
// GTK is single-threaded: the thread that opens the display is the GUI thread and must
// call Run. Every other operation may be called from any thread; those that need the
// window are handed to the GUI thread, and the dialogs wait there for their answer.
#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/stop_signal.h"
#include "shell/bridge_shell.h"

namespace vestrel::shell {

struct GtkShellOptions {
    // The bridge that serves the page and the methods; its headless-only settings
    // (page-address file and line) are not used.
    BridgeOptions Bridge;
};

class GtkShell : public app::Shell {
  public:
    // Opens the display for GTK on the calling thread, which becomes the GUI thread.
    // False when there is no usable display (then run headless).
    static bool OpenDisplay();

    explicit GtkShell(GtkShellOptions options = {});
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Starts the bridge, opens the window on the page, calls Startup on a thread of its
    // own and runs the GUI loop until a close or quit request passes BeforeClose (or a
    // forced quit). Then, once Startup has returned, Shutdown runs once on this thread,
    // the shell context fires, the bridge stops and the window goes. SIGINT and SIGTERM
    // force the quit (Shutdown still runs). Call on the GUI thread; an error when there
    // is no display or the bridge cannot start.
    Status Run(const app::WindowOptions& options, const app::ShellHooks& hooks,
               const app::MethodTable& methods) override;
    void Emit(const std::string& name, const json::Json& payload) override;
    // Native choosers over the window; empty when cancelled, when ctx fires or when the
    // window ends first.
    Result<std::vector<std::string>> OpenFilesDialog(const StopSignal& ctx,
                                                     const std::string& title) override;
    Result<std::string> OpenFolderDialog(const StopSignal& ctx, const std::string& title) override;
    // A GTK message box. Before Run it is shown on the GUI thread only (the
    // single-instance box); without a display, or once the window has ended, the text
    // goes to standard error and the answer is HeadlessAnswer.
    app::BoxAnswer MessageBox(const app::MessageBoxRequest& request) override;
    void Show() override;
    void Hide() override;
    void Quit() override;
    // Ends Run without asking BeforeClose.
    void ForceQuit();

    // Fired when the shell ends (after Shutdown).
    const StopSignal& ShellContext() const;
    BridgeShell& Bridge();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::shell

/*
 * Picks the shell: the GTK window when the build has one and a display opens, otherwise the bridge
 * shell alone.
 */
#include "shell/new_shell.h"

#include "base/log.h"
#ifdef VESTREL_HAVE_GUI
#include "shell/gtk_shell.h"
#endif

namespace vestrel::shell {

std::unique_ptr<app::Shell> NewShell(ShellMode mode, BridgeOptions options) {
#ifdef VESTREL_HAVE_GUI
    // Only Auto tries the window; Headless never opens a display, even in a build with the GUI.
    if (mode == ShellMode::Auto) {
        if (GtkShell::OpenDisplay()) return std::make_unique<GtkShell>(GtkShellOptions{options});
        Logf("shell", "没有可用的图形显示，以无窗口方式运行");
    }
#else
    if (mode == ShellMode::Auto) Logf("shell", "此版本不含窗口，以无窗口方式运行");
#endif
    return std::make_unique<BridgeShell>(std::move(options));
}

}  // namespace vestrel::shell

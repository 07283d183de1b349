#pragma once
// Which shell the program runs in.
#include <memory>

#include "app/shell.h"
#include "shell/bridge_shell.h"

namespace vestrel::shell {

enum class ShellMode {
    Auto,      // the window when this build has one and a display opens, else headless
    Headless,  // the bridge alone: the page address is printed for a browser
};

// Call on the thread that will call Run: the window's GUI thread is the one that opened
// the display.
std::unique_ptr<app::Shell> NewShell(ShellMode mode, BridgeOptions options = {});

}  // namespace vestrel::shell

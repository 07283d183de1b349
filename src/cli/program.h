#pragma once

namespace vestrel::cli {

struct ProgramOptions {
    bool Headless = false;  // no window even when a display is there
    int UiPort = 0;         // port of the page's loopback server; 0 picks a free one
};

// Runs Vestrel until it quits; the process's exit status.
int RunProgram(const ProgramOptions& options);

}  // namespace vestrel::cli

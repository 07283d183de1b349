#pragma once
// Sub-commands of the command line. Each lives in its own file of this folder and
// registers itself, so adding one touches nothing else.
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "base/stop_signal.h"

namespace vestrel::cli {

// Runs the parsed sub-command; the result is the process's exit status.
using CommandRun = std::function<int()>;

struct CommandSpec {
    const char* Name;
    const char* Description;
    // Adds the sub-command's options to `sub` and returns what runs it.
    std::function<CommandRun(CLI::App& sub)> Configure;
};

std::vector<CommandSpec>& Commands();

struct Registration {
    explicit Registration(CommandSpec spec) { Commands().push_back(std::move(spec)); }
};

// A stop signal fired by the first SIGINT or SIGTERM, whichever thread the kernel
// hands it to (libraries may start threads of their own before main runs, so the
// signals cannot simply be blocked).
StopSignal StopOnTerminationSignals();

// A descriptor that becomes readable (one byte per delivery) each time `sig` arrives;
// read it empty after waking. The handler stays installed for the process's life.
int WatchSignal(int sig);

// A byte count for people: "512 B", "1.5 MB", "2.0 GB" (steps of 1024).
std::string FormatSize(double bytes);

// True when standard output is a terminal (live progress lines instead of plain ones).
bool StdoutIsTerminal();

}  // namespace vestrel::cli

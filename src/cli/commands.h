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

// A stop signal fired by the first SIGINT or SIGTERM (blocked for every thread that
// the caller starts afterwards, and taken by a watcher thread).
StopSignal StopOnTerminationSignals();

// A byte count for people: "512 B", "1.5 MB", "2.0 GB" (steps of 1024).
std::string FormatSize(double bytes);

// True when standard output is a terminal (live progress lines instead of plain ones).
bool StdoutIsTerminal();

}  // namespace vestrel::cli

#pragma once
// Starting other programs. The argument list reaches the child exactly as given:
// no shell sees it, so blanks, quotes, "&" or ";" in a path are just characters.
#include <string>
#include <vector>

#include "base/error.h"

namespace vestrel::platform {

struct SpawnOptions {
    // Start the child in a session of its own, so it outlives this process and its
    // terminal.
    bool NewSession = false;
};

// Starts argv[0] (looked up in PATH when it has no "/") with argv and returns without
// waiting; the child is reaped in the background. Standard input is /dev/null.
Status SpawnDetached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Full path of the running executable file.
Result<std::string> ExecutablePath();

}  // namespace vestrel::platform

#pragma once
// The user's folders as the desktop conventions name them.
#include <string>

#include "base/error.h"

namespace vestrel::platform {

// $HOME, else the home folder of the user's account.
Result<std::string> HomeFolder();

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<std::string> ConfigFolder();

// A folder that only this user can enter, for files that must not be seen by others:
// $XDG_RUNTIME_DIR when it is an absolute path to a folder, else "vestrel-<uid>" in the
// temporary folder, created with mode 0700. An existing folder of that name is used
// only when it is a real folder (no link) owned by this user and closed to others.
Result<std::string> RuntimeFolder();

}  // namespace vestrel::platform

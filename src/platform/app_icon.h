#pragma once
// Where the program's icon files (vestrel.png, vestrel.svg) are: beside an installed
// program in share/icons/hicolor/..., or in data/ beside a program run from its build
// folder.
#include <string>

namespace vestrel::platform {

inline constexpr const char* kAppIconName = "vestrel";

// The folder that holds vestrel.png, or empty when neither place has it (an installed
// icon theme may still know the name).
std::string AppIconFolder();

}  // namespace vestrel::platform

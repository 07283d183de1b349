#pragma once
// Start with the system: an XDG autostart entry "Vestrel.desktop" in
// $XDG_CONFIG_HOME/autostart. The entry is the only state; nothing reads it back.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vestrel::platform {

struct AutoStartOptions {
    // The program the entry starts; empty means the running executable.
    std::string ExecutablePath;
    // The configuration folder; empty means $XDG_CONFIG_HOME, else ~/.config.
    std::filesystem::path ConfigHome;
};

// Writes (enabled) or removes the autostart entry. Removing a missing entry succeeds.
// Errors: "获取程序路径失败：%v", "创建自启动目录失败：%v", "写入自启动项失败：%v",
// "删除自启动项失败：%v".
Status SetAutoStart(bool enabled, const AutoStartOptions& options = {});

// Where the entry lives for a configuration folder.
std::filesystem::path AutoStartEntryPath(const std::filesystem::path& configHome);

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// $HOME/.config; empty when neither can be found.
std::filesystem::path ConfigHomeFolder();

// The value of an Exec key that starts `program` without arguments: the program
// quoted as one argument and escaped as the desktop-entry format requires.
std::string DesktopEntryExec(std::string_view program);

}  // namespace vestrel::platform

#pragma once
// Actions on a received or sent file: open it with its default application, show it
// in the file manager, show its properties. No shell and no command line is built
// from the path: it travels as one argv element or as one file:// URI.
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vestrel::platform {

// How the actions reach the desktop. The default talks to GIO and D-Bus (or xdg-open
// without GIO); tests replace the pieces to see exactly what would be started.
struct FileLauncher {
    // Starts a program with these arguments without waiting (argv[0] is the program).
    std::function<Status(const std::vector<std::string>& argv)> Spawn;
    // Opens a file:// URI with the application registered for it; when empty, files
    // and folders are opened with "xdg-open <path>" through Spawn.
    std::function<Status(const std::string& uri)> OpenURI;
    // Calls org.freedesktop.FileManager1.<method>([uri], "") on the session bus
    // ("ShowItems", "ShowItemProperties"); when empty, the folder is opened instead.
    std::function<Status(const std::string& method, const std::string& uri)> FileManager;
};

FileLauncher DefaultFileLauncher();

// The three actions. Each fails with "文件不存在：%s" when the path does not exist
// and starts nothing then. RevealFile falls back to opening the containing folder
// when the file manager does not answer; FileProperties does too and never fails
// otherwise.
Status OpenFile(const std::string& path, const FileLauncher& launcher = DefaultFileLauncher());
Status RevealFile(const std::string& path, const FileLauncher& launcher = DefaultFileLauncher());
Status FileProperties(const std::string& path,
                      const FileLauncher& launcher = DefaultFileLauncher());

// The file:// URI of a path (made absolute first).
std::string FileURI(const std::string& path);

}  // namespace vestrel::platform

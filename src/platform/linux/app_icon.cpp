/*
 * Locates the folder holding vestrel.png, searching relative to the running executable's folder as
 * read from /proc/self/exe.
 */
#include "platform/app_icon.h"

#include <filesystem>
#include <system_error>

namespace vestrel::platform {

std::string AppIconFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "";
    fs::path dir = exe.parent_path();
    // The first match wins, in this order; empty when none matches.
    for (const fs::path& folder :
         {dir / "../share/icons/hicolor/256x256/apps", dir / "data", dir / "../data"}) {
        if (fs::is_regular_file(folder / "vestrel.png", ec))
            return fs::weakly_canonical(folder, ec).string();
    }
    return "";
}

}  // namespace vestrel::platform

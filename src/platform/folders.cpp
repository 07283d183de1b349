/*
 * Finds the user's home, configuration and runtime folders from environment variables, falling
 * back to the password database, to ~/.config and to a per-user folder under the temporary
 * directory. Environment values count only when they are absolute paths, and ConfigFolder builds
 * on HomeFolder and passes its error on.
 */
#include "platform/folders.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vestrel::platform {
namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool isAbsolute(const std::string& path) {
    // Only a leading slash counts, so empty or relative values such as "~/x" are passed over.
    return !path.empty() && path.front() == '/';
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> HomeFolder() {
    if (auto home = env("HOME"); isAbsolute(home)) return home;
    // A fixed buffer for the strings getpwuid_r returns; if it is too small the call fails and the
    // lookup falls through to the error.
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    // found is null when the user has no entry; pw_dir must also be absolute.
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
        isAbsolute(found->pw_dir ? found->pw_dir : ""))
        return std::string(found->pw_dir);
    return Fail("找不到用户主目录");
}

Result<std::string> ConfigFolder() {
    if (auto config = env("XDG_CONFIG_HOME"); isAbsolute(config)) return config;
    auto home = HomeFolder();
    if (!home) return std::unexpected(home.error());
    return *home + "/.config";
}

Result<std::string> RuntimeFolder() {
    if (auto runtime = env("XDG_RUNTIME_DIR"); isAbsolute(runtime) && isDirectory(runtime))
        return runtime;

    std::error_code ec;
    std::string temp = std::filesystem::temp_directory_path(ec).string();
    // An error or an empty result falls back to /tmp.
    if (ec || temp.empty()) temp = "/tmp";
    uid_t uid = ::getuid();
    // Per-user name: uid 1000 under /tmp gives /tmp/vestrel-1000.
    std::string folder = fmt::format("{}/vestrel-{}", temp, uid);
    // EEXIST is accepted because the folder may already exist; its type, owner and mode are
    // checked next, whoever created it.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(fmt::format("无法创建运行目录：{}：{}", folder, std::strerror(errno)));
    // Another user may have made the folder first to read or plant our files.
    struct stat st {};
    // lstat, not stat, so a symlink standing in for the folder is seen as a link and refused below
    // rather than followed.
    if (::lstat(folder.c_str(), &st) != 0)
        return Fail(fmt::format("无法读取运行目录：{}：{}", folder, std::strerror(errno)));
    // It must be a real directory owned by this uid with no group or other permission bits: mode
    // 0700 passes, 0755 fails.
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0)
        return Fail(fmt::format("运行目录不安全：{}", folder));
    return folder;
}

}  // namespace vestrel::platform

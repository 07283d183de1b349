/*
 * Turns login autostart on or off by writing or deleting Vestrel.desktop in the autostart folder
 * under the user's config folder. SetAutoStart takes the config folder from the options or from
 * ConfigHomeFolder and builds the entry path with AutoStartEntryPath. It quotes the program path
 * for the Exec key with DesktopEntryExec and writes the entry through writeFileAtomically.
 * Disabling only unlinks the entry.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/log.h"
#include "platform/process.h"

namespace vestrel::platform {
namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) {
    return std::strerror(err);
}

// Writes the whole text to a new file beside `target` and renames it over the target,
// so a crash never leaves a half-written entry for the session to start.
Status writeFileAtomically(const fs::path& target, std::string_view text) {
    std::string tmpl = (target.parent_path() / ".Vestrel.desktop.XXXXXX").string();
    // mkstemp replaces the XXXXXX in place, so tmpl then holds the real temporary name that
    // failWith and the rename use.
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return Fail(errnoText(errno));
    auto failWith = [&](int err) {
        close(fd);
        unlink(tmpl.c_str());
        return Fail(errnoText(err));
    };
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried; a short write just advances done and
            // writes the rest.
            if (errno == EINTR) continue;
            return failWith(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (fchmod(fd, 0644) != 0) return failWith(errno);
    // The data reaches the disk before the rename makes it visible under the target name.
    if (fsync(fd) != 0) return failWith(errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        return Fail(errnoText(err));
    }
    // Within one folder the rename swaps in the new entry in a single step; on failure the
    // temporary file is removed so no stray file stays behind.
    if (rename(tmpl.c_str(), target.c_str()) != 0) {
        int err = errno;
        unlink(tmpl.c_str());
        return Fail(errnoText(err));
    }
    return Ok();
}

}  // namespace

fs::path ConfigHomeFolder() {
    // Each source counts only when it is an absolute path; the home folder from the password
    // database is the last resort, and an empty path means none was found.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return fs::path(home) / ".config";
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir) / ".config";
    }
    return {};
}

fs::path AutoStartEntryPath(const fs::path& configHome) {
    return configHome / "autostart" / "Vestrel.desktop";
}

// For the program /opt/v$1 the quoting step gives "/opt/v\$1" (quotes included), and the string
// escape then doubles the backslash, so the file holds "/opt/v\\$1"; a percent sign becomes %%.
std::string DesktopEntryExec(std::string_view program) {
    // Quoting rule of Exec: the argument in double quotes, with '"', '`', '$' and '\'
    // escaped by a backslash; a literal '%' is "%%" (field codes).
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // Exec is a string value, which has its own escapes on top of the quoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

Status SetAutoStart(bool enabled, const AutoStartOptions& options) {
    fs::path configHome = options.ConfigHome.empty() ? ConfigHomeFolder() : options.ConfigHome;
    if (configHome.empty()) return Fail("创建自启动目录失败：找不到用户的配置目录");
    fs::path entry = AutoStartEntryPath(configHome);

    if (!enabled) {
        // Disabling when no entry exists counts as success.
        if (unlink(entry.c_str()) != 0 && errno != ENOENT) {
            return Fail("删除自启动项失败：" + errnoText(errno));
        }
        Logf("autostart", "已禁用自启动");
        return Ok();
    }

    std::string program = options.ExecutablePath;
    // Without an ExecutablePath in the options, the running executable's own path goes into Exec.
    if (program.empty()) {
        auto path = ExecutablePath();
        if (!path) return Fail("获取程序路径失败：" + path.error().Text());
        program = *path;
    }
    std::error_code ec;
    // This also creates the config folder itself when it is missing; a folder that already exists
    // is not an error.
    fs::create_directories(entry.parent_path(), ec);
    if (ec) return Fail("创建自启动目录失败：" + ec.message());

    std::string text =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Vestrel\n"
        "Comment=局域网文件传输\n"
        "Exec=" +
        DesktopEntryExec(program) +
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    if (auto st = writeFileAtomically(entry, text); !st) {
        return Fail("写入自启动项失败：" + st.error().Text());
    }
    Logf("autostart", "已启用自启动：{}", program);
    return Ok();
}

}  // namespace vestrel::platform

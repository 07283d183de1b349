/*
 * Opens a file, shows it in the file manager, or asks for its properties dialog, each only after
 * checking that the path exists. The work goes through a FileLauncher of up to three callbacks:
 * OpenURI for a file URI, Spawn for running xdg-open, and FileManager for a D-Bus method of the
 * FileManager1 service. DefaultFileLauncher sets Spawn in every build, and sets the other two only
 * when built with GIO. Showing an item or its properties falls back to opening the containing
 * folder when FileManager is missing or fails.
 */
#include "platform/file_actions.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/process.h"

#ifdef VESTREL_HAVE_GIO
#include <gio/gio.h>
#endif

namespace vestrel::platform {
namespace fs = std::filesystem;

namespace {

// A D-Bus call to the file manager must not hold the page's call forever when the
// service hangs; it answers at once when it works.
constexpr int kFileManagerCallTimeoutMs = 10000;

// A path that cannot be made absolute is returned as given; otherwise . and .. are removed
// lexically, without following links.
fs::path absolutePath(const std::string& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? fs::path(path) : abs.lexically_normal();
}

// Only "does not exist" stops an action; any other answer (no access, say) lets the
// opener report what it can.
Status checkExists(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return Fail("文件不存在：" + path);
    return Ok();
}

Status openTarget(const std::string& path, const FileLauncher& launcher) {
    // OpenURI is preferred; xdg-open is given the absolute path, not a URI.
    if (launcher.OpenURI) return launcher.OpenURI(FileURI(path));
    if (!launcher.Spawn) return Fail("没有可用的打开方式");
    return launcher.Spawn({"xdg-open", absolutePath(path).string()});
}

Status openContainingFolder(const std::string& path, const FileLauncher& launcher) {
    fs::path folder = absolutePath(path).parent_path();
    // An empty parent arises for a bare name left relative because making it absolute failed; that
    // case opens the root folder.
    if (folder.empty()) folder = "/";
    return openTarget(folder.string(), launcher);
}

Status showInFileManager(const char* method, const std::string& path,
                         const FileLauncher& launcher) {
    // A missing FileManager or one that returns false falls back to opening the containing folder,
    // without selecting the item.
    if (launcher.FileManager && launcher.FileManager(method, FileURI(path))) return Ok();
    return openContainingFolder(path, launcher);
}

#ifdef VESTREL_HAVE_GIO
// Takes ownership of err and frees it; a null err gives a generic message.
Error gioError(GError* err) {
    Error e(err ? err->message : "unknown GIO error");
    if (err) g_error_free(err);
    return e;
}

Status gioOpenURI(const std::string& uri) {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
        return Fail(gioError(err));
    }
    return Ok();
}

Status dbusFileManager(const std::string& method, const std::string& uri) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) return Fail(gioError(err));
    const gchar* uris[] = {uri.c_str(), nullptr};
    // The arguments are the one-item URI list and an empty startup id, as the FileManager1
    // interface expects.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", method.c_str(), g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, kFileManagerCallTimeoutMs, nullptr, &err);
    // The bus reference is released before the reply is checked, so the success and failure paths
    // both drop it.
    g_object_unref(bus);
    if (!reply) return Fail(gioError(err));
    g_variant_unref(reply);
    return Ok();
}
#endif

}  // namespace

FileLauncher DefaultFileLauncher() {
    FileLauncher l;
    l.Spawn = [](const std::vector<std::string>& argv) { return SpawnDetached(argv); };
#ifdef VESTREL_HAVE_GIO
    l.OpenURI = gioOpenURI;
    l.FileManager = dbusFileManager;
#endif
    return l;
}

std::string FileURI(const std::string& path) {
    fs::path abs = absolutePath(path);
#ifdef VESTREL_HAVE_GIO
    GFile* file = g_file_new_for_path(abs.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string out = uri ? uri : "";
    g_free(uri);
    g_object_unref(file);
    return out;
#else
    // RFC 3986: unreserved characters and "/" stay, every other byte is escaped.
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : abs.string()) {
        // For example, the space in /tmp/a b becomes %20, and each byte of a multibyte UTF-8 name
        // is escaped separately.
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
#endif
}

Status OpenFile(const std::string& path, const FileLauncher& launcher) {
    if (auto st = checkExists(path); !st) return st;
    return openTarget(path, launcher);
}

Status RevealFile(const std::string& path, const FileLauncher& launcher) {
    if (auto st = checkExists(path); !st) return st;
    return showInFileManager("ShowItems", path, launcher);
}

Status FileProperties(const std::string& path, const FileLauncher& launcher) {
    if (auto st = checkExists(path); !st) return st;
    // Like the shell's properties verb, a dialog that cannot be shown is not an error.
    (void)showInFileManager("ShowItemProperties", path, launcher);
    return Ok();
}

}  // namespace vestrel::platform

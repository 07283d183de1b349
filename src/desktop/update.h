#pragma once
// Update check, download and install. The program asks the update endpoint for its
// version file, offers a newer version, and on request downloads the archive, checks
// the publisher's Ed25519 signature over it, unpacks it into a working folder and
// starts a script that replaces the program once this process has ended.
//
// The updater knows nothing of the application object: its owner sets the callbacks
// (the update offer, message boxes, the process exit) before using it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/stop_signal.h"

namespace vestrel::desktop {

// The version of this program.
inline constexpr std::string_view CurrentVersion = "1.0.0";

struct VersionInfo {
    std::string Version;
    std::string DownloadURL;
    std::string ReleaseNote;
    bool ForceUpdate = false;

    // {"version", "download_url", "release_note", "force_update"}
    json::Json ToJson() const;
};

// 1 when a is newer than b, -1 when older, 0 when equal; compared part by part at
// ".", each part by the decimal number it begins with (0 when none).
int compareVersion(std::string_view a, std::string_view b);

// Reads the endpoint's version file: a JSON object, else lines of text (version,
// download address, optional release note). Fewer than two lines: "版本文件格式错误".
Result<VersionInfo> parseVersionFile(std::string_view body);

// Unpacks every file entry of the archive into target, creating subfolders. Refuses
// (before writing anything) absolute names, names that lead outside target, and
// entries that are symbolic links or other special files.
Status unzipFile(const std::filesystem::path& archive, const std::filesystem::path& target);

// The installation script (POSIX shell). Its arguments: the installed executable, the
// working folder, the program folder, the seconds to wait (default 5).
std::string_view UpdateScriptText();

struct UpdateTiming {
    std::chrono::milliseconds CheckTimeout{std::chrono::seconds(10)};      // version request
    std::chrono::milliseconds DownloadTimeout{std::chrono::seconds(60)};   // archive, body included
    std::chrono::milliseconds SignatureTimeout{std::chrono::seconds(10)};  // the archive's ".sig"
    std::chrono::milliseconds StartupDelay{std::chrono::seconds(3)};       // checkUpdateOnStartup
    std::chrono::milliseconds ExitDelay{std::chrono::seconds(1)};  // after the script starts
    std::chrono::seconds ScriptWait{std::chrono::seconds(5)};      // script waits for our exit
};

struct UpdateLimits {
    uint64_t VersionFileBytes = 64 * 1024;
    uint64_t ArchiveBytes;  // build setting VESTREL_UPDATE_MAX_ARCHIVE_BYTES
    uint64_t SignatureBytes = 4096;
    UpdateLimits();
};

enum class MessageIcon { Information, Error };

struct UpdaterOptions {
    // Base address of the update endpoint ("https://host[:port][/prefix]"). Unset:
    // $VESTREL_UPDATE_BASE_URL when set, else the build setting. Empty: every check
    // answers "no update" without touching the network.
    std::optional<std::string> BaseURL;
    // Publisher's Ed25519 public key as 64 hex digits. Unset: the build setting.
    // Empty or malformed: every download is refused.
    std::optional<std::string> PublicKeyHex;
    // The folder holding the installed program. Empty: the running executable's folder.
    std::filesystem::path ProgramDir;
    // The system's temporary folder. Empty: std::filesystem::temp_directory_path().
    std::filesystem::path TempDir;
    UpdateTiming Timing;
    UpdateLimits Limits;
};

class Updater {
  public:
    explicit Updater(UpdaterOptions options = {});

    // Set by the owner before use; each is optional.
    // The offer, for the event "update:available".
    std::function<void(const json::Json& offer)> OnUpdateAvailable;
    // A message box of the tray's update check (text, caption, icon).
    std::function<void(const std::string& text, const std::string& caption, MessageIcon icon)>
        ShowMessage;
    // Ends the process after a successful installation; the default flushes standard
    // streams and calls _Exit. Tests replace it.
    std::function<void(int status)> Exit;

    // "1.0.0".
    std::string GetCurrentVersion() const;

    struct Check {
        VersionInfo Info;
        bool HasUpdate = false;
    };
    // Fetches the version file and compares it with `current`. Errors:
    // "网络请求失败：%v", "服务器响应异常：%d", "读取响应失败：%v", "版本文件格式错误".
    Result<Check> CheckUpdate(std::string_view current) const;

    // {"has_update": true, "version", "download_url", "release_note", "force_update"}
    // or {"has_update": false, "message": "当前已是最新版本"}; or CheckUpdate's error.
    Result<json::Json> CheckForUpdate() const;

    // Downloads, verifies, unpacks and starts the installation script; the process
    // then ends ExitDelay later through Exit.
    Status DownloadAndInstall(const std::string& url);

    // Waits StartupDelay (returns early when `stop` fires), checks, and passes a
    // newer version to OnUpdateAvailable; errors and "no update" are silent.
    void checkUpdateOnStartup(const StopSignal& stop = StopSignal());

    // The tray menu's update check: the offer through OnUpdateAvailable (with
    // has_update), otherwise a message box through ShowMessage. Runs on the caller's
    // thread; the tray starts a thread of its own for it.
    void TrayCheckForUpdate();

    // The working folder "vestrel-update" in the temporary folder.
    std::filesystem::path WorkDir() const;
    const std::string& BaseURL() const { return baseURL_; }

  private:
    Status verifyArchive(const std::string& url, const std::filesystem::path& archive) const;
    Result<std::filesystem::path> programDir() const;

    std::string baseURL_;
    std::string publicKeyHex_;
    std::filesystem::path programDir_;
    std::filesystem::path tempDir_;
    UpdateTiming timing_;
    UpdateLimits limits_;
};

}  // namespace vestrel::desktop

/*
 * Checks a version file over HTTP and installs an update by downloading a ZIP archive into a fresh
 * work folder, checking its detached libsodium signature against the built-in public key,
 * unpacking it there and handing over to a shell script. The script is started in a new session
 * with the installed executable, the work folder, the program folder and a wait in seconds. It
 * deletes the old executable, copies the new files over the program folder and starts the new one.
 * Meanwhile DownloadAndInstall ends this process through Exit after ExitDelay, which is the ending
 * the script's sleep waits for.
 */
#include "desktop/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/log.h"
#include "desktop/http_get.h"
#include "platform/process.h"

#ifndef VESTREL_UPDATE_BASE_URL
#define VESTREL_UPDATE_BASE_URL ""
#endif
#ifndef VESTREL_UPDATE_PUBLIC_KEY
#define VESTREL_UPDATE_PUBLIC_KEY ""
#endif
#ifndef VESTREL_UPDATE_MAX_ARCHIVE_BYTES
#define VESTREL_UPDATE_MAX_ARCHIVE_BYTES 536870912
#endif

namespace vestrel::desktop {
namespace fs = std::filesystem;

namespace {

// Run as /bin/sh with the script path as $0. The old executable is removed before the copy, so cp
// creates a new file rather than writing into the one that was running. The new program is then
// started in the background and the script deletes itself through $0.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "# Vestrel update. Arguments: the installed executable, the working folder with the\n"
    "# new files, the program folder, and the seconds to wait until the old process has\n"
    "# ended. Paths arrive as arguments only, so no character in them is ever code.\n"
    "sleep \"${4:-5}\"\n"
    "echo \"正在更新程序...\"\n"
    "rm -f -- \"$1\"\n"
    "cp -R -- \"$2\"/. \"$3\"/\n"
    "chmod +x -- \"$1\"\n"
    "\"$1\" &\n"
    "rm -f -- \"$0\"\n";

constexpr std::string_view kVerifyFailed = "更新包验证失败：";

std::string errnoText(int err) {
    return std::strerror(err);
}

// Flushes every stdio stream, then leaves through _Exit, which runs no atexit handlers and no
// static destructors.
void defaultExit(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// Exactly `size` bytes written as hex digits, nothing else.
std::optional<std::string> decodeHex(std::string_view hex, size_t size) {
    // The length is checked first, so a 32-byte key needs exactly 64 digits. A shorter or longer
    // string is refused before decoding.
    if (hex.size() != 2 * size) return std::nullopt;
    std::string out(size, '\0');
    size_t len = 0;
    // No characters are ignored, so any non-hex character, white space included, fails the decode.
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                       hex.size(), nullptr, &len, nullptr) != 0 ||
        len != size) {
        return std::nullopt;
    }
    return out;
}

// The archive's signature file: the 64-byte detached signature, raw or as 128 hex
// digits (surrounding white space allowed).
std::optional<std::string> decodeSignature(const std::string& body) {
    // A body of exactly crypto_sign_BYTES is taken as raw bytes. Any other length must be hex, and
    // the 128-digit form never has that length.
    if (body.size() == crypto_sign_BYTES) return body;
    size_t first = body.find_first_not_of(" \t\r\n");
    // An empty or all-white-space body has no signature.
    if (first == std::string::npos) return std::nullopt;
    size_t last = body.find_last_not_of(" \t\r\n");
    return decodeHex(std::string_view(body).substr(first, last - first + 1), crypto_sign_BYTES);
}

std::optional<std::string> decodePublicKey(const std::string& hex) {
    return decodeHex(hex, crypto_sign_PUBLICKEYBYTES);
}

// Checks the detached signature over the whole file, mapped rather than read so a
// large archive costs no heap.
Status verifyFile(const fs::path& file, const std::string& sig, const std::string& key) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errnoText(errno));
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        return Fail(errnoText(err));
    }
    size_t size = static_cast<size_t>(st.st_size);
    // An empty file is not mapped, because mmap refuses a zero length. A valid pointer to a
    // zero-length message is passed instead.
    const unsigned char* data = reinterpret_cast<const unsigned char*>("");
    void* map = nullptr;
    if (size > 0) {
        map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            int err = errno;
            close(fd);
            return Fail(errnoText(err));
        }
        data = static_cast<const unsigned char*>(map);
    }
    // The mapping stays usable after the descriptor is closed, so the descriptor is released
    // before the check.
    close(fd);
    int rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()), data,
                                         size, reinterpret_cast<const unsigned char*>(key.data()));
    if (map) munmap(map, size);
    if (rc != 0) return Fail("签名不匹配，更新包可能被篡改");
    return Ok();
}

Status writeScript(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link at the script's path instead of writing through it. Mode
    // 0644 is enough because the script is run through /bin/sh, not executed directly.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(errnoText(errno));
    size_t done = 0;
    while (done < kScript.size()) {
        ssize_t n = write(fd, kScript.data() + done, kScript.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            close(fd);
            return Fail(errnoText(err));
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) return Fail(errnoText(errno));
    return Ok();
}

}  // namespace

std::string_view UpdateScriptText() {
    return kScript;
}

UpdateLimits::UpdateLimits() : ArchiveBytes(VESTREL_UPDATE_MAX_ARCHIVE_BYTES) {}

Updater::Updater(UpdaterOptions options)
    : programDir_(std::move(options.ProgramDir)),
      tempDir_(std::move(options.TempDir)),
      timing_(options.Timing),
      limits_(options.Limits) {
    // The URL comes from the options first, then the environment, then the build-time value.
    // Trailing slashes are cut so that joining with "/files/..." gives a single slash.
    if (options.BaseURL) {
        baseURL_ = *options.BaseURL;
    } else if (const char* env = std::getenv("VESTREL_UPDATE_BASE_URL")) {
        baseURL_ = env;
    } else {
        baseURL_ = VESTREL_UPDATE_BASE_URL;
    }
    while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
    publicKeyHex_ = options.PublicKeyHex.value_or(VESTREL_UPDATE_PUBLIC_KEY);
    // Exit is the hook DownloadAndInstall calls to end the process, and it can be replaced after
    // construction.
    Exit = defaultExit;
}

std::string Updater::GetCurrentVersion() const {
    return std::string(CurrentVersion);
}

fs::path Updater::WorkDir() const {
    fs::path temp = tempDir_;
    if (temp.empty()) {
        std::error_code ec;
        temp = fs::temp_directory_path(ec);
        if (ec) temp = "/tmp";
    }
    return temp / "vestrel-update";
}

// An explicit ProgramDir wins; otherwise the folder holding the running executable is used.
Result<fs::path> Updater::programDir() const {
    if (!programDir_.empty()) return programDir_;
    auto exe = platform::ExecutablePath();
    if (!exe) return Fail(exe.error());
    return fs::path(*exe).parent_path();
}

Result<Updater::Check> Updater::CheckUpdate(std::string_view current) const {
    // Without an endpoint there is nothing to ask: never an update, never traffic.
    if (baseURL_.empty()) return Check{};
    // The current time as a query parameter makes each URL distinct, so a cache cannot answer with
    // an older version file.
    std::string url =
        fmt::format("{}/files/vestrel/version.txt?t={}", baseURL_, std::time(nullptr));
    std::string body;
    auto out = httpGetText(url, timing_.CheckTimeout, limits_.VersionFileBytes, body);
    switch (out.Failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::Request:
            return Fail("网络请求失败：" + out.Text);
        case HttpFailure::Status:
            return Fail(fmt::format("服务器响应异常：{}", out.Status));
        case HttpFailure::TooLarge:
            return Fail(
                fmt::format("读取响应失败：版本文件超过 {} 字节", limits_.VersionFileBytes));
        case HttpFailure::Body:
        case HttpFailure::Sink:
            return Fail("读取响应失败：" + out.Text);
    }
    auto info = parseVersionFile(body);
    if (!info) return Fail(info.error());
    Check check;
    // There is an update only when compareVersion ranks the remote version above current. Info is
    // filled either way.
    check.HasUpdate = compareVersion(info->Version, current) > 0;
    check.Info = std::move(*info);
    return check;
}

Result<json::Json> Updater::CheckForUpdate() const {
    auto check = CheckUpdate(CurrentVersion);
    if (!check) return Fail(check.error());
    json::Json result = json::Json::object();
    if (check->HasUpdate) {
        const VersionInfo& info = check->Info;
        result["has_update"] = true;
        result["version"] = info.Version;
        result["download_url"] = info.DownloadURL;
        result["release_note"] = info.ReleaseNote;
        result["force_update"] = info.ForceUpdate;
    } else {
        result["has_update"] = false;
        result["message"] = "当前已是最新版本";
    }
    return result;
}

void Updater::checkUpdateOnStartup(const StopSignal& stop) {
    // The check waits StartupDelay first, and a stop during the wait ends it without any request.
    // Failures and "no update" stay silent here.
    if (stop.WaitFor(timing_.StartupDelay)) return;
    auto check = CheckUpdate(CurrentVersion);
    if (!check || !check->HasUpdate) return;
    if (OnUpdateAvailable) OnUpdateAvailable(check->Info.ToJson());
}

void Updater::TrayCheckForUpdate() {
    auto result = CheckForUpdate();
    if (!result) {
        if (ShowMessage) {
            ShowMessage("检查更新失败：" + result.error().Text(), "错误", MessageIcon::Error);
        }
        return;
    }
    // has_update is always set by CheckForUpdate, so reading it as a bool here cannot miss.
    if ((*result)["has_update"].get<bool>()) {
        if (OnUpdateAvailable) OnUpdateAvailable(*result);
        return;
    }
    if (ShowMessage) ShowMessage("当前已是最新版本", "检查更新", MessageIcon::Information);
}

Status Updater::verifyArchive(const std::string& url, const fs::path& archive) const {
    auto key = decodePublicKey(publicKeyHex_);
    if (!key) return Fail(std::string(kVerifyFailed) + "程序未内置发布者公钥");
    std::string body;
    auto out = httpGetText(url + ".sig", timing_.SignatureTimeout, limits_.SignatureBytes, body);
    switch (out.Failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::Status:
            return Fail(fmt::format("{}签名服务器响应异常：{}", kVerifyFailed, out.Status));
        case HttpFailure::TooLarge:
            // An oversized signature file is reported as a format error, not as a download
            // failure.
            return Fail(std::string(kVerifyFailed) + "签名格式错误");
        case HttpFailure::Request:
        case HttpFailure::Body:
        case HttpFailure::Sink:
            return Fail(std::string(kVerifyFailed) + "下载签名失败：" + out.Text);
    }
    auto sig = decodeSignature(body);
    if (!sig) return Fail(std::string(kVerifyFailed) + "签名格式错误");
    if (auto st = verifyFile(archive, *sig, *key); !st) {
        return Fail(std::string(kVerifyFailed) + st.error().Text());
    }
    return Ok();
}

Status Updater::DownloadAndInstall(const std::string& url) {
    // sodium_init must succeed before any signature check, and calling it again on later installs
    // is harmless.
    if (sodium_init() < 0) return Fail(std::string(kVerifyFailed) + "libsodium 初始化失败");
    // Without the publisher's key nothing could be verified: refuse before downloading.
    if (!decodePublicKey(publicKeyHex_)) {
        return Fail(std::string(kVerifyFailed) + "程序未内置发布者公钥");
    }
    auto progDir = programDir();
    if (!progDir) return Fail("获取程序路径失败：" + progDir.error().Text());

    fs::path work = WorkDir();
    std::error_code ec;
    // A previous work folder is removed first. If that fails, it is only logged, because the mkdir
    // below then fails on the leftover folder.
    fs::remove_all(work, ec);
    if (ec) Logf("update", "清理旧临时目录失败：{}", ec.message());
    fs::create_directories(work.parent_path(), ec);
    if (ec) return Fail("创建临时目录失败：" + ec.message());
    // A fresh folder of our own: should the name already exist (the temporary folder
    // is shared), its contents would not be ours to install.
    if (mkdir(work.c_str(), 0755) != 0) return Fail("创建临时目录失败：" + errnoText(errno));

    fs::path archive = work / "update.zip";
    // The archive is opened only when the first body chunk arrives, so a request that fails before
    // any data leaves no file. createError lets the Sink case tell a failed create from a failed
    // write.
    int fd = -1;
    std::string createError;
    auto openArchive = [&]() -> Status {
        fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            createError = errnoText(errno);
            return Fail(createError);
        }
        return Ok();
    };
    auto out = httpGet(url, timing_.DownloadTimeout, limits_.ArchiveBytes,
                       [&](std::string_view chunk) -> Status {
                           if (fd < 0) {
                               if (auto st = openArchive(); !st) return st;
                           }
                           while (!chunk.empty()) {
                               ssize_t n = write(fd, chunk.data(), chunk.size());
                               if (n < 0) {
                                   if (errno == EINTR) continue;
                                   return Fail(errnoText(errno));
                               }
                               chunk.remove_prefix(static_cast<size_t>(n));
                           }
                           return Ok();
                       });
    // A 200 answer with an empty body never calls the sink, so the empty archive is created here.
    // A failure to create it is reported as a Sink outcome with status 200.
    if (out.Ok() && fd < 0) {
        if (auto st = openArchive(); !st) out = {HttpFailure::Sink, 200, st.error().Text()};
    }
    int closeErr = 0;
    // A close error is kept, but the download outcome is reported before it.
    if (fd >= 0 && close(fd) != 0) closeErr = errno;
    switch (out.Failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::Request:
        case HttpFailure::Body:
            return Fail("下载失败：" + out.Text);
        case HttpFailure::TooLarge:
            return Fail(
                fmt::format("下载失败：更新包超过大小上限（{} 字节）", limits_.ArchiveBytes));
        case HttpFailure::Status:
            return Fail(fmt::format("下载服务器响应异常：{}", out.Status));
        case HttpFailure::Sink:
            if (!createError.empty()) return Fail("创建文件失败：" + createError);
            return Fail("写入文件失败：" + out.Text);
    }
    if (closeErr != 0) return Fail("写入文件失败：" + errnoText(closeErr));

    // The signature is verified before unpacking, so nothing from an unverified archive is written
    // beyond update.zip itself.
    if (auto st = verifyArchive(url, archive); !st) return st;
    // The archive is unpacked into the work folder itself, next to update.zip, which is removed
    // afterwards.
    if (auto st = unzipFile(archive, work); !st) return Fail("解压失败：" + st.error().Text());
    fs::remove(archive, ec);

    fs::path script = work / "update.sh";
    if (auto st = writeScript(script); !st) return Fail("创建更新脚本失败：" + st.error().Text());
    fs::path installed = *progDir / "vestrel";
    platform::SpawnOptions spawn;
    spawn.NewSession = true;
    // The arguments fill the script's $1 to $4 in order, and ScriptWait becomes the seconds of its
    // sleep.
    auto started =
        platform::SpawnDetached({"/bin/sh", script.string(), installed.string(), work.string(),
                                 progDir->string(), std::to_string(timing_.ScriptWait.count())},
                                spawn);
    if (!started) return Fail("启动更新失败：" + started.error().Text());

    // The script waits for this process to end; the shutdown hooks are skipped on purpose.
    std::thread([exit = Exit, delay = timing_.ExitDelay] {
        // This runs on a detached thread, so DownloadAndInstall returns Ok first and the process
        // ends ExitDelay later.
        std::this_thread::sleep_for(delay);
        if (exit) exit(0);
    }).detach();
    return Ok();
}

}  // namespace vestrel::desktop

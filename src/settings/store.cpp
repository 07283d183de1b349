#include "settings/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/uuid.h"

namespace vestrel::settings {

namespace fs = std::filesystem;

namespace {

constexpr mode_t folderMode = 0755;
constexpr mode_t fileMode = 0644;

std::unexpected<Error> sysFail(std::string_view op, const fs::path& path, int err) {
    return Fail(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// Like `mkdir -p`, with the given mode for every folder it creates.
Status makeFolders(const fs::path& folder) {
    fs::path partial;
    for (const auto& element : folder) {
        partial /= element;
        if (::mkdir(partial.c_str(), folderMode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return sysFail("mkdir", partial, err == EEXIST ? ENOTDIR : err);
    }
    return Ok();
}

// Returns 0 or the errno of the failed write.
int writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(size_t(n));
    }
    return 0;
}

// Replaces the file's content so that a crash or a full disk leaves either the old
// or the new text, never a truncated file: the text goes to a temporary file in the
// same folder, is flushed to disk, and is then renamed over the file.
Status replaceFile(const fs::path& path, std::string_view text) {
    // Write through a symbolic link rather than replacing the link itself.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        if (auto real = fs::canonical(path, ec); !ec) target = real;
    }

    // Replacing by rename would also succeed on a read-only file, which the user made
    // read-only to keep it as it is: refuse as an in-place write would. Root passes
    // the access check regardless of the mode, so the write bits are checked as well.
    mode_t mode = fileMode;
    bool exists = false;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        exists = true;
        int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return sysFail("open", target, errno);
        ::close(fd);
        if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return sysFail("open", target, EACCES);
        mode = st.st_mode & 07777;
    }

    fs::path temp = target.parent_path() /
                    ("." + target.filename().string() + "." + NewUUID().substr(0, 8) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0) return sysFail("open", temp, errno);
    auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return sysFail("write", target, err);
    };
    // Keep the mode the user gave the existing file.
    if (exists && ::fchmod(fd, mode) != 0) return abandon(errno);
    if (int err = writeAll(fd, text); err != 0) return abandon(err);
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return sysFail("write", target, err);
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return sysFail("rename", target, err);
    }
    // Make the rename itself durable; a failure here leaves a complete file either way.
    if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return Ok();
}

}  // namespace

Result<fs::path> UserConfigFolder() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config";
    return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

Store::Store(fs::path path) : path_(std::move(path)), settings_(Settings::Defaults()) {}

Result<std::shared_ptr<Store>> Store::NewStore() {
    auto config = UserConfigFolder();
    if (!config) return Fail(config.error());
    return NewStoreAt(*config / "Vestrel");
}

Result<std::shared_ptr<Store>> Store::NewStoreAt(fs::path folder) {
    if (auto made = makeFolders(folder); !made) return Fail(made.error());
    std::shared_ptr<Store> store(new Store(folder / "settings.json"));
    // A missing or unreadable file means defaults; a malformed one too.
    (void)store->load();
    return store;
}

Status Store::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return sysFail("open", path_, errno);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return sysFail("read", path_, errno);
    auto parsed = json::Parse(text.str());
    if (!parsed) return Fail(parsed.error());
    std::unique_lock lock(mu_);
    settings_ = Settings::FromJson(*parsed, settings_);
    return Ok();
}

Settings Store::Get() const {
    std::shared_lock lock(mu_);
    return settings_;
}

Status Store::Save(Settings settings) {
    std::lock_guard saving(saveMu_);
    std::string text = settings.Encode();
    {
        std::unique_lock lock(mu_);
        settings_ = std::move(settings);
    }
    return replaceFile(path_, text);
}

}  // namespace vestrel::settings

// Unpacking the update archive. Entry names come from the archive unchecked, so every
// name is resolved against the target first and the whole archive is refused before
// anything is written when one entry would land outside it or is not a plain file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/update.h"

namespace vestrel::desktop {
namespace fs = std::filesystem;

namespace {

enum class EntryKind { File, Directory, Link, Special };

struct Planned {
    zip_uint64_t index;
    std::string name;
    fs::path out;
    bool executable;
};

std::string zipErrorText(int code) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

bool endsWithSeparator(const std::string& name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Kind from the name and the external attributes (Unix mode in the high 16 bits of
// archives made on Unix, the DOS directory bit otherwise).
EntryKind entryKind(zip_t* za, zip_uint64_t index, const std::string& name, bool& executable) {
    executable = false;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    bool haveAttr = zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0;
    if (haveAttr && opsys == ZIP_OPSYS_UNIX) {
        mode_t mode = attr >> 16;
        switch (mode & S_IFMT) {
            case S_IFLNK:
                return EntryKind::Link;
            case S_IFDIR:
                return EntryKind::Directory;
            case 0:
            case S_IFREG:
                if (endsWithSeparator(name)) return EntryKind::Directory;
                executable = (mode & 0111) != 0;
                return EntryKind::File;
            default:
                return EntryKind::Special;
        }
    }
    if (endsWithSeparator(name)) return EntryKind::Directory;
    if (haveAttr && opsys == ZIP_OPSYS_DOS && (attr & 0x10)) return EntryKind::Directory;
    return EntryKind::File;
}

// The output path of an entry inside target, or nothing when the name is absolute
// or leads outside. Both "/" and "\" separate steps, as archives from Windows use
// either.
std::optional<fs::path> resolveEntry(const fs::path& target, const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        return std::nullopt;  // a drive letter: absolute on Windows
    }
    std::vector<std::string> steps;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) end = name.size();
        std::string step = name.substr(start, end - start);
        if (step == "..") {
            if (steps.empty()) return std::nullopt;
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(std::move(step));
        }
        start = end + 1;
    }
    if (steps.empty()) return std::nullopt;
    fs::path out = target;
    for (const auto& s : steps) out /= s;
    return out;
}

std::error_code makeDirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto e = makeDirs(parent)) return e;
    }
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {errno, std::system_category()};
    if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
    return {};
}

Status writeAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(std::strerror(errno));
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return Ok();
}

Status extractEntry(zip_t* za, const Planned& e) {
    if (auto ec = makeDirs(e.out.parent_path())) return Fail("创建目录失败：" + ec.message());
    zip_file_t* zf = zip_fopen_index(za, e.index, 0);
    if (!zf) return Fail("读取文件 " + e.name + " 失败：" + zip_strerror(za));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zf, zip_fclose);

    // A new file each time: a leftover of the same name (even a link) is replaced,
    // never written through.
    unlink(e.out.c_str());
    int fd = open(e.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  e.executable ? 0777 : 0666);
    if (fd < 0) {
        return Fail("创建文件 " + e.out.string() + " 失败：" + std::strerror(errno));
    }
    auto writeFailed = [&](const std::string& why) {
        return Fail("写入文件 " + e.out.string() + " 失败：" + why);
    };
    std::vector<char> buf(64 * 1024);
    for (;;) {
        zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
        if (n < 0) {
            std::string why = zip_file_strerror(zf);
            close(fd);
            return writeFailed(why);
        }
        if (n == 0) break;
        if (auto st = writeAll(fd, buf.data(), static_cast<size_t>(n)); !st) {
            close(fd);
            return writeFailed(st.error().Text());
        }
    }
    if (close(fd) != 0) return writeFailed(std::strerror(errno));
    int rc = zip_fclose(entry.release());
    if (rc != 0) return writeFailed(zipErrorText(rc));
    return Ok();
}

}  // namespace

Status unzipFile(const fs::path& archive, const fs::path& target) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return Fail("打开 ZIP 文件失败：" + zipErrorText(code));
    std::unique_ptr<zip_t, decltype(&zip_discard)> closer(za, zip_discard);

    std::vector<Planned> plan;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw = zip_get_name(za, index, 0);
        if (!raw) return Fail("打开 ZIP 文件失败：" + std::string(zip_strerror(za)));
        std::string name = raw;
        bool executable = false;
        switch (entryKind(za, index, name, executable)) {
            case EntryKind::Directory:
                continue;  // folders come with the files in them
            case EntryKind::Link:
                return Fail("不支持符号链接：" + name);
            case EntryKind::Special:
                return Fail("不支持的文件类型：" + name);
            case EntryKind::File:
                break;
        }
        auto out = resolveEntry(target, name);
        if (!out) return Fail("非法的文件路径：" + name);
        plan.push_back({index, name, *out, executable});
    }
    for (const auto& e : plan) {
        if (auto st = extractEntry(za, e); !st) return st;
        Logf("update", "解压文件：{} → {}", e.name, e.out.string());
    }
    return Ok();
}

}  // namespace vestrel::desktop

// Unpacking an update archive whose entry names are chosen by the input: whatever the
// names, nothing may be written outside the target folder, no link may be created,
// and a refused archive leaves the target untouched.
//
// Input: one entry per line; the first character gives the kind (f file, x executable
// file, d folder, l symbolic link), the rest is the entry name.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/update.h"
#include "fuzz_util.h"

using namespace vestrel;
namespace fs = std::filesystem;

namespace {

struct Entry {
    char kind;
    std::string name;
};

std::vector<Entry> entriesOf(std::string_view in) {
    std::vector<Entry> out;
    size_t start = 0;
    while (start < in.size() && out.size() < 64) {
        size_t end = std::min(in.find('\n', start), in.size());
        std::string_view line = in.substr(start, end - start);
        start = end + 1;
        if (line.size() < 2) continue;
        std::string name(line.substr(1));
        if (name.find('\0') != std::string::npos) continue;  // names are C strings in libzip
        out.push_back({line[0], std::move(name)});
    }
    return out;
}

bool writeArchive(const fs::path& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) return false;
    for (const auto& e : entries) {
        zip_int64_t index;
        if (e.kind == 'd') {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            // The content is the name itself (a link's target, for a link).
            zip_source_t* src = zip_source_buffer(za, e.name.data(), e.name.size(), 0);
            if (!src) continue;
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(src);
                continue;
            }
        }
        if (index < 0) continue;
        mode_t mode = e.kind == 'l'   ? (S_IFLNK | 0777)
                      : e.kind == 'd' ? (S_IFDIR | 0755)
                      : e.kind == 'x' ? (S_IFREG | 0755)
                                      : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(mode) << 16);
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto entries = entriesOf(fuzz::AsText(data, size));
    fs::path root = fuzz::ScratchDir() / "unzip";
    fs::remove_all(root);
    fs::path target = root / "a" / "target";
    fs::create_directories(target);
    fs::create_directories(root / "a" / "sibling");
    fs::path archive = root / "update.zip";
    if (entries.empty() || !writeArchive(archive, entries)) return 0;

    auto st = desktop::unzipFile(archive, target);

    // Everything outside the target is as it was: the archive, the two folders.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        const fs::path& p = item.path();
        FUZZ_CHECK(!fs::is_symlink(item.symlink_status()));
        auto rel = p.lexically_relative(target);
        bool inside = !rel.empty() && *rel.begin() != "..";
        FUZZ_CHECK(inside || p == archive || p == root / "a" || p == target ||
                   p == root / "a" / "sibling");
    }
    if (!st) {
        const std::string& why = st.error().Text();
        bool refused = why.starts_with("非法的文件路径") || why.starts_with("不支持");
        if (refused) FUZZ_CHECK(fs::is_empty(target));
    }
    return 0;
}

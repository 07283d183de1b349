#include "transfer/names.h"

#include <limits>

namespace vestrel::transfer {

namespace {

// C0 controls, DEL, and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool hasControlCharacter(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

}  // namespace

bool IsPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
        return false;
    return !hasControlCharacter(name);
}

std::vector<std::string> SplitRelativePath(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') return {};
    if (path.find(':') != std::string_view::npos || hasControlCharacter(path)) return {};
    // Backslashes count as separators for the ".." test, so a path that would climb
    // on a system that reads them as separators is refused everywhere. Only "/"
    // separates elements when the path is built.
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            if (path.substr(start, i - start) == "..") return {};
            start = i + 1;
        }
    }
    std::vector<std::string> elements;
    start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            auto element = path.substr(start, i - start);
            if (!element.empty() && element != ".") elements.emplace_back(element);
            start = i + 1;
        }
    }
    return elements;
}

bool ChunkCountMatches(int64_t size, int64_t count) {
    if (size < 0) return false;
    // Written without size + ChunkSize - 1, which overflows for sizes near the limit.
    int64_t want = size == 0 ? 1 : size / models::ChunkSize + (size % models::ChunkSize != 0);
    return count == want;
}

bool FolderRequestIsSafe(const models::TransferRequest& request) {
    if (!IsPlainName(request.FolderName)) return false;
    int64_t sum = 0;
    for (const auto& entry : request.FileEntries) {
        if (SplitRelativePath(entry.RelativePath).empty()) return false;
        if (!ChunkCountMatches(entry.FileSize, entry.ChunkCount)) return false;
        if (sum > std::numeric_limits<int64_t>::max() - entry.ChunkCount) return false;
        sum += entry.ChunkCount;
    }
    return sum == request.ChunkCount;
}

std::string joinName(const std::string& dir, const std::string& name) {
    // No folder at all means the working folder, not the root of the file system.
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vestrel::transfer

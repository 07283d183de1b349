#pragma once
// Checks on everything a sender names: file and folder names, the paths of a
// folder's files, and the chunk counts that must match the sizes. A request that
// fails any of them is refused before the user is asked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/wire.h"

namespace vestrel::transfer {

// One name without any folder part: not empty, not "." or "..", no "/" or
// backslash, no control character.
bool IsPlainName(std::string_view name);

// A folder entry's path below the folder, as the sender wrote it ("a/b/c.txt").
// Refused: a leading "/" or backslash, a ":" (drive), a ".." element, a control
// character, or no name element at all. Returns the elements, "." and empty
// elements dropped, or an empty list when the path is refused.
std::vector<std::string> SplitRelativePath(std::string_view path);

// The chunk rule: the size must not be negative and the count must be the number
// of chunks of that size.
bool ChunkCountMatches(int64_t size, int64_t count);

// Folder requests: the folder name is plain, every entry path stays inside the
// folder, every entry's count matches its size, and the request's count is their sum.
bool FolderRequestIsSafe(const models::TransferRequest& request);

// The save directory, a "/" and a checked name (no second "/" when the directory
// already ends with one; the name alone when the directory is empty).
std::string joinName(const std::string& dir, const std::string& name);

}  // namespace vestrel::transfer

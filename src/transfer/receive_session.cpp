/*
 * Creates, writes and finalizes the partial files of incoming files and folders. newReceiveSession
 * and newFolderReceiveSession make the directories, claim a free final name through firstFreeName
 * by creating its ".part" file with O_EXCL, and size it with ftruncate. Chunks are then checked
 * with InRange, written with pwrite under writeLock_ and counted by ChunkCounter. Finalize closes
 * the files and moves each ".part" to the first free name with moveNoReplace, while Abort and
 * abortAll close and unlink them. A folder session keeps at most MaxOpenFiles descriptors open,
 * closing the oldest one and reopening files by path on demand.
 */
#include "transfer/receive_session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "transfer/names.h"
#include "transfer/os_error.h"

namespace vestrel::transfer {

namespace {

// True only when a lookup says that nothing exists there.
bool nothingAt(const std::string& path) {
    struct stat st;
    // Any other lstat failure, such as a permission error, counts as occupied. Because lstat does
    // not follow links, a dangling link also counts as present.
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Creates every missing directory of `dir` with permission bits 0755.
Status makeDirs(const std::filesystem::path& dir) {
    // A bare file name has an empty parent path, so there is nothing to create.
    if (dir.empty()) return Ok();
    std::filesystem::path current;
    for (const auto& element : dir) {
        current /= element;
        // The root element only seeds `current`, and an empty element comes from a trailing
        // separator, so neither is passed to mkdir.
        if (element == "/" || element.empty()) continue;
        if (::mkdir(current.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st;
        // EEXIST is accepted only when a directory is there (stat follows links, so a link to a
        // directory passes). A non-directory in the way is reported as ENOTDIR.
        if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Fail(osError("mkdir", current.string(), err == EEXIST ? ENOTDIR : err));
    }
    return Ok();
}

// The first free final name from `wanted` whose partial file could be created new.
struct claimedFile {
    std::string finalPath;
    int fd = -1;
};

Result<claimedFile> claimPartFile(const std::string& wanted) {
    claimedFile claim;
    // A candidate is refused when anything exists under the final name. Otherwise its ".part" is
    // created with O_EXCL, so a ".part" left by another receive also moves the search on. The new
    // descriptor is stored in `claim`, which the lambda captures by reference.
    auto name = firstFreeName(wanted, [&](const std::string& candidate) -> Result<bool> {
        if (!nothingAt(candidate)) return false;
        std::string part = candidate + ".part";
        int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            claim.fd = fd;
            return true;
        }
        // Only EEXIST means the name is taken; any other open error ends the whole search.
        if (errno == EEXIST) return false;
        return Fail(osError("open", part, errno));
    });
    if (!name) return Fail(name.error());
    claim.finalPath = *name;
    return claim;
}

// Gives a new partial file its announced length, so every offset is in place
// before any chunk arrives.
Status sizeFile(int fd, int64_t size, const std::string& path) {
    // A size of zero or less leaves the newly created file empty.
    if (size <= 0) return Ok();
    if (::ftruncate(fd, off_t(size)) != 0) return Fail(osError("truncate", path, errno));
    return Ok();
}

Status writeAt(int fd, int64_t offset, std::span<const char> bytes, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        // pwrite may write fewer bytes than asked, so the loop resumes at offset + done with the
        // rest. EINTR retries the same call.
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(osError("write", path, errno));
        }
        done += size_t(n);
    }
    return Ok();
}

// A data header must name exactly one chunk of its file: chunk i starts at
// i * ChunkSize and holds min(ChunkSize, size - start) bytes, and an empty file has
// one empty chunk. Any other range could only leave holes or overlap its neighbours.
bool chunkExact(int64_t fileSize, int64_t offset, int64_t size) {
    // Example with chunk size C and a file of 2.5C bytes: the valid chunks are (0, C), (C, C) and
    // (2C, 0.5C). (2C, C) fails the size test, (3C, 0) fails offset >= fileSize, and an offset of
    // C/2 fails the modulo test.
    if (offset < 0 || size < 0 || offset % models::ChunkSize != 0) return false;
    if (fileSize == 0) return offset == 0 && size == 0;
    if (offset >= fileSize) return false;
    return size == std::min<int64_t>(models::ChunkSize, fileSize - offset);
}

Error closedFileError(const std::string& path) {
    return Error(fmt::format("write {}: file already closed", path));
}

}  // namespace

Result<std::string> firstFreeName(const std::string& path, const NameTry& tryName) {
    // The path itself is tried unchanged before any numbered name.
    auto first = tryName(path);
    if (!first) return Fail(first.error());
    if (*first) return path;

    size_t lastSep = path.find_last_of("/\\");
    size_t elementStart = lastSep == std::string::npos ? 0 : lastSep + 1;
    // A dot before the last separator belongs to a folder, not an extension, and with no dot in
    // the last element the whole path is the stem. Example: "/d/a.b/report.tar.gz" yields stem
    // "/d/a.b/report.tar" and ext ".gz", so candidates are "report.tar (1).gz" and so on, while
    // "/d/a.b/notes" yields "notes (1)".
    size_t dot = path.rfind('.');
    size_t extStart = (dot != std::string::npos && dot >= elementStart) ? dot : path.size();
    std::string stem = path.substr(0, extStart);
    std::string ext = path.substr(extStart);

    // After the plain name, up to MaxNumberedNames numbered names are tried, and an error from
    // tryName stops at once.
    for (int n = 1; n <= MaxNumberedNames; ++n) {
        std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
        auto taken = tryName(candidate);
        if (!taken) return Fail(taken.error());
        if (*taken) return candidate;
    }
    return Fail(fmt::format("没有可用的文件名: {}", path));
}

Result<std::string> uniquePath(const std::string& path) {
    // Nothing is created here, so the returned name is only known to be free at the moment it was
    // checked.
    return firstFreeName(
        path, [](const std::string& candidate) -> Result<bool> { return nothingAt(candidate); });
}

Result<bool> moveNoReplace(const std::string& from, const std::string& to) {
    // With RENAME_NOREPLACE the kernel refuses an existing target in the same step as the move,
    // reporting EEXIST.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    int err = errno;
    if (err == EEXIST) return false;
    // EINVAL, ENOSYS and ENOTSUP are read as the flag not being supported, which leads to the
    // fallbacks; every other error ends the move.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return Fail(osError("rename", from + " " + to, err));
    // The file system cannot refuse to replace by itself: a hard link can.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    err = errno;
    // Any other link failure falls through to the look-then-rename step.
    if (err == EEXIST) return false;
    // Neither: look first, then rename, which leaves only a small window.
    if (!nothingAt(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Fail(osError("rename", from + " " + to, errno));
    return true;
}

// ---- ChunkCounter ----

ChunkCounter::ChunkCounter(int64_t totalChunks)
    : totalChunks_(totalChunks), lastActivity_(Clock::now().time_since_epoch().count()) {}

void ChunkCounter::MarkChunkDone(int64_t fileIndex, int64_t chunkIndex, int64_t bytes) {
    NoteActivity();
    {
        std::lock_guard lock(seenMu_);
        // A repeated (file, chunk) pair returns before the byte and chunk counts change, although
        // activity has already been noted.
        if (!seen_.emplace(fileIndex, chunkIndex).second) return;
    }
    transferred_ += bytes;
    // call_once sets the event only the first time the count reaches the total, and later counts
    // change nothing. With a total of zero, the event is set only once a first chunk is marked.
    if (++chunksCompleted_ >= totalChunks_) std::call_once(once_, [this] { doneCh_.Set(); });
}

Status ChunkCounter::WaitCompletion(const StopSignal& stop) const {
    if (WaitAny(stop, doneCh_)) return Ok();
    return Fail("canceled", ErrorKind::Canceled);
}

void ChunkCounter::NoteActivity() {
    // Stored as the clock's tick count in an atomic, so data threads update it without a lock;
    // LastActivity rebuilds the time_point from these ticks.
    lastActivity_ = Clock::now().time_since_epoch().count();
}

Clock::time_point ChunkCounter::LastActivity() const {
    return Clock::time_point(Clock::duration(lastActivity_.load()));
}

void ChunkCounter::NoteWriteError(const Error& e) {
    std::lock_guard lock(writeErrorMu_);
    // Only the first error is kept, and later ones are dropped.
    if (!writeError_) writeError_ = e;
}

std::optional<Error> ChunkCounter::WriteError() const {
    std::lock_guard lock(writeErrorMu_);
    return writeError_;
}

// ---- ReceiveSession ----

ReceiveSession::ReceiveSession(std::string transferID, std::string finalPath, int64_t fileSize,
                               int64_t totalChunks, int fd)
    : ChunkCounter(totalChunks),
      TransferID(std::move(transferID)),
      PartPath(finalPath + ".part"),
      FinalPath(std::move(finalPath)),
      FileSize(fileSize),
      TotalChunks(totalChunks),
      fd_(fd) {}

ReceiveSession::~ReceiveSession() {
    // Closes the descriptor only if Close or Abort has not already done so.
    if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<ReceiveSession>> newReceiveSession(const std::string& transferID,
                                                          const std::string& finalPath,
                                                          int64_t fileSize, int64_t totalChunks) {
    if (auto dirs = makeDirs(std::filesystem::path(finalPath).parent_path()); !dirs)
        return Fail(dirs.error());
    auto claim = claimPartFile(finalPath);
    if (!claim) return Fail(claim.error());
    // Derived from the claimed name, which may be a numbered one rather than finalPath.
    std::string part = claim->finalPath + ".part";
    // On a sizing failure the claimed ".part" is closed and unlinked, so no partial file is left
    // behind.
    if (auto sized = sizeFile(claim->fd, fileSize, part); !sized) {
        ::close(claim->fd);
        ::unlink(part.c_str());
        return Fail(sized.error());
    }
    return std::make_shared<ReceiveSession>(transferID, claim->finalPath, fileSize, totalChunks,
                                            claim->fd);
}

bool ReceiveSession::InRange(int64_t offset, int64_t size) const {
    return chunkExact(FileSize, offset, size);
}

Status ReceiveSession::WriteChunk(int64_t offset, std::span<const char> bytes) {
    NoteActivity();
    std::lock_guard lock(writeLock_);
    // After Close or Abort, writes fail with "file already closed".
    if (fd_ < 0) return Fail(closedFileError(PartPath));
    return writeAt(fd_, offset, bytes, PartPath);
}

bool ReceiveSession::Verify() {
    std::lock_guard lock(writeLock_);
    struct stat st;
    // Taken under writeLock_ so the descriptor cannot be closed during fstat. A closed session
    // never verifies, so this must be called before Finalize.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    return int64_t(st.st_size) == FileSize && ChunksCompleted() >= TotalChunks;
}

Status ReceiveSession::Close() {
    std::lock_guard lock(writeLock_);
    if (fd_ < 0) return Ok();
    int r = ::close(fd_);
    // fd_ is reset even when close fails, so a second Close returns Ok and the destructor does not
    // close it again.
    fd_ = -1;
    if (r != 0) return Fail(osError("close", PartPath, errno));
    return Ok();
}

Result<std::string> ReceiveSession::Finalize() {
    if (auto closed = Close(); !closed) return Fail(closed.error());
    // Moves the file to FinalPath or, if something has appeared there since the claim, to the next
    // numbered name, and returns the name used. Example: if "a (1).txt" is taken now, the file
    // goes to "a (1) (1).txt".
    return firstFreeName(FinalPath, [this](const std::string& candidate) {
        return moveNoReplace(PartPath, candidate);
    });
}

void ReceiveSession::Abort() {
    std::lock_guard lock(writeLock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(PartPath.c_str());
}

// ---- FolderReceiveSession ----

FolderReceiveSession::FolderReceiveSession(std::string transferID, int64_t totalChunks)
    : ChunkCounter(totalChunks), TransferID(std::move(transferID)) {}

FolderReceiveSession::~FolderReceiveSession() {
    // Closes any descriptors still open but deletes no partial file.
    std::lock_guard lock(writeLock_);
    closeAllLocked();
}

Result<std::shared_ptr<FolderReceiveSession>> newFolderReceiveSession(
    const std::string& transferID, const std::vector<fileEntry>& entries, const std::string& root) {
    int64_t total = 0;
    // Completion depends on the sum of the announced chunk counts, not on the file sizes.
    for (const auto& e : entries) total += e.chunkCount;
    auto session = std::make_shared<FolderReceiveSession>(transferID, total);
    auto fail = [&](Error e) -> Result<std::shared_ptr<FolderReceiveSession>> {
        // Closes and unlinks every ".part" recorded in files_ so far.
        session->abortAll();
        return Fail(std::move(e));
    };

    // Not shared with any other thread yet: no lock needed while it is filled.
    for (const auto& entry : entries) {
        auto elements = SplitRelativePath(entry.relativePath);
        if (elements.empty())
            return fail(Error(fmt::format("invalid relative path: {}", entry.relativePath)));
        std::filesystem::path target(root);
        for (const auto& element : elements) target /= element;
        // Normalized lexically, so "." elements are removed and separators are collapsed.
        std::string finalPath = target.lexically_normal().string();

        if (auto dirs = makeDirs(std::filesystem::path(finalPath).parent_path()); !dirs)
            return fail(dirs.error());
        auto claim = claimPartFile(finalPath);
        if (!claim) return fail(claim.error());

        FolderReceiveSession::folderFileSession file;
        file.fd = claim->fd;
        file.finalPath = claim->finalPath;
        file.partPath = claim->finalPath + ".part";
        file.fileSize = entry.fileSize;
        // The entry is recorded before sizing, so that a sizing failure still unlinks its ".part"
        // through fail.
        session->files_.push_back(file);
        session->open_.push_back(session->files_.size() - 1);
        if (auto sized = sizeFile(file.fd, entry.fileSize, file.partPath); !sized)
            return fail(sized.error());
        // Keep the first files open for the chunks that come first; close the rest.
        if (session->open_.size() > FolderReceiveSession::MaxOpenFiles) {
            ::close(session->files_.back().fd);
            // Files after the first MaxOpenFiles are created and sized, then closed straight away;
            // openLocked reopens them by partPath.
            session->files_.back().fd = -1;
            session->open_.pop_back();
        }
    }
    return session;
}

bool FolderReceiveSession::InRange(int64_t fileIndex, int64_t offset, int64_t size) const {
    // Rejects indexes outside files_ before files_ is indexed.
    if (fileIndex < 0 || fileIndex >= int64_t(files_.size())) return false;
    return chunkExact(files_[size_t(fileIndex)].fileSize, offset, size);
}

Result<int> FolderReceiveSession::openLocked(size_t index) {
    auto& file = files_[index];
    if (file.fd >= 0) return file.fd;
    // At the limit, the descriptor opened earliest is closed (first in, first out, regardless of
    // recent writes) to make room.
    if (open_.size() >= MaxOpenFiles) {
        size_t oldest = open_.front();
        open_.erase(open_.begin());
        ::close(files_[oldest].fd);
        files_[oldest].fd = -1;
    }
    // The file is reopened without O_CREAT, so a ".part" removed meanwhile is an error rather than
    // a new empty file. O_NOFOLLOW refuses a symbolic link at that path.
    int fd = ::open(file.partPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(osError("open", file.partPath, errno));
    file.fd = fd;
    open_.push_back(index);
    return fd;
}

void FolderReceiveSession::closeAllLocked() {
    for (size_t index : open_) {
        ::close(files_[index].fd);
        files_[index].fd = -1;
    }
    open_.clear();
}

Status FolderReceiveSession::WriteChunk(int64_t fileIndex, int64_t offset,
                                        std::span<const char> bytes) {
    if (fileIndex < 0 || fileIndex >= int64_t(files_.size()))
        return Fail(fmt::format("invalid file index {}", fileIndex));
    NoteActivity();
    std::lock_guard lock(writeLock_);
    const auto& file = files_[size_t(fileIndex)];
    // Once Finalize or abortAll has set closed_, every write fails.
    if (closed_) return Fail(closedFileError(file.partPath));
    auto fd = openLocked(size_t(fileIndex));
    if (!fd) return Fail(fd.error());
    return writeAt(*fd, offset, bytes, file.partPath);
}

Result<std::string> FolderReceiveSession::Finalize() {
    std::lock_guard lock(writeLock_);
    if (files_.empty()) return Fail("empty folder");
    // Set first, so writes waiting on writeLock_ fail instead of reopening files that are being
    // moved.
    closed_ = true;
    for (auto& file : files_) {
        if (file.fd >= 0) {
            int r = ::close(file.fd);
            file.fd = -1;
            // Removes the index from open_ so that open_ lists only live descriptors. If close
            // fails, earlier files have already been moved and later ones keep their ".part"
            // names.
            std::erase(open_, size_t(&file - files_.data()));
            if (r != 0) return Fail(osError("close", file.partPath, errno));
        }
        auto moved = firstFreeName(file.finalPath, [&](const std::string& candidate) {
            return moveNoReplace(file.partPath, candidate);
        });
        if (!moved) return Fail(moved.error());
        // An empty partPath makes abortAll skip this file.
        file.partPath.clear();  // nothing left to delete for this file
    }
    // Returns the parent of the first file's final path. For a first file in a subfolder, such as
    // "root/sub/a.txt", this is "root/sub".
    return std::filesystem::path(files_.front().finalPath).parent_path().string();
}

void FolderReceiveSession::abortAll() {
    std::lock_guard lock(writeLock_);
    // Setting closed_ makes later WriteChunk calls fail instead of reopening the deleted files.
    closed_ = true;
    closeAllLocked();
    for (auto& file : files_) {
        if (!file.partPath.empty()) ::unlink(file.partPath.c_str());
    }
}

}  // namespace vestrel::transfer

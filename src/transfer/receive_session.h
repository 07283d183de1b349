#pragma once
// Receive sessions: the partial files of one incoming file or folder, written at
// their offsets by several data connections at once, counted chunk by chunk, and
// moved to their final names once the sender has finished.
//
// A partial file is always created new (O_EXCL) next to a final name that is free
// at that moment; when either is taken the next numbered name is used. Two receives
// that pick the same name at the same moment therefore never share a partial file,
// and a file that appears under the final name meanwhile is never overwritten.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"

namespace vestrel::transfer {

// How many numbered names are tried for one file before giving up. A folder that
// cannot be looked into makes every name look taken; this keeps that search finite.
inline constexpr int MaxNumberedNames = 10000;

// Tries the path itself, then "stem (n)ext" for n = 1, 2, ... (the extension runs
// from the last "." of the last element). tryName answers true when it took the
// name and false when the name is taken; an error ends the search.
using NameTry = std::function<Result<bool>(const std::string& candidate)>;
Result<std::string> firstFreeName(const std::string& path, const NameTry& tryName);

// The first name of that sequence where nothing exists ("report (1).pdf"). A lookup
// that fails for another reason than "does not exist" counts as taken.
Result<std::string> uniquePath(const std::string& path);

// Moves `from` to `to` unless something exists at `to`: true when moved, false when
// `to` was taken.
Result<bool> moveNoReplace(const std::string& from, const std::string& to);

// The chunk bookkeeping shared by file and folder receives.
class ChunkCounter {
  public:
    explicit ChunkCounter(int64_t totalChunks);

    // Counts one finished chunk, identified by its file and index; the completion
    // signal fires when the count first reaches the total. A chunk that arrives again
    // is not counted again, so a sender that repeats one cannot make a file with a
    // hole look complete.
    void MarkChunkDone(int64_t fileIndex, int64_t chunkIndex, int64_t bytes);
    int64_t Transferred() const { return transferred_.load(); }
    int64_t ChunksCompleted() const { return chunksCompleted_.load(); }
    bool Complete() const { return doneCh_.IsSet(); }
    const Event& Done() const { return doneCh_; }
    // Success on completion; the error "canceled" when the stop signal fires first.
    Status WaitCompletion(const StopSignal& stop) const;

    // When chunk bytes last arrived (or the receive started): a receive whose data
    // connections have all gone quiet is given up.
    void NoteActivity();
    Clock::time_point LastActivity() const;

    // The first failure to store received bytes (a full disk, say). The sender only
    // sees its data connection close, so this, not what the sender does next, is
    // the reason the receive fails.
    void NoteWriteError(const Error& e);
    std::optional<Error> WriteError() const;

  private:
    const int64_t totalChunks_;
    std::mutex seenMu_;
    std::set<std::pair<int64_t, int64_t>> seen_;  // (file index, chunk index)
    std::atomic<int64_t> transferred_{0};
    std::atomic<int64_t> chunksCompleted_{0};
    Event doneCh_;
    std::once_flag once_;
    std::atomic<Clock::rep> lastActivity_;
    mutable std::mutex writeErrorMu_;
    std::optional<Error> writeError_;
};

// One incoming file.
class ReceiveSession : public ChunkCounter {
  public:
    ReceiveSession(std::string transferID, std::string finalPath, int64_t fileSize,
                   int64_t totalChunks, int fd);
    ~ReceiveSession();
    ReceiveSession(const ReceiveSession&) = delete;
    ReceiveSession& operator=(const ReceiveSession&) = delete;

    const std::string TransferID;
    const std::string PartPath;   // FinalPath + ".part"
    const std::string FinalPath;  // the free name chosen when the session was made
    const int64_t FileSize;
    const int64_t TotalChunks;

    // Whether `size` bytes at `offset` are exactly one chunk of the announced file.
    bool InRange(int64_t offset, int64_t size) const;
    Status WriteChunk(int64_t offset, std::span<const char> bytes);
    // The partial file has the announced size and every chunk was counted.
    bool Verify();
    Status Close();
    // Moves the partial file to the first free name from FinalPath and returns it.
    Result<std::string> Finalize();
    // Closes and deletes the partial file, ignoring failures.
    void Abort();

  private:
    std::mutex writeLock_;  // serialises writes, and closing against writes
    int fd_;
};

// Makes the directories of finalPath and a new, fully sized partial file for it.
// Leaves no partial file behind on failure.
Result<std::shared_ptr<ReceiveSession>> newReceiveSession(const std::string& transferID,
                                                          const std::string& finalPath,
                                                          int64_t fileSize, int64_t totalChunks);

// The receiver's copy of one file of a folder request.
struct fileEntry {
    std::string relativePath;
    int64_t fileSize = 0;
    int64_t chunkCount = 0;
};

// One incoming folder: one partial file per listed file. Only a bounded number of
// them is held open at a time, so a folder of thousands of files does not run the
// process out of file descriptors.
class FolderReceiveSession : public ChunkCounter {
  public:
    // Partial files held open at once per folder; others are reopened on demand.
    static constexpr size_t MaxOpenFiles = 64;

    FolderReceiveSession(std::string transferID, int64_t totalChunks);
    ~FolderReceiveSession();
    FolderReceiveSession(const FolderReceiveSession&) = delete;
    FolderReceiveSession& operator=(const FolderReceiveSession&) = delete;

    const std::string TransferID;

    size_t FileCount() const { return files_.size(); }
    // The final path planned for file `index` (tests and diagnostics).
    std::string FinalPathOf(size_t index) const { return files_.at(index).finalPath; }
    std::string PartPathOf(size_t index) const { return files_.at(index).partPath; }

    bool InRange(int64_t fileIndex, int64_t offset, int64_t size) const;
    // "invalid file index %d" for an index outside the list.
    Status WriteChunk(int64_t fileIndex, int64_t offset, std::span<const char> bytes);
    // Moves every file to its first free name, in list order, and returns the
    // folder that holds the first file.
    Result<std::string> Finalize();
    // Closes and deletes every partial file, ignoring failures.
    void abortAll();

  private:
    friend Result<std::shared_ptr<FolderReceiveSession>> newFolderReceiveSession(
        const std::string&, const std::vector<fileEntry>&, const std::string&);

    struct folderFileSession {
        int fd = -1;  // -1 while not held open
        std::string partPath;
        std::string finalPath;
        int64_t fileSize = 0;
    };

    Result<int> openLocked(size_t index);
    void closeAllLocked();

    std::vector<folderFileSession> files_;
    std::mutex writeLock_;      // one write into any file of the folder at a time
    std::vector<size_t> open_;  // indexes of files held open, oldest first
    bool closed_ = false;       // finalized or aborted: no more writes
};

// root is the save folder joined with the folder's name. Each entry's path is
// checked and joined below root; its directories are made as the session is made.
Result<std::shared_ptr<FolderReceiveSession>> newFolderReceiveSession(
    const std::string& transferID, const std::vector<fileEntry>& entries, const std::string& root);

}  // namespace vestrel::transfer

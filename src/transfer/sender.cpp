/*
 * Sends a file or a folder to a device and reports each stage as a TransferProgress record through
 * OnProgress. SendFile and SendFolder each build a sendPlan (the request, display name, total size
 * and a chunk-sending callback) and pass it to runSend. runSend probes the device's addresses,
 * dials a control connection, sends the request and waits for the answer. It then runs the plan's
 * sendChunks, sends the completion message and waits for the ack. walkFolder lists a folder's
 * regular files in sorted order with paths relative to it, and the entry indexes in a folder
 * request follow that list.
 */
#include "transfer/sender.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/uuid.h"
#include "models/wire.h"
#include "net/interfaces.h"
#include "net/socket.h"
#include "transfer/chunk_sender.h"
#include "transfer/framing.h"
#include "transfer/os_error.h"

namespace vestrel::transfer {

namespace fs = std::filesystem;

namespace {

Status checkReadable(const std::string& path) {
    // Opening and closing at once makes an unreadable file fail the walk before anything is sent.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(osError("open", path, errno));
    ::close(fd);
    return Ok();
}

Status walkDir(const std::string& abs, const std::string& rel, std::vector<localFile>& files) {
    DIR* dir = ::opendir(abs.c_str());
    if (!dir) return Fail(osError("open", abs, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on error, so errno is cleared before each call and
    // only a set errno means failure.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return Fail(osError("readdir", abs, readErr));
    // std::string compares as unsigned bytes, which is the order the receiver expects.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
        // Relative paths always use "/" and start without a separator.
        std::string childAbs = abs + "/" + name;
        std::string childRel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // lstat is used so a link is seen as a link rather than as its target.
        if (::lstat(childAbs.c_str(), &st) != 0) return Fail(osError("lstat", childAbs, errno));
        if (S_ISDIR(st.st_mode)) {
            if (auto r = walkDir(childAbs, childRel, files); !r) return r;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Links to folders are not followed, so a link back up cannot loop.
            if (::stat(childAbs.c_str(), &st) != 0) return Fail(osError("stat", childAbs, errno));
            if (S_ISDIR(st.st_mode)) continue;
        }
        // Pipes, sockets and devices have no content to send (and reading a pipe
        // would wait for a writer that may never come).
        if (!S_ISREG(st.st_mode)) continue;
        if (auto r = checkReadable(childAbs); !r) return r;
        // For a link to a file, st now describes the target, so the target's size is announced
        // under the link's path.
        files.push_back({childAbs, childRel, int64_t(st.st_size), models::ChunkCount(st.st_size)});
    }
    return Ok();
}

// The last element of a path, also for "dir/" and ".".
std::string lastElement(const std::string& path, bool resolve) {
    fs::path p(path);
    // Resolving is needed for names such as "." or "..". If absolute() fails, the path is used as
    // given.
    if (resolve) {
        std::error_code ec;
        auto abs = fs::absolute(p, ec);
        if (!ec) p = abs;
    }
    p = p.lexically_normal();
    // A trailing separator leaves an empty filename, so the parent is taken. Examples: "dir/"
    // gives "dir", and "." resolved in "/home/u" gives "u", whereas without resolving it stays
    // ".".
    if (p.filename().empty()) p = p.parent_path();
    return p.filename().string();
}

// What differs between sending a file and sending a folder; the stages are shared.
struct sendPlan {
    models::TransferRequest request;
    std::string displayName;  // file_name of the records
    int64_t totalSize = 0;
    std::string sourcePath;  // file_path of the "done" record
    bool folder = false;
    // Sends every chunk; the progress callback gets the byte counter (throttled).
    std::function<Status(const StopSignal&, std::atomic<int64_t>&,
                         const std::function<void(int64_t)>&)>
        sendChunks;
};

}  // namespace

Result<std::vector<localFile>> walkFolder(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Fail(osError("stat", folder, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("不是文件夹: {}", folder));
    std::vector<localFile> files;
    std::string root = folder;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (auto r = walkDir(root, "", files); !r) return std::unexpected(r.error());
    return files;
}

void Sender::report(const std::string& transferID, std::string_view direction,
                    std::string_view status, const std::string& fileName, int64_t totalSize,
                    int64_t transferred, const std::string& peerName, std::string_view errorText,
                    const std::string& filePath, int64_t speedBps) const {
    // With no callback set, records are built only when there is someone to receive them.
    if (!OnProgress) return;
    models::TransferProgress p;
    p.TransferID = transferID;
    p.Direction = std::string(direction);
    p.Status = std::string(status);
    p.FileName = fileName;
    p.TotalSize = totalSize;
    p.Transferred = transferred;
    p.SpeedBps = speedBps;
    p.PeerName = peerName;
    p.ErrorMsg = std::string(errorText);
    p.FilePath = filePath;
    OnProgress(std::move(p));
}

bool Sender::probeRoutes(int port, const models::DeviceInfo& device) const {
    for (const auto& ip : device.IPs) {
        // Any address that accepts a TCP connection on the port counts as reachable, and the probe
        // connection is closed at once.
        if (auto conn = net::TcpConn::Dial(ip, port, timing_.ProbeRouteConnect)) {
            conn->Close();
            return true;
        }
    }
    return false;
}

namespace {

// The stages from the reachability test to the confirmation, for a file or a folder.
Status runSend(const Sender& sender, const Timing& timing, const StopSignal& stop,
               const models::DeviceInfo& device, int port, sendPlan& plan) {
    const std::string& id = plan.request.TransferID;
    auto record = [&](std::string_view status, int64_t transferred, std::string_view error = {},
                      const std::string& path = {}, int64_t speed = 0) {
        sender.report(id, models::DirectionSend, status, plan.displayName, plan.totalSize,
                      transferred, device.Name, error, path, speed);
    };

    // An empty address list makes probeRoutes false, so front() is only reached when at least one
    // address exists. An empty first address also counts as unreachable.
    if (!sender.probeRoutes(port, device) || device.IPs.front().empty()) {
        record(models::StatusFailed, 0, ErrUnreachable);
        return Fail(std::string(ErrUnreachable));
    }

    // Only the first address is dialed, even if the probe succeeded on a later one.
    auto dialed = dialWithLocalIP(stop, device.IPs.front(), port);
    if (!dialed) {
        Error e = Error::Wrap("连接失败: ", dialed.error());
        record(models::StatusFailed, 0, e.Text());
        return Fail(e);
    }
    net::TcpConn control = *dialed;
    // Closes the control connection on every return path from here on.
    struct closer {
        net::TcpConn& conn;
        ~closer() { conn.Close(); }
    } closeControl{control};
    control.SetStop(stop);

    if (auto w = WriteMsg(control, models::MsgTransferRequest, plan.request); !w) {
        record(models::StatusFailed, 0, w.error().Text());
        return w;
    }
    record(models::StatusWaiting, 0);

    // The answer must arrive within RequestAnswer; the deadline is cleared afterwards.
    control.SetDeadline(Clock::now() + timing.RequestAnswer);
    auto answer = ReadMsg(control);
    control.SetDeadline(std::nullopt);
    if (!answer) return std::unexpected(answer.error());

    // Returns the rejected status, so each refusal path both records and fails in the same way.
    auto refused = [&] {
        // A folder's refusal carries no text in its record; a file's does.
        record(models::StatusRejected, 0, plan.folder ? std::string_view() : ErrRejected);
        return Fail(std::string(ErrRejected));
    };
    if (answer->Type == models::MsgReject) return refused();
    if (answer->Type != models::MsgTransferResponse) {
        int type = answer->Type;
        return Fail(plan.folder ? fmt::format("unexpected response: {}", type)
                                : fmt::format("unexpected response type: {}", type));
    }
    auto response = models::TransferResponse::Decode(answer->Body);
    // An undecodable response counts as a refusal for a folder, while for a file the decode error
    // is returned.
    if (!response) {
        if (plan.folder) return refused();
        return std::unexpected(response.error());
    }
    if (!response->Accepted) return refused();

    record(models::StatusTransfer, 0);
    speedMeter meter;
    meter.Start(0);
    // Shared with sendChunks; its value at failure is the byte count in the failed record.
    std::atomic<int64_t> counter{0};
    auto progress = [&](int64_t bytes) {
        record(models::StatusTransfer, bytes, {}, {}, meter.Rate(bytes));
    };
    if (auto sent = plan.sendChunks(stop, counter, progress); !sent) {
        record(models::StatusFailed, counter.load(), sent.error().Text());
        return sent;
    }
    // A stopped send ends here: completing it would only wait for a confirmation
    // that cannot come.
    if (stop.Stopped()) return Fail(stop.Reason());

    // The completion message and its ack must both arrive within CompleteAnswer.
    control.SetDeadline(Clock::now() + timing.CompleteAnswer);
    if (auto w = WriteMsg(control, models::MsgTransferComplete, models::TransferComplete{id}); !w)
        return w;
    auto ack = ReadMsg(control);
    // A failed read and any message other than an ack both fail the send.
    if (!ack || ack->Type != models::MsgAck) {
        record(models::StatusFailed, counter.load(), ErrAckFailed);
        return Fail(plan.folder ? "folder transfer ack failed" : "transfer ack failed");
    }
    // The done record reports the full total size as transferred, with the source path.
    record(models::StatusDone, plan.totalSize, {}, plan.sourcePath);
    return Ok();
}

}  // namespace

Status Sender::SendFile(const StopSignal& stop, const models::DeviceInfo& device,
                        const std::string& filePath) {
    struct stat st {};
    // stat follows links, so a link to a regular file is sent as that file.
    if (::stat(filePath.c_str(), &st) != 0) return Fail(osError("stat", filePath, errno));
    // Only a regular file has a size to announce and content to send.
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("不是文件: {}", filePath));
    const int64_t size = st.st_size;

    const settings::Settings cfg = store_->Get();
    const int port = int(cfg.TransferPort);
    // A file send uses between 1 and 16 connections, while a folder send only enforces a minimum
    // of 1.
    const int64_t connections = std::clamp<int64_t>(cfg.ParallelConnections, 1, 16);

    sendPlan plan;
    plan.request.TransferID = NewUUID();
    plan.request.SenderName = cfg.DeviceName;
    // Not resolved, so the file name is taken from the path as given.
    plan.request.FileName = lastElement(filePath, false);
    plan.request.FileSize = size;
    plan.request.ChunkCount = models::ChunkCount(size);
    plan.request.ParallelConnections = connections;
    plan.request.SenderIPs = net::GetLocalIPs();
    plan.displayName = plan.request.FileName;
    plan.totalSize = size;
    plan.sourcePath = filePath;
    // Captures filePath, size and plan by reference. This holds because runSend calls the lambda
    // before SendFile returns.
    plan.sendChunks = [&](const StopSignal& s, std::atomic<int64_t>& counter,
                          const std::function<void(int64_t)>& progress) {
        // multi_nic_transfer is read when the workers are made.
        bool multiNic = store_->Get().MultiNicTransfer;
        return sendChunksParallel(s, filePath, size, port, device.IPs, connections, multiNic,
                                  plan.request.TransferID, counter, progress, timing_);
    };

    // The preparing record already carries the source path as its file path.
    report(plan.request.TransferID, models::DirectionSend, models::StatusPreparing,
           plan.displayName, size, 0, device.Name, {}, filePath);
    return runSend(*this, timing_, stop, device, port, plan);
}

Status Sender::SendFolder(const StopSignal& stop, const models::DeviceInfo& device,
                          const std::string& folderPath) {
    const settings::Settings cfg = store_->Get();
    const int port = int(cfg.TransferPort);
    const int64_t connections = std::max<int64_t>(cfg.ParallelConnections, 1);

    sendPlan plan;
    plan.folder = true;
    plan.request.TransferID = NewUUID();
    // Resolved, so "." or a trailing "/" still yields the folder's real name.
    plan.displayName = lastElement(folderPath, true);

    auto files = walkFolder(folderPath);
    // A walk failure returns before any record has been emitted.
    if (!files) return std::unexpected(files.error());

    int64_t totalSize = 0, totalChunks = 0;
    for (size_t i = 0; i < files->size(); ++i) {
        const localFile& f = (*files)[i];
        // Each entry's index is its position in the walked list, and fileChunkTasks is given the
        // same index below.
        plan.request.FileEntries.push_back({int64_t(i), f.relativePath, f.size, f.chunkCount});
        totalSize += f.size;
        totalChunks += f.chunkCount;
    }
    plan.totalSize = totalSize;
    plan.sourcePath = folderPath;

    // Emitted even for an empty folder, so the failed record that follows has a preparing record
    // before it.
    report(plan.request.TransferID, models::DirectionSend, models::StatusPreparing,
           plan.displayName, totalSize, 0, device.Name, {}, {});
    // A request without entries would reach the receiver as a nameless single file,
    // which it refuses; say what is wrong instead.
    if (files->empty()) {
        report(plan.request.TransferID, models::DirectionSend, models::StatusFailed,
               plan.displayName, 0, 0, device.Name, ErrEmptyFolder, {});
        return Fail(std::string(ErrEmptyFolder));
    }

    plan.request.SenderName = cfg.DeviceName;
    plan.request.ChunkCount = totalChunks;
    plan.request.ParallelConnections = connections;
    plan.request.SenderIPs = net::GetLocalIPs();
    plan.request.IsFolderTransfer = true;
    plan.request.FolderName = plan.displayName;
    plan.request.TotalFileCount = int64_t(files->size());
    plan.request.TotalFolderSize = totalSize;

    plan.sendChunks = [&](const StopSignal& s, std::atomic<int64_t>& counter,
                          const std::function<void(int64_t)>& progress) -> Status {
        std::vector<chunkTask> tasks;
        // totalChunks is the sum of the files' chunk counts, so the reservation matches the tasks
        // made below.
        tasks.reserve(size_t(totalChunks));
        for (size_t i = 0; i < files->size(); ++i) {
            const localFile& f = (*files)[i];
            auto fileTasks = fileChunkTasks(int64_t(i), f.absPath, f.size);
            std::move(fileTasks.begin(), fileTasks.end(), std::back_inserter(tasks));
        }
        chunkQueue queue(std::move(tasks));
        // Like a file send, the multi-NIC setting is read when the workers are made, not when the
        // request is built.
        auto workers = createWorkers(connections, store_->Get().MultiNicTransfer);
        if (workers.empty()) return Fail("无可用网卡");
        // Unlike a file, a recorded failure fails the folder even after a stop.
        return runWorkers(s, workers, device.IPs, port, queue, plan.request.TransferID, counter,
                          progress, timing_);
    };
    return runSend(*this, timing_, stop, device, port, plan);
}

}  // namespace vestrel::transfer

#pragma once
// The Sender sends files and folders to one device each, from end to end: it checks
// that the device can be reached, asks over a control connection, has the chunks sent
// over parallel data connections, ends with the completion handshake, and reports
// every stage as a progress record.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "models/records.h"
#include "settings/store.h"
#include "transfer/timing.h"

namespace vestrel::transfer {

// Error texts that reach the user.
inline constexpr std::string_view ErrUnreachable = "无法连接到目标设备";
inline constexpr std::string_view ErrRejected = "对方拒绝接收";
inline constexpr std::string_view ErrAckFailed = "确认失败";
inline constexpr std::string_view ErrEmptyFolder = "文件夹中没有可发送的文件";

// One file found by the folder walk.
struct localFile {
    std::string absPath;
    std::string relativePath;  // below the folder, elements joined by "/"
    int64_t size = 0;
    int64_t chunkCount = 0;
};

// Lists the files below `folder`, depth first, each directory's entries in ascending
// byte order of their names. Symbolic links to folders are skipped (no loops),
// links to files are sent as the file they point to, and sockets, pipes and devices
// are skipped. The first entry that cannot be read (the folder itself included)
// ends the walk with its error.
Result<std::vector<localFile>> walkFolder(const std::string& folder);

class Sender {
  public:
    explicit Sender(std::shared_ptr<settings::Store> store, Timing timing = {})
        : store_(std::move(store)), timing_(timing) {}

    // Gets every progress record of outgoing transfers, on the sending thread and on
    // the worker threads (one at a time per send, but several sends may run at once).
    std::function<void(models::TransferProgress)> OnProgress;

    // Sends one file to the device (only its IPs, in order, and its Name are used),
    // on the caller's thread until the send has ended. `stop` ends it early.
    Status SendFile(const StopSignal& stop, const models::DeviceInfo& device,
                    const std::string& filePath);

    // Sends every file below a folder as one transfer.
    Status SendFolder(const StopSignal& stop, const models::DeviceInfo& device,
                      const std::string& folderPath);

    // Whether any of the device's addresses accepts a TCP connection on the port.
    bool probeRoutes(int port, const models::DeviceInfo& device) const;

    // Hands one progress record to OnProgress when it is set.
    void report(const std::string& transferID, std::string_view direction, std::string_view status,
                const std::string& fileName, int64_t totalSize, int64_t transferred,
                const std::string& peerName, std::string_view errorText,
                const std::string& filePath, int64_t speedBps = 0) const;

  private:
    std::shared_ptr<settings::Store> store_;
    Timing timing_;
};

}  // namespace vestrel::transfer

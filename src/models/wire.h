#pragma once
// Records of the transfer protocol: the JSON bodies carried in frames on the
// transfer port, the message type codes, and how a file is cut into chunks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vestrel::models {

// Message type codes (the frame's first byte).
inline constexpr uint8_t MsgTransferRequest = 1;
inline constexpr uint8_t MsgTransferResponse = 2;
inline constexpr uint8_t MsgDataHeader = 3;
inline constexpr uint8_t MsgTransferComplete = 4;
inline constexpr uint8_t MsgAck = 5;
inline constexpr uint8_t MsgReject = 6;
inline constexpr uint8_t MsgProbe = 7;
inline constexpr uint8_t MsgProbeResponse = 8;

// Files travel in chunks of 1 MiB; an empty file is still one (empty) chunk so the
// receiver sees a data header for it.
inline constexpr int64_t ChunkSize = 1048576;
constexpr int64_t ChunkCount(int64_t size) {
    return size <= 0 ? 1 : (size + ChunkSize - 1) / ChunkSize;
}

// Each record's ToJson writes the keys in protocol order; FromJson is lenient (a
// wrong-typed key keeps the default). Decode is what a receiver uses on a body from
// the network: text that is not JSON, not an object, or has a known key of the
// wrong type is an error.

// Answer to a probe (type 8).
struct ProbeResponse {
    std::string DeviceID;
    std::string DeviceName;
    int64_t TransferPort = 0;
    std::vector<std::string> IPAddresses;  // null on the wire when empty

    json::Json ToJson() const;
    static ProbeResponse FromJson(const json::Json& obj);
    static Result<ProbeResponse> Decode(std::string_view body);
    bool operator==(const ProbeResponse&) const = default;
};

// One file of a folder transfer.
struct FileEntry {
    int64_t FileIndex = 0;
    std::string RelativePath;  // elements joined by "/"
    int64_t FileSize = 0;
    int64_t ChunkCount = 0;

    json::Json ToJson() const;
    static FileEntry FromJson(const json::Json& obj);
    bool operator==(const FileEntry&) const = default;
};

// First message of a control connection (type 1).
struct TransferRequest {
    std::string TransferID;
    std::string SenderName;
    std::string FileName;  // empty for a folder
    int64_t FileSize = 0;  // 0 for a folder
    int64_t ChunkCount = 0;
    int64_t ParallelConnections = 0;
    std::vector<std::string> SenderIPs;  // null on the wire when empty
    bool IsFolderTransfer = false;
    std::string FolderName;              // omitted when empty
    int64_t TotalFileCount = 0;          // omitted when 0
    int64_t TotalFolderSize = 0;         // omitted when 0
    std::vector<FileEntry> FileEntries;  // omitted when empty

    // A request is handled as a folder only when it also lists its files.
    bool IsFolder() const { return IsFolderTransfer && !FileEntries.empty(); }

    json::Json ToJson() const;
    static TransferRequest FromJson(const json::Json& obj);
    static Result<TransferRequest> Decode(std::string_view body);
    bool operator==(const TransferRequest&) const = default;
};

// The receiver's acceptance (type 2).
struct TransferResponse {
    bool Accepted = false;
    std::vector<std::string> ReceiverIPs;  // null on the wire when empty

    json::Json ToJson() const;
    static TransferResponse FromJson(const json::Json& obj);
    static Result<TransferResponse> Decode(std::string_view body);
    bool operator==(const TransferResponse&) const = default;
};

// Precedes each chunk's raw bytes on a data connection (type 3).
struct DataHeader {
    std::string TransferID;
    int64_t FileIndex = 0;
    int64_t ChunkIndex = 0;
    int64_t Offset = 0;
    int64_t Size = 0;

    json::Json ToJson() const;
    static DataHeader FromJson(const json::Json& obj);
    static Result<DataHeader> Decode(std::string_view body);
    bool operator==(const DataHeader&) const = default;
};

// The sender has sent every chunk (type 4).
struct TransferComplete {
    std::string TransferID;

    json::Json ToJson() const;
    static TransferComplete FromJson(const json::Json& obj);
    static Result<TransferComplete> Decode(std::string_view body);
    bool operator==(const TransferComplete&) const = default;
};

}  // namespace vestrel::models

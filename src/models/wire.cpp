/*
 * Supplies the field tables of the six transfer-protocol bodies and routes each ToJson, FromJson
 * and Decode through the generic codec. Decode, used on bodies received over the network, parses
 * the text and rejects it when it is not an object or a listed key has the wrong type, before the
 * lenient decode runs. The Empty modes fix how empty values look on the wire: address lists become
 * null, and the folder-only fields of a single-file TransferRequest disappear.
 */
#include "models/wire.h"

#include "models/codec.h"

namespace vestrel::models {

using codec::Empty;
using codec::F;

template <>
struct codec::Table<ProbeResponse> {
    using R = ProbeResponse;
    // ip_addresses is written as null rather than [] when empty; the strict check accepts null,
    // and the decode then leaves an empty list.
    static constexpr auto fields = std::tuple{
        F("device_id", &R::DeviceID),
        F("device_name", &R::DeviceName),
        F("transfer_port", &R::TransferPort),
        F("ip_addresses", &R::IPAddresses, Empty::Null),
    };
};

template <>
struct codec::Table<FileEntry> {
    using R = FileEntry;
    // FileEntry has no Decode of its own. Inside a TransferRequest body, each file_entries element
    // is checked with this table, so one wrong-typed entry rejects the whole request.
    static constexpr auto fields = std::tuple{
        F("file_index", &R::FileIndex),
        F("relative_path", &R::RelativePath),
        F("file_size", &R::FileSize),
        F("chunk_count", &R::ChunkCount),
    };
};

template <>
struct codec::Table<TransferRequest> {
    using R = TransferRequest;
    // A single-file request with no folder fields omits folder_name, total_file_count,
    // total_folder_size and file_entries, leaving eight keys; is_folder_transfer is still written,
    // as false.
    static constexpr auto fields = std::tuple{
        F("transfer_id", &R::TransferID),
        F("sender_name", &R::SenderName),
        F("file_name", &R::FileName),
        F("file_size", &R::FileSize),
        F("chunk_count", &R::ChunkCount),
        F("parallel_connections", &R::ParallelConnections),
        F("sender_ips", &R::SenderIPs, Empty::Null),
        F("is_folder_transfer", &R::IsFolderTransfer),
        F("folder_name", &R::FolderName, Empty::Omit),
        F("total_file_count", &R::TotalFileCount, Empty::Omit),
        F("total_folder_size", &R::TotalFolderSize, Empty::Omit),
        F("file_entries", &R::FileEntries, Empty::Omit),
    };
};

template <>
struct codec::Table<TransferResponse> {
    using R = TransferResponse;
    static constexpr auto fields = std::tuple{
        F("accepted", &R::Accepted),
        F("receiver_ips", &R::ReceiverIPs, Empty::Null),
    };
};

template <>
struct codec::Table<DataHeader> {
    using R = DataHeader;
    // Every key is written even at zero, so a header for the first chunk still carries chunk_index
    // 0 and offset 0.
    static constexpr auto fields = std::tuple{
        F("transfer_id", &R::TransferID),
        F("file_index", &R::FileIndex),
        F("chunk_index", &R::ChunkIndex),
        F("offset", &R::Offset),
        F("size", &R::Size),
    };
};

template <>
struct codec::Table<TransferComplete> {
    using R = TransferComplete;
    static constexpr auto fields = std::tuple{F("transfer_id", &R::TransferID)};
};

json::Json ProbeResponse::ToJson() const {
    return codec::Encode(*this);
}
ProbeResponse ProbeResponse::FromJson(const json::Json& obj) {
    return codec::Decode<ProbeResponse>(obj);
}
// A transfer_port of 2^63 or more fails the check as a wrong type, because isInteger accepts only
// values that fit int64_t.
Result<ProbeResponse> ProbeResponse::Decode(std::string_view body) {
    return codec::DecodeText<ProbeResponse>(body);
}

json::Json FileEntry::ToJson() const {
    return codec::Encode(*this);
}
FileEntry FileEntry::FromJson(const json::Json& obj) {
    return codec::Decode<FileEntry>(obj);
}

json::Json TransferRequest::ToJson() const {
    return codec::Encode(*this);
}
TransferRequest TransferRequest::FromJson(const json::Json& obj) {
    return codec::Decode<TransferRequest>(obj);
}
// A body with null sender_ips passes and gives an empty SenderIPs; a body missing keys still
// decodes, keeping the defaults.
Result<TransferRequest> TransferRequest::Decode(std::string_view body) {
    return codec::DecodeText<TransferRequest>(body);
}

json::Json TransferResponse::ToJson() const {
    return codec::Encode(*this);
}
TransferResponse TransferResponse::FromJson(const json::Json& obj) {
    return codec::Decode<TransferResponse>(obj);
}
Result<TransferResponse> TransferResponse::Decode(std::string_view body) {
    return codec::DecodeText<TransferResponse>(body);
}

json::Json DataHeader::ToJson() const {
    return codec::Encode(*this);
}
DataHeader DataHeader::FromJson(const json::Json& obj) {
    return codec::Decode<DataHeader>(obj);
}
Result<DataHeader> DataHeader::Decode(std::string_view body) {
    return codec::DecodeText<DataHeader>(body);
}

json::Json TransferComplete::ToJson() const {
    return codec::Encode(*this);
}
TransferComplete TransferComplete::FromJson(const json::Json& obj) {
    return codec::Decode<TransferComplete>(obj);
}
// Any object passes, even {}, which gives an empty TransferID; only a non-string transfer_id is
// rejected.
Result<TransferComplete> TransferComplete::Decode(std::string_view body) {
    return codec::DecodeText<TransferComplete>(body);
}

}  // namespace vestrel::models

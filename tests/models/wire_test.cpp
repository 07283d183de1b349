/*
 * Fixes the encoding of the frame bodies and the discovery datagram and the limits of their strict
 * Decode. Cases cover key order, when an empty list is null and when it is [], chunk counting, and
 * which bodies Decode refuses or tolerates. FromJson is tested alongside it to show that the same
 * wrong types only fall back to defaults there.
 */
#include "models/wire.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "models/discovery_message.h"

using namespace vestrel;
using namespace vestrel::models;

namespace {

template <class T>
std::string encode(const T& record) {
    return json::Dump(record.ToJson());
}

}  // namespace

// The cases show chunks of 1048576 bytes, counted by rounding up, with at least one: 0 gives 1,
// 1048576 gives 1, 1048577 gives 2, and 3×1048576+1 gives 4.
TEST(Wire, ChunkCount) {
    struct Case {
        int64_t size, chunks;
    } cases[] = {
        {0, 1},       {1, 1},           {1048575, 1},         {1048576, 1},
        {1048577, 2}, {3 * 1048576, 3}, {3 * 1048576 + 1, 4},
    };
    // Streams the size into the failure message so a failing case names its input.
    for (const auto& c : cases) EXPECT_EQ(ChunkCount(c.size), c.chunks) << c.size;
}

// An empty address list is written as null here, not as an empty array, and null decodes back to
// an empty list.
TEST(Wire, ProbeResponseAddressListNullBothWays) {
    ProbeResponse p{"id", "name", 23457, {}};
    EXPECT_EQ(
        encode(p),
        R"({"device_id":"id","device_name":"name","transfer_port":23457,"ip_addresses":null})");
    p.IPAddresses = {"10.0.0.1"};
    EXPECT_EQ(
        encode(p),
        R"({"device_id":"id","device_name":"name","transfer_port":23457,"ip_addresses":["10.0.0.1"]})");

    // Keys out of order are accepted and the absent device_name decodes as an empty string.
    auto decoded =
        ProbeResponse::Decode(R"({"ip_addresses":null,"device_id":"x","transfer_port":9})");
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, (ProbeResponse{"x", "", 9, {}}));
}

// A 1048577-byte file takes 2 chunks, matching ChunkCount. The folder keys are left out entirely,
// and an empty sender_ips is written as null.
TEST(Wire, SingleFileRequestLeavesOutFolderKeys) {
    TransferRequest r;
    r.TransferID = "t";
    r.SenderName = "s";
    r.FileName = "a.bin";
    r.FileSize = 1048577;
    r.ChunkCount = 2;
    r.ParallelConnections = 8;
    EXPECT_EQ(
        encode(r),
        R"({"transfer_id":"t","sender_name":"s","file_name":"a.bin","file_size":1048577,)"
        R"("chunk_count":2,"parallel_connections":8,"sender_ips":null,"is_folder_transfer":false})");
    EXPECT_FALSE(r.IsFolder());
    EXPECT_EQ(TransferRequest::Decode(encode(r)).value(), r);
}

// The folder keys follow is_folder_transfer, and a zero-byte entry still counts one chunk.
TEST(Wire, FolderRequestCarriesEntries) {
    TransferRequest r;
    r.TransferID = "t";
    r.SenderName = "s";
    r.ChunkCount = 2;
    r.ParallelConnections = 4;
    r.SenderIPs = {"10.0.0.1", "192.168.1.2"};
    r.IsFolderTransfer = true;
    r.FolderName = "photos";
    r.TotalFileCount = 2;
    r.TotalFolderSize = 5;
    r.FileEntries = {{0, "a.jpg", 5, 1}, {1, "sub/empty.txt", 0, 1}};
    EXPECT_EQ(
        encode(r),
        R"({"transfer_id":"t","sender_name":"s","file_name":"","file_size":0,"chunk_count":2,)"
        R"("parallel_connections":4,"sender_ips":["10.0.0.1","192.168.1.2"],"is_folder_transfer":true,)"
        R"("folder_name":"photos","total_file_count":2,"total_folder_size":5,"file_entries":[)"
        R"({"file_index":0,"relative_path":"a.jpg","file_size":5,"chunk_count":1},)"
        R"({"file_index":1,"relative_path":"sub/empty.txt","file_size":0,"chunk_count":1}]})");
    EXPECT_TRUE(r.IsFolder());
    EXPECT_EQ(TransferRequest::Decode(encode(r)).value(), r);

    // A folder flag without entries is handled as a single file.
    r.FileEntries.clear();
    // IsFolder needs both the flag and at least one entry.
    EXPECT_FALSE(r.IsFolder());
}

TEST(Wire, OtherBodies) {
    EXPECT_EQ(encode(TransferResponse{true, {}}), R"({"accepted":true,"receiver_ips":null})");
    EXPECT_EQ(encode(TransferResponse{true, {"10.0.0.2"}}),
              R"({"accepted":true,"receiver_ips":["10.0.0.2"]})");
    // An offset of 2097152 is chunk index 2 times 1048576.
    EXPECT_EQ(encode(DataHeader{"t", 1, 2, 2097152, 0}),
              R"({"transfer_id":"t","file_index":1,"chunk_index":2,"offset":2097152,"size":0})");
    EXPECT_EQ(encode(TransferComplete{"t"}), R"({"transfer_id":"t"})");

    // The unknown key "new" is ignored and the null list decodes as empty.
    auto response = TransferResponse::Decode(R"({"accepted":true,"receiver_ips":null,"new":1})");
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, (TransferResponse{true, {}}));
    // The absent file_index and chunk_index decode as 0.
    EXPECT_EQ(DataHeader::Decode(R"({"size":5,"offset":10,"transfer_id":"t"})").value(),
              (DataHeader{"t", 0, 0, 10, 5}));
    EXPECT_EQ(TransferComplete::Decode("{}").value(), TransferComplete{});
}

// DataHeader::Decode must refuse each of these: no JSON, cut-short JSON, a non-object, null, text
// or a fraction for an integer, an integer above 64 signed bits, and a number for a string.
TEST(Wire, DecodeRefusesMalformedBodies) {
    const char* bad[] = {
        "",                          // empty body
        R"({"transfer_id":"t")",     // cut short
        R"([{"transfer_id":"t"}])",  // not an object
        "null",
        R"({"size":"5"})",                     // text for an integer
        R"({"offset":1.5})",                   // fraction
        R"({"offset":18446744073709551615})",  // beyond 64 signed bits
        R"({"transfer_id":7})",
    };
    for (const char* body : bad) EXPECT_FALSE(DataHeader::Decode(body)) << body;

    // A wrong type anywhere, including inside a list element, fails the whole decode.
    EXPECT_FALSE(TransferRequest::Decode(R"({"is_folder_transfer":"true"})"));
    EXPECT_FALSE(TransferRequest::Decode(R"({"sender_ips":["10.0.0.1",5]})"));
    EXPECT_FALSE(TransferRequest::Decode(R"({"file_entries":[{"file_size":"1"}]})"));
    EXPECT_FALSE(TransferRequest::Decode(R"({"file_entries":[3]})"));
    EXPECT_FALSE(ProbeResponse::Decode(R"({"transfer_port":"23457"})"));
    // Largest and negative 64-bit integers are fine.
    EXPECT_EQ(DataHeader::Decode(R"({"offset":9223372036854775807,"size":-1})").value().Offset,
              INT64_MAX);
}

// Unlike Decode, FromJson keeps file_size at 0 for the text "big", turns null entries into an
// empty list, and still takes the well-typed keys.
TEST(Wire, FromJsonKeepsDefaultsForWrongTypes) {
    auto parsed =
        json::Parse(R"({"transfer_id":"t","file_size":"big","file_entries":null,"chunk_count":3})");
    auto r = TransferRequest::FromJson(parsed.value());
    EXPECT_EQ(r.TransferID, "t");
    EXPECT_EQ(r.FileSize, 0);
    EXPECT_EQ(r.ChunkCount, 3);
    EXPECT_TRUE(r.FileEntries.empty());
}

// Every key is written in a fixed order.
TEST(Discovery, CompactTextAllKeys) {
    DiscoveryMessage m{"8c1f0c9e-0000-4000-8000-000000000001",
                       std::string(ActionHeartbeat),
                       "书房",
                       {"192.168.1.5"},
                       23457};
    EXPECT_EQ(m.Encode(),
              R"({"device_id":"8c1f0c9e-0000-4000-8000-000000000001","action":"heartbeat",)"
              R"("device_name":"书房","ip_addresses":["192.168.1.5"],"transfer_port":23457})");
    EXPECT_EQ(DiscoveryMessage::Decode(m.Encode()).value(), m);

    // An empty address list is written as [] here, unlike ProbeResponse's null.
    DiscoveryMessage rename{"id", std::string(ActionNameChange), "new", {}, 23457};
    EXPECT_EQ(
        rename.Encode(),
        R"({"device_id":"id","action":"namechange","device_name":"new","ip_addresses":[],"transfer_port":23457})");
}

// Non-JSON, a non-object, a text port and a text where a list is expected are each refused.
TEST(Discovery, DecodeDropsMalformedDatagrams) {
    EXPECT_FALSE(DiscoveryMessage::Decode("hello"));
    EXPECT_FALSE(DiscoveryMessage::Decode(R"(["online"])"));
    EXPECT_FALSE(DiscoveryMessage::Decode(R"({"device_id":"x","transfer_port":"23457"})"));
    EXPECT_FALSE(DiscoveryMessage::Decode(R"({"device_id":"x","ip_addresses":"10.0.0.1"})"));

    // Absent keys leave empty values; null lists are empty; unknown keys are ignored.
    auto m = DiscoveryMessage::Decode(R"({"device_id":"x","ip_addresses":null,"v":2})");
    ASSERT_TRUE(m);
    // The absent action and device_name are empty and the absent port is 0.
    EXPECT_EQ(*m, (DiscoveryMessage{"x", "", "", {}, 0}));
}

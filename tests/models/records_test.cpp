/*
 * Fixes the exact JSON text the page receives for the page-facing records: key order, which empty
 * fields are left out, how an unset time is written, and how FromJson tolerates bad input. Each
 * test encodes through the local encode helper and checks that FromJson of ToJson gives back the
 * same record.
 */
#include "models/records.h"

#include <gtest/gtest.h>

#include "base/json.h"

using namespace vestrel;
using namespace vestrel::models;

namespace {

// Used only on texts that are valid JSON; the parsed value is taken directly.
json::Json parse(std::string_view text) {
    return json::Parse(text).value();
}

template <class T>
std::string encode(const T& record) {
    return json::Dump(record.ToJson());
}

}  // namespace

// An unset LastSeenAt is written as the year-one zero time, and latency_ms appears even at 0.
TEST(Records, DeviceInfoKeysInOrderWithZeroTime) {
    DeviceInfo d;
    d.DeviceID = "id-1";
    d.Name = "书房";
    d.IPs = {"192.168.1.5", "10.0.0.5"};
    d.Port = 23457;
    d.Online = true;
    d.Source = SourceBroadcast;
    EXPECT_EQ(
        encode(d),
        R"({"device_id":"id-1","name":"书房","ips":["192.168.1.5","10.0.0.5"],"port":23457,)"
        R"("online":true,"source":"broadcast","last_seen_at":"0001-01-01T00:00:00Z","latency_ms":0})");
    EXPECT_EQ(DeviceInfo::FromJson(d.ToJson()), d);

    // An empty address list is still an array for the page.
    EXPECT_EQ(encode(DeviceInfo{}),
              R"({"device_id":"","name":"","ips":[],"port":0,"online":false,"source":"",)"
              R"("last_seen_at":"0001-01-01T00:00:00Z","latency_ms":0})");
}

// error_msg and file_path appear only when non-empty and come after peer_name. speed_bps is
// written even at 0.
TEST(Records, TransferProgressOmitsEmptyErrorAndPath) {
    TransferProgress p;
    p.TransferID = "t1";
    p.Direction = DirectionReceive;
    p.Status = StatusTransfer;
    p.FileName = "a.bin";
    p.TotalSize = 10;
    p.Transferred = 4;
    p.PeerName = "peer";
    EXPECT_EQ(
        encode(p),
        R"({"transfer_id":"t1","direction":"receive","status":"transfer","file_name":"a.bin",)"
        R"("total_size":10,"transferred":4,"speed_bps":0,"peer_name":"peer"})");

    p.Status = StatusFailed;
    p.ErrorMsg = "连接失败";
    p.FilePath = "/home/u/a.bin";
    EXPECT_EQ(encode(p),
              R"({"transfer_id":"t1","direction":"receive","status":"failed","file_name":"a.bin",)"
              R"("total_size":10,"transferred":4,"speed_bps":0,"peer_name":"peer",)"
              R"("error_msg":"连接失败","file_path":"/home/u/a.bin"})");
    EXPECT_EQ(TransferProgress::FromJson(p.ToJson()), p);
}

TEST(Records, NicInfoAndAcceptRequestKeysInOrder) {
    // The positional fields follow the key order: id, name, ip, broadcast_address, speed_mbps,
    // selected.
    NicInfo n{"eth0", "eth0", "192.168.1.5", "192.168.1.255", 1000, true};
    EXPECT_EQ(
        encode(n),
        R"({"id":"eth0","name":"eth0","ip":"192.168.1.5","broadcast_address":"192.168.1.255",)"
        R"("speed_mbps":1000,"selected":true})");
    EXPECT_EQ(NicInfo::FromJson(n.ToJson()), n);

    AcceptRequest a{"t1", "sender", "photos", 2048, true, 3};
    EXPECT_EQ(encode(a),
              R"({"transfer_id":"t1","sender_name":"sender","file_name":"photos","file_size":2048,)"
              R"("is_folder":true,"file_count":3})");
    EXPECT_EQ(AcceptRequest::FromJson(a.ToJson()), a);
}

// device_id and name are dropped when empty, while ip and port are always written.
TEST(Records, ManualDeviceOmitsEmptyIdAndName) {
    EXPECT_EQ(encode(ManualDevice{"m1", "10.0.0.9", 23457, ""}),
              R"({"device_id":"m1","ip":"10.0.0.9","port":23457})");
    EXPECT_EQ(encode(ManualDevice{"", "10.0.0.9", 23457, "nas"}),
              R"({"ip":"10.0.0.9","port":23457,"name":"nas"})");

    // Keys in a different order and a missing device_id still decode, leaving device_id empty.
    auto decoded = ManualDevice::FromJson(parse(R"({"name":"nas","port":1,"ip":"10.0.0.9"})"));
    EXPECT_EQ(decoded, (ManualDevice{"", "10.0.0.9", 1, "nas"}));
}

// The string "23457" for port leaves it at 0, and the number 7 for device_id leaves it empty,
// instead of converting either.
TEST(Records, DecodingIsLenient) {
    // Keys in any order, unknown keys ignored, a wrong-typed key keeps its default,
    // null for a list is an empty list.
    auto d = DeviceInfo::FromJson(parse(
        R"({"extra":{"x":1},"port":"23457","online":true,"ips":null,"name":"n","device_id":7})"));
    EXPECT_EQ(d.DeviceID, "");
    EXPECT_EQ(d.Name, "n");
    EXPECT_TRUE(d.IPs.empty());
    EXPECT_EQ(d.Port, 0);
    EXPECT_TRUE(d.Online);
    EXPECT_EQ(d.LastSeenAt, ZeroTime);

    // Not an object at all: every field at its default.
    EXPECT_EQ(TransferProgress::FromJson(parse("[1,2]")), TransferProgress{});
}

/*
 * Shared pieces for receive tests. ServerFixture starts a transfer server on loopback, with
 * settings under a temporary folder and progress records gathered into Records. RawClient writes
 * frames and raw bytes exactly as given. ChunksOf cuts a file into ChunkSize pieces, and
 * SendShuffled spreads them over parallel data connections. ReceiveFile runs the whole flow: a
 * request on a control connection, its response, the chunks, a completion message, then everything
 * the server sends until it closes.
 */
#pragma once
// A transfer server on 127.0.0.1 with its settings in a temporary folder, short
// time limits, and a raw client that speaks the wire format byte by byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "models/wire.h"
#include "settings/store.h"
#include "support/files.h"
#include "support/transfer_peers.h"
#include "transfer/framing.h"
#include "transfer/server.h"

namespace vestrel::transfer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vestrel::testing::AnyPartFile;
using vestrel::testing::FileRequest;
using vestrel::testing::Pattern;
using vestrel::testing::ReadFile;
using vestrel::testing::Records;
using vestrel::testing::TempDir;
using vestrel::testing::Tree;
using vestrel::testing::WriteFile;

// One chunk: which file it belongs to, its byte offset in that file, and its length.
struct Chunk {
    int64_t fileIndex = 0;
    int64_t offset = 0;
    int64_t size = 0;
};

// The chunks of one file by the protocol's rule (one empty chunk for an empty file).
inline std::vector<Chunk> ChunksOf(int64_t size, int64_t fileIndex = 0) {
    std::vector<Chunk> chunks;
    if (size == 0) return {{fileIndex, 0, 0}};
    // For example, size ChunkSize + 1 gives two chunks: offset 0 with ChunkSize bytes, then offset
    // ChunkSize with 1 byte.
    for (int64_t off = 0; off < size; off += models::ChunkSize)
        chunks.push_back({fileIndex, off, std::min<int64_t>(models::ChunkSize, size - off)});
    return chunks;
}

// A client that writes frames and raw bytes exactly as given.
class RawClient {
  public:
    // A failed dial is only recorded, and conn stays default, so later sends fail their own
    // asserts. The 20-second deadline bounds every read and write.
    explicit RawClient(int port) {
        auto c = net::TcpConn::Dial("127.0.0.1", port, 2s);
        EXPECT_TRUE(c.has_value());
        if (c) conn = *c;
        conn.SetDeadline(Clock::now() + 20s);
    }
    void Send(uint8_t type, const json::Json& body) {
        // ASSERT inside a void helper returns from the helper only; the test goes on after a
        // failed write.
        ASSERT_TRUE(conn.WriteAll(EncodeFrame(type, json::Dump(body))).has_value());
    }
    void SendBytes(std::string_view bytes) { ASSERT_TRUE(conn.WriteAll(bytes).has_value()); }
    Result<Message> Read() { return ReadMsg(conn); }
    // The type of the next frame; 0 when none could be read.
    uint8_t ReadType() {
        auto m = Read();
        // The streamed error text is evaluated only when the check fails, so error() is never read
        // from a value that holds a message.
        EXPECT_TRUE(m.has_value()) << m.error().Text();
        return m ? m->Type : 0;
    }
    // Everything until the server closes (or the deadline passes).
    std::string ReadToEnd(Clock::duration limit = 5s) {
        // Any read error ends the loop, including the deadline passing. closedByPeer is set only
        // when the error text says EOF or contains "reset".
        conn.SetReadDeadline(Clock::now() + limit);
        std::string all;
        char buf[4096];
        for (;;) {
            auto n = conn.ReadSome(buf, sizeof buf);
            if (!n) {
                closedByPeer = n.error().Text() == "EOF" ||
                               n.error().Text().find("reset") != std::string::npos;
                return all;
            }
            all.append(buf, *n);
        }
    }
    // Sends each chunk's header and bytes taken from `data`.
    void SendChunks(const std::string& transferID, const std::vector<Chunk>& chunks,
                    const std::vector<const std::string*>& files) {
        for (const auto& c : chunks) {
            json::Json h{{"transfer_id", transferID},
                         {"file_index", c.fileIndex},
                         {"chunk_index", c.offset / models::ChunkSize},
                         {"offset", c.offset},
                         {"size", c.size}};
            Send(models::MsgDataHeader, h);
            // Indexed by fileIndex, so files must hold one pointer per file index, and each string
            // must outlive the send.
            const std::string& data = *files[size_t(c.fileIndex)];
            SendBytes(std::string_view(data).substr(size_t(c.offset), size_t(c.size)));
        }
    }
    void Close() { conn.Close(); }

    net::TcpConn conn;
    bool closedByPeer = false;
};

// Sends the chunks shuffled over `connections` data connections at once.
inline void SendShuffled(int port, const std::string& transferID, std::vector<Chunk> chunks,
                         const std::vector<const std::string*>& files, int connections,
                         uint32_t seed = 7) {
    // A fixed seed gives the same shuffled order on every run, so a failure can be repeated.
    std::mt19937 rng(seed);
    std::shuffle(chunks.begin(), chunks.end(), rng);
    std::vector<std::vector<Chunk>> parts(static_cast<size_t>(connections));
    // Round robin: 5 chunks over 3 connections gives parts of 2, 2 and 1 chunks.
    for (size_t i = 0; i < chunks.size(); ++i) parts[i % parts.size()].push_back(chunks[i]);
    std::vector<std::thread> threads;
    for (auto& part : parts) {
        // When there are more connections than chunks, empty parts open no connection.
        if (part.empty()) continue;
        // part is copied into the thread. Everything else is captured by reference and stays valid
        // because every thread is joined below.
        threads.emplace_back([&, part] {
            RawClient data(port);
            data.SendChunks(transferID, part, files);
            data.Close();
        });
    }
    for (auto& t : threads) t.join();
}

struct FolderFile {
    std::string path;
    std::string data;
};

// Entries are numbered by their position. The top-level chunk_count is the sum over all files,
// while file_name and file_size are left empty and zero for a folder.
inline json::Json FolderRequest(const std::string& id, const std::string& folder,
                                const std::vector<FolderFile>& files) {
    json::Json entries = json::Json::array();
    int64_t total = 0, chunks = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        int64_t size = int64_t(files[i].data.size());
        entries.push_back({{"file_index", i},
                           {"relative_path", files[i].path},
                           {"file_size", size},
                           {"chunk_count", models::ChunkCount(size)}});
        total += size;
        chunks += models::ChunkCount(size);
    }
    return json::Json{{"transfer_id", id},
                      {"sender_name", "tester"},
                      {"file_name", ""},
                      {"file_size", 0},
                      {"chunk_count", chunks},
                      {"parallel_connections", 4},
                      {"sender_ips", nullptr},
                      {"is_folder_transfer", true},
                      {"folder_name", folder},
                      {"total_file_count", files.size()},
                      {"total_folder_size", total},
                      {"file_entries", entries}};
}

// A whole empty frame in the five-byte form: type byte 6 and a zero length.
inline const std::string RejectBytes = std::string("\x06\x00\x00\x00\x00", 5);

class ServerFixture : public ::testing::Test {
  protected:
    void SetUp() override { StartServer(); }

    // Virtual, so a derived fixture can change the limits. The first-message limit is short so
    // that idle connections are dropped quickly.
    virtual Timing ShortTiming() {
        Timing t;
        t.FirstMessage = 300ms;
        t.AcceptRetryPause = 10ms;
        t.NextHeader = 3s;
        t.ChunkBytes = 3s;
        t.CompleteMessage = 3s;
        return t;
    }

    void StartServer(bool autoAccept = true) {
        auto s = settings::Store::NewStoreAt(dir.Path() / "config");
        ASSERT_TRUE(s.has_value());
        store = *s;
        auto st = store->Get();
        // Port 0 lets the server pick a free port; the one it got is read back through Port()
        // after Start.
        st.TransferPort = 0;
        st.DeviceName = "receiver-box";
        st.AutoAccept = autoAccept;
        st.DefaultSaveDirectory = (dir.Path() / "save").string();
        ASSERT_TRUE(store->Save(st).has_value());
        server = std::make_unique<Server>(store, "device-1234", ShortTiming());
        server->ListenAddress = "127.0.0.1";
        // Set before Start, so every record reported after the start lands in records.
        server->OnProgress = [this](models::TransferProgress p) { records.Add(std::move(p)); };
        ASSERT_TRUE(server->Start().has_value());
        port = server->Port();
    }

    void SetAutoAccept(bool on) {
        auto st = store->Get();
        st.AutoAccept = on;
        ASSERT_TRUE(store->Save(st).has_value());
    }

    fs::path SaveDir() const { return dir.Path() / "save"; }

    // A whole single-file receive with chunks shuffled over several connections.
    // Returns the answer to the completion message.
    std::string ReceiveFile(const std::string& id, const std::string& name, const std::string& data,
                            int connections = 3) {
        RawClient control(port);
        control.Send(models::MsgTransferRequest, FileRequest(id, name, int64_t(data.size())));
        auto answer = control.Read();
        EXPECT_TRUE(answer.has_value());
        // No answer yields an empty string. Only the answer's type is checked here, not its
        // content.
        if (!answer) return {};
        EXPECT_EQ(answer->Type, models::MsgTransferResponse);
        // A single file is always file index 0, sent as the only entry of files.
        SendShuffled(port, id, ChunksOf(int64_t(data.size())), {&data}, connections);
        control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", id}});
        return control.ReadToEnd();
    }

    TempDir dir;
    // Members are destroyed in reverse order, so the server goes first and dir, holding every
    // file, goes last.
    Records records;  // outlives the server, whose handlers report into it
    std::shared_ptr<settings::Store> store;
    std::unique_ptr<Server> server;
    int port = 0;
};

}  // namespace vestrel::transfer::testing

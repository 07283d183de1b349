// The transfer server on the wire: probes, first-message rules, file and folder
// receives driven by a raw client, and every refusal path.
#include <atomic>
#include <limits>

#include "receive_fixture.h"

using namespace vestrel;
using namespace vestrel::transfer;
using namespace vestrel::transfer::testing;

namespace {

// A frame with an empty body, laid out as frameLength reads it: one type byte, then four length
// bytes, all zero here.
const std::string AckBytes = std::string("\x05\x00\x00\x00\x00", 5);

// Reads bytes 1 to 4 as a big-endian length, each through uint8_t so bytes above 0x7F do not
// sign-extend; for example 00 00 01 02 gives 258.
uint32_t frameLength(const std::string& frame) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(frame[i])); };
    return b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
}

// The records of one receive: same identity fields throughout, "accepted" first,
// exactly one final record and it is the last, a speed in every moving record.
void checkRecords(const std::vector<models::TransferProgress>& all, const std::string& id,
                  const std::string& name, int64_t total, const std::string& finalStatus) {
    // Only this receive's records count; records of other receives may be mixed in.
    std::vector<models::TransferProgress> mine;
    for (const auto& p : all)
        if (p.TransferID == id) mine.push_back(p);
    // At least the "accepted" record and one final record.
    ASSERT_GE(mine.size(), 2u);
    EXPECT_EQ(mine.front().Status, "accepted");
    EXPECT_EQ(mine.front().Transferred, 0);
    EXPECT_EQ(mine.back().Status, finalStatus);
    for (size_t i = 0; i < mine.size(); ++i) {
        const auto& p = mine[i];
        EXPECT_EQ(p.Direction, "receive");
        EXPECT_EQ(p.FileName, name);
        EXPECT_EQ(p.TotalSize, total);
        EXPECT_EQ(p.PeerName, "tester");
        // Every record before the last must be "accepted" or "transfer", which makes the last the
        // only final record.
        if (i + 1 < mine.size()) {
            EXPECT_TRUE(p.Status == "accepted" || p.Status == "transfer") << p.Status;
        }
        if (p.Status == "transfer" && p.Transferred > 0) {
            EXPECT_GT(p.SpeedBps, 0);
        }
    }
}

}  // namespace

// Reuses the fixture's server, port, store, save folder and records unchanged.
class ServerTest : public ServerFixture {};

TEST_F(ServerTest, ProbeGetsExactlyOneProbeResponseFrame) {
    // The answer reports the settings of the moment, not those of the start.
    auto st = store->Get();
    // Changed after the server started; the answer must still show 40123.
    st.TransferPort = 40123;
    ASSERT_TRUE(store->Save(st).has_value());

    RawClient c(port);
    // A probe frame with an empty body; the server writes its answer and closes.
    c.SendBytes(std::string("\x07\x00\x00\x00\x00", 5));
    std::string all = c.ReadToEnd();
    EXPECT_TRUE(c.closedByPeer);
    ASSERT_GE(all.size(), 5u);
    EXPECT_EQ(all[0], 8);
    // The stream is one header plus exactly the body it announces, so no second frame follows.
    EXPECT_EQ(all.size(), 5 + frameLength(all));
    auto probe = ParseProbeResponse(all.substr(5));
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->DeviceID, "device-1234");
    EXPECT_EQ(probe->DeviceName, "receiver-box");
    EXPECT_EQ(probe->TransferPort, 40123);
    // The key order check relies on the parsed object keeping keys in the order they arrived.
    auto body = json::Parse(all.substr(5)).value();
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "device_name", "transfer_port",
                                              "ip_addresses"}));
    // The address list may come as null or as an array.
    EXPECT_TRUE(body["ip_addresses"].is_null() || body["ip_addresses"].is_array());
}

TEST_F(ServerTest, SilentClientIsDroppedAfterTheFirstMessageLimit) {
    // Nothing is ever sent: the server closes without writing, no sooner than 250 ms and before
    // 2.5 s.
    RawClient c(port);
    auto start = Clock::now();
    std::string all = c.ReadToEnd(5s);
    auto elapsed = Clock::now() - start;
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(c.closedByPeer);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 2500ms);
}

TEST_F(ServerTest, FirstFramesWithoutHandlerAreClosedWithoutAnswer) {
    // Each type here, as a first frame with an empty JSON body, gets the connection closed with
    // nothing written.
    for (uint8_t type : {0, 2, 4, 5, 6, 8, 9, 255}) {
        SCOPED_TRACE(int(type));
        RawClient c(port);
        c.SendBytes(EncodeFrame(type, "{}"));
        EXPECT_EQ(c.ReadToEnd(), "");
        EXPECT_TRUE(c.closedByPeer);
    }
    // A request body that is not JSON, and a body over the limit, get no answer either.
    RawClient bad(port);
    bad.SendBytes(EncodeFrame(models::MsgTransferRequest, "{not json"));
    EXPECT_EQ(bad.ReadToEnd(), "");
    RawClient huge(port);
    // Type byte 1 with length bytes 00 10 00 01, a body of 1048577 bytes announced but never sent;
    // the server closes on the header alone.
    huge.SendBytes(std::string("\x01\x00\x10\x00\x01", 5));
    EXPECT_EQ(huge.ReadToEnd(), "");
    // None of these connections produced a record.
    EXPECT_TRUE(records.All().empty());
}

TEST_F(ServerTest, FilesOfEverySizeArriveByteIdenticalOverSeveralConnections) {
    struct Case {
        const char* name;
        int64_t size;
    };
    // Sizes at and around chunk borders: zero, exactly one chunk, one byte more, and five chunks
    // plus 123.
    const Case cases[] = {
        {"empty.txt", 0},
        {"one-chunk.bin", models::ChunkSize},
        {"one-more.bin", models::ChunkSize + 1},
        {"several.bin", 5 * models::ChunkSize + 123},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // id uses n before the increment below, so ids run file-0 to file-3 while the pattern
        // seeds run 1 to 4.
        std::string id = "file-" + std::to_string(n);
        std::string data = Pattern(size_t(c.size), uint32_t(++n));
        // Three data connections per file; the control connection must end with exactly one ack
        // frame.
        EXPECT_EQ(ReceiveFile(id, c.name, data, 3), AckBytes);
        auto final = records.WaitFinal();
        ASSERT_TRUE(final.has_value());
        EXPECT_EQ(ReadFile(SaveDir() / c.name), data);
        checkRecords(records.All(), id, c.name, c.size, "done");
        auto last = records.All().back();
        EXPECT_EQ(last.FilePath, (SaveDir() / c.name).string());
        EXPECT_EQ(last.Transferred, c.size);
    }
    // After all four, no .part file remains and no receive is still running.
    EXPECT_FALSE(AnyPartFile(SaveDir()));
    EXPECT_EQ(server->RunningReceives(), 0u);
}

TEST_F(ServerTest, CompletionMessageSentBeforeTheChunksWaitsForThem) {
    std::string data = Pattern(3 * models::ChunkSize);
    RawClient control(port);
    control.Send(models::MsgTransferRequest,
                 FileRequest("early", "early.bin", 3 * models::ChunkSize));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    // The completion goes out before any chunk; the sleep lets it arrive first, and the ack must
    // still wait until all three chunks are in.
    control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "early"}});
    std::this_thread::sleep_for(100ms);
    SendShuffled(port, "early", ChunksOf(int64_t(data.size())), {&data}, 2);
    EXPECT_EQ(control.ReadToEnd(), AckBytes);
    EXPECT_EQ(ReadFile(SaveDir() / "early.bin"), data);
}

TEST_F(ServerTest, TakenNamesGetNumberedNames) {
    // This file is never touched; each later receive of the name gets " (1)", " (2)" before the
    // extension.
    WriteFile(SaveDir() / "report.pdf", "original");
    std::string first = Pattern(1000, 1), second = Pattern(2000, 2);
    EXPECT_EQ(ReceiveFile("n1", "report.pdf", first), AckBytes);
    EXPECT_EQ(ReceiveFile("n2", "report.pdf", second), AckBytes);
    EXPECT_EQ(ReadFile(SaveDir() / "report.pdf"), "original");
    EXPECT_EQ(ReadFile(SaveDir() / "report (1).pdf"), first);
    EXPECT_EQ(ReadFile(SaveDir() / "report (2).pdf"), second);
    auto all = records.All();
    EXPECT_EQ(all.back().FilePath, (SaveDir() / "report (2).pdf").string());
}

// Two receives of the same name into the same folder, both running at once, each
// keep their own partial file: neither truncates nor overwrites the other.
TEST_F(ServerTest, SimultaneousReceivesOfOneNameKeepSeparatePartialFiles) {
    int64_t size = 3 * models::ChunkSize + 7;
    std::string a = Pattern(size_t(size), 11), b = Pattern(size_t(size), 12);
    // Both requests are accepted before either sends data, so both partial files exist at once.
    RawClient ca(port), cb(port);
    ca.Send(models::MsgTransferRequest, FileRequest("same-a", "same.bin", size));
    ASSERT_EQ(ca.ReadType(), models::MsgTransferResponse);
    cb.Send(models::MsgTransferRequest, FileRequest("same-b", "same.bin", size));
    ASSERT_EQ(cb.ReadType(), models::MsgTransferResponse);
    std::thread ta([&] { SendShuffled(port, "same-a", ChunksOf(size), {&a}, 2, 1); });
    std::thread tb([&] { SendShuffled(port, "same-b", ChunksOf(size), {&b}, 2, 2); });
    ta.join();
    tb.join();
    ca.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "same-a"}});
    cb.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "same-b"}});
    EXPECT_EQ(ca.ReadToEnd(), AckBytes);
    EXPECT_EQ(cb.ReadToEnd(), AckBytes);
    // The first request keeps the plain name, the second gets the numbered one.
    EXPECT_EQ(ReadFile(SaveDir() / "same.bin"), a);
    EXPECT_EQ(ReadFile(SaveDir() / "same (1).bin"), b);
    EXPECT_FALSE(AnyPartFile(SaveDir()));
}

TEST_F(ServerTest, UnsafeOrInconsistentRequestsAreRefusedBeforeAsking) {
    // Auto-accept off with a counting callback: asked staying 0 shows these checks run before
    // anyone is asked.
    SetAutoAccept(false);
    std::atomic<int> asked = 0;
    server->OnTransferRequest = [&](const models::AcceptRequest&) {
        ++asked;
        return AcceptAnswer{"", true};
    };
    // FileRequest's fourth argument is the announced chunk count: ChunkSize + 1 bytes need two, 10
    // bytes need one, and an empty file needs exactly one.
    std::vector<std::pair<std::string, json::Json>> cases = {
        {"parent name", FileRequest("r", "..", 1)},
        {"dot name", FileRequest("r", ".", 1)},
        {"empty name", FileRequest("r", "", 1)},
        {"path in name", FileRequest("r", "../evil.txt", 1)},
        {"slash", FileRequest("r", "a/b.txt", 1)},
        {"backslash", FileRequest("r", "a\\b.txt", 1)},
        {"control char", FileRequest("r", "bad\x01name.txt", 1)},
        {"newline", FileRequest("r", "two\nlines.txt", 1)},
        {"too few chunks", FileRequest("r", "a.bin", models::ChunkSize + 1, 1)},
        {"too many chunks", FileRequest("r", "a.bin", 10, 2)},
        {"empty file without chunk", FileRequest("r", "a.bin", 0, 0)},
        {"negative size", FileRequest("r", "a.bin", -5, 1)},
    };
    auto folder = [](std::vector<FolderFile> files, std::string name = "dir") {
        return FolderRequest("r", name, files);
    };
    cases.push_back({"dotdot path", folder({{"../x.txt", "x"}})});
    cases.push_back({"inner dotdot", folder({{"a/../../x.txt", "x"}})});
    cases.push_back({"trailing dotdot", folder({{"ok.txt", "x"}, {"a/..", "x"}})});
    cases.push_back({"backslash dotdot", folder({{"a\\..\\..\\x", "x"}})});
    cases.push_back({"absolute", folder({{"/etc/x", "x"}})});
    cases.push_back({"leading backslash", folder({{"\\x", "x"}})});
    cases.push_back({"drive", folder({{"C:/x", "x"}})});
    cases.push_back({"control in path", folder({{"a/\x1b[31m.txt", "x"}})});
    // "./" names no file at all.
    cases.push_back({"no name element", folder({{"./", "x"}})});
    cases.push_back({"folder name dotdot", folder({{"a.txt", "x"}}, "..")});
    cases.push_back({"folder name path", folder({{"a.txt", "x"}}, "a/b")});
    cases.push_back({"folder name empty", folder({{"a.txt", "x"}}, "")});
    // Entry and total both say two chunks for a one-byte file: consistent with each other, wrong
    // for the size.
    auto wrongEntry = folder({{"a.txt", "x"}});
    wrongEntry["file_entries"][0]["chunk_count"] = 2;
    wrongEntry["chunk_count"] = 2;
    cases.push_back({"entry chunk count", wrongEntry});
    auto wrongTotal = folder({{"a.txt", "x"}, {"b.txt", "y"}});
    // Two small files need two chunks, not one.
    wrongTotal["chunk_count"] = 1;
    cases.push_back({"total chunk count", wrongTotal});

    for (const auto& [what, request] : cases) {
        SCOPED_TRACE(what);
        RawClient c(port);
        c.Send(models::MsgTransferRequest, request);
        // Each refusal is the fixture's reject frame followed by a close.
        EXPECT_EQ(c.ReadToEnd(), RejectBytes);
        EXPECT_TRUE(c.closedByPeer);
    }
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(records.All().empty());
    EXPECT_TRUE(Tree(SaveDir()).empty());
    // The escaping name never created evil.txt in the temporary folder.
    EXPECT_FALSE(fs::exists(dir.Path() / "evil.txt"));
}

TEST_F(ServerTest, DecisionsAndTheirDefaults) {
    // auto_accept off without anyone to ask: refused.
    SetAutoAccept(false);
    RawClient nobody(port);
    nobody.Send(models::MsgTransferRequest, FileRequest("d1", "a.txt", 1));
    EXPECT_EQ(nobody.ReadToEnd(), RejectBytes);

    // The user refuses: refused, no record.
    std::mutex mu;  // the callback runs on the server's threads
    std::vector<models::AcceptRequest> asked;
    // Captured by reference and changed through setReply under the same lock, so later requests
    // get the new answer.
    AcceptAnswer reply{"", false};
    server->OnTransferRequest = [&](const models::AcceptRequest& r) {
        std::lock_guard lock(mu);
        asked.push_back(r);
        return reply;
    };
    auto setReply = [&](AcceptAnswer a) {
        std::lock_guard lock(mu);
        reply = std::move(a);
    };
    auto askedSoFar = [&] {
        std::lock_guard lock(mu);
        return asked;
    };
    RawClient refused(port);
    refused.Send(models::MsgTransferRequest, FileRequest("d2", "a.txt", 5));
    EXPECT_EQ(refused.ReadToEnd(), RejectBytes);
    auto first = askedSoFar();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].TransferID, "d2");
    EXPECT_EQ(first[0].SenderName, "tester");
    EXPECT_EQ(first[0].FileName, "a.txt");
    EXPECT_EQ(first[0].FileSize, 5);
    EXPECT_FALSE(first[0].IsFolder);
    // A refusal by the user writes no record.
    EXPECT_TRUE(records.All().empty());

    // The user accepts into a folder of their choice.
    setReply({(dir.Path() / "chosen").string(), true});
    std::string data = Pattern(10);
    EXPECT_EQ(ReceiveFile("d3", "a.txt", data), AckBytes);
    // The file lands in the chosen folder, not in the save folder.
    EXPECT_EQ(ReadFile(dir.Path() / "chosen" / "a.txt"), data);

    // A folder request is asked with its folder fields.
    std::vector<FolderFile> files = {{"x.txt", "x"}, {"y/z.txt", "zz"}};
    setReply({"", false});
    RawClient folder(port);
    folder.Send(models::MsgTransferRequest, FolderRequest("d4", "pics", files));
    EXPECT_EQ(folder.ReadToEnd(), RejectBytes);
    auto third = askedSoFar();
    // Three asks so far: d2, d3 and d4.
    ASSERT_EQ(third.size(), 3u);
    EXPECT_TRUE(third[2].IsFolder);
    EXPECT_EQ(third[2].FileName, "pics");
    // For a folder, FileSize is the total of its files, 1 + 2 bytes, and FileCount their number.
    EXPECT_EQ(third[2].FileSize, 3);
    EXPECT_EQ(third[2].FileCount, 2);

    // auto_accept on: nobody is asked, the default folder is used.
    SetAutoAccept(true);
    EXPECT_EQ(ReceiveFile("d5", "auto.txt", data), AckBytes);
    // Still three: auto-accept skips the callback.
    EXPECT_EQ(askedSoFar().size(), 3u);
    EXPECT_EQ(ReadFile(SaveDir() / "auto.txt"), data);
}

TEST_F(ServerTest, FolderWithNestedPathsAndEmptyFiles) {
    // "sub/./d.bin" holds a "." element that the receive drops, so it arrives as "sub/d.bin".
    std::vector<FolderFile> files = {
        {"top.txt", Pattern(300000, 1)},
        {"sub/b.bin", Pattern(size_t(models::ChunkSize + 1), 2)},
        {"sub/deeper/empty.txt", ""},
        {"empty-top.txt", ""},
        {"sub/./d.bin", Pattern(size_t(2 * models::ChunkSize + 500), 3)},
    };
    auto receive = [&](const std::string& id) {
        RawClient control(port);
        control.Send(models::MsgTransferRequest, FolderRequest(id, "album", files));
        auto answer = control.Read();
        EXPECT_TRUE(answer.has_value() && answer->Type == models::MsgTransferResponse);
        std::vector<Chunk> chunks;
        std::vector<const std::string*> datas;
        for (size_t i = 0; i < files.size(); ++i) {
            // Chunks of file i carry its index and datas[i] is that file's content; all of them
            // are mixed and spread over three data connections.
            auto c = ChunksOf(int64_t(files[i].data.size()), int64_t(i));
            chunks.insert(chunks.end(), c.begin(), c.end());
            datas.push_back(&files[i].data);
        }
        SendShuffled(port, id, chunks, datas, 3);
        control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", id}});
        return control.ReadToEnd();
    };

    EXPECT_EQ(receive("f1"), AckBytes);
    auto final = records.WaitFinal();
    ASSERT_TRUE(final.has_value());
    int64_t total = 0;
    for (const auto& f : files) total += int64_t(f.data.size());
    checkRecords(records.All(), "f1", "album", total, "done");
    // The final record points at the folder itself.
    EXPECT_EQ(records.All().back().FilePath, (SaveDir() / "album").string());
    EXPECT_EQ(records.All().back().Transferred, total);
    std::map<std::string, std::string> want = {
        {"top.txt", files[0].data}, {"sub/b.bin", files[1].data}, {"sub/deeper/empty.txt", ""},
        {"empty-top.txt", ""},      {"sub/d.bin", files[4].data},
    };
    EXPECT_EQ(Tree(SaveDir() / "album"), want);

    // The same folder again: written into the same folder, every taken name numbered.
    EXPECT_EQ(receive("f2"), AckBytes);
    auto tree = Tree(SaveDir() / "album");
    // Five originals plus five numbered copies, all in the same folder.
    EXPECT_EQ(tree.size(), 10u);
    // Numbers go before the extension, in subfolders too.
    EXPECT_EQ(tree["top (1).txt"], files[0].data);
    EXPECT_EQ(tree["sub/d (1).bin"], files[4].data);
    EXPECT_EQ(tree["sub/deeper/empty (1).txt"], "");
}

TEST_F(ServerTest, FolderWhoseFirstFileIsDeeperReportsThatSubfolder) {
    std::vector<FolderFile> files = {{"inner/one.txt", "1"}, {"two.txt", "22"}};
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FolderRequest("deep", "box", files));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    // Each chunk is {file index, chunk index, size}: file 0 has one byte, file 1 two.
    SendShuffled(port, "deep", {{0, 0, 1}, {1, 0, 2}}, {&files[0].data, &files[1].data}, 1);
    control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "deep"}});
    EXPECT_EQ(control.ReadToEnd(), AckBytes);
    // The final path is the folder holding the first listed file, box/inner, not box.
    EXPECT_EQ(records.WaitFinal()->FilePath, (SaveDir() / "box" / "inner").string());
}

// More files than the folder session holds open at once: files are reopened as
// their chunks arrive, in any order.
TEST_F(ServerTest, FolderWithManyFilesReopensPartialFiles) {
    std::vector<FolderFile> files;
    // Twice MaxOpenFiles plus five files, each a single chunk of 100 + i bytes.
    for (int i = 0; i < int(FolderReceiveSession::MaxOpenFiles) * 2 + 5; ++i)
        files.push_back({"f/" + std::to_string(i) + ".txt", Pattern(size_t(100 + i), uint32_t(i))});
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FolderRequest("many", "many", files));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    std::vector<Chunk> chunks;
    std::vector<const std::string*> datas;
    for (size_t i = 0; i < files.size(); ++i) {
        chunks.push_back({int64_t(i), 0, int64_t(files[i].data.size())});
        datas.push_back(&files[i].data);
    }
    // Shuffled over four connections, so a file's chunk can come after many others have been
    // opened in between.
    SendShuffled(port, "many", chunks, datas, 4);
    control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "many"}});
    EXPECT_EQ(control.ReadToEnd(), AckBytes);
    auto tree = Tree(SaveDir() / "many");
    ASSERT_EQ(tree.size(), files.size());
    for (const auto& f : files) EXPECT_EQ(tree[f.path], f.data) << f.path;
}

// Headers whose range lies outside the announced file end their data connection
// before any byte is read; nothing is written, and the receive itself goes on.
TEST_F(ServerTest, DataHeadersOutsideTheFileAreRefused) {
    int64_t size = 2 * models::ChunkSize;
    std::string data = Pattern(size_t(size));
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FileRequest("range", "range.bin", size));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);

    const int64_t max = std::numeric_limits<int64_t>::max();
    struct Bad {
        const char* what;
        int64_t offset, size;
    };
    // Every range is refused: negative values, an end beyond the two-chunk size, an offset plus
    // size that would overflow int64, and a size longer than the file.
    const Bad bad[] = {
        {"negative offset", -1, 10},      {"negative size", 0, -1},
        {"past the end", size - 10, 20},  {"far past the end", max, 1},
        {"overflowing end", max - 5, 10}, {"longer than the file", 0, size + 1},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        RawClient d(port);
        d.Send(models::MsgDataHeader, json::Json{{"transfer_id", "range"},
                                                 {"file_index", 0},
                                                 {"chunk_index", 0},
                                                 {"offset", b.offset},
                                                 {"size", b.size}});
        // Bytes after the header that must never reach the file.
        d.SendBytes(std::string(64, 'X'));
        d.ReadToEnd();
        EXPECT_TRUE(d.closedByPeer);
    }
    // A header naming no running receive is closed as well.
    RawClient stranger(port);
    stranger.Send(models::MsgDataHeader,
                  json::Json{{"transfer_id", "nope"}, {"offset", 0}, {"size", 4}});
    stranger.SendBytes("XXXX");
    stranger.ReadToEnd();
    EXPECT_TRUE(stranger.closedByPeer);

    // The partial file already has its full size and holds only zeros: none of the refused bytes
    // were written.
    std::string part = ReadFile(SaveDir() / "range.bin.part");
    EXPECT_EQ(part, std::string(size_t(size), '\0'));
    // No refused header produced a "transfer" record.
    for (const auto& p : records.All()) EXPECT_NE(p.Status, "transfer");

    // The same receive still completes with correct chunks afterwards.
    SendShuffled(port, "range", ChunksOf(size), {&data}, 2);
    control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "range"}});
    EXPECT_EQ(control.ReadToEnd(), AckBytes);
    EXPECT_EQ(ReadFile(SaveDir() / "range.bin"), data);
}

TEST_F(ServerTest, FolderDataHeadersWithBadIndexOrRangeAreRefused) {
    std::vector<FolderFile> files = {{"a.txt", "aaaa"}, {"b.txt", "bbbbbb"}};
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FolderRequest("fr", "fr", files));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    // Index 2 is past the two files and -1 before them; offset 2 with size 3 ends at 5, past
    // a.txt's 4 bytes; offset -1 is negative.
    for (auto [index, offset, size] : {std::tuple{2, 0, 1}, {-1, 0, 1}, {0, 2, 3}, {1, -1, 2}}) {
        RawClient d(port);
        d.Send(
            models::MsgDataHeader,
            json::Json{
                {"transfer_id", "fr"}, {"file_index", index}, {"offset", offset}, {"size", size}});
        d.SendBytes("ZZZ");
        d.ReadToEnd();
        EXPECT_TRUE(d.closedByPeer);
    }
    // Both partial files still hold only zeros at their full sizes.
    EXPECT_EQ(ReadFile(SaveDir() / "fr" / "a.txt.part"), std::string(4, '\0'));
    EXPECT_EQ(ReadFile(SaveDir() / "fr" / "b.txt.part"), std::string(6, '\0'));
    control.Close();
}

TEST_F(ServerTest, StopCancelsWaitingReceivesAndDeletesTheirPartialFiles) {
    RawClient single(port), folder(port);
    single.Send(models::MsgTransferRequest, FileRequest("s", "s.bin", 3 * models::ChunkSize));
    ASSERT_EQ(single.ReadType(), models::MsgTransferResponse);
    folder.Send(models::MsgTransferRequest,
                FolderRequest("f", "fold", {{"x/y.txt", "xy"}, {"z", "z"}}));
    ASSERT_EQ(folder.ReadType(), models::MsgTransferResponse);
    std::string data = Pattern(size_t(models::ChunkSize));
    // One chunk of "s" arrives, so a partial file exists before the stop.
    SendShuffled(port, "s", {{0, 0, models::ChunkSize}}, {&data}, 1);
    EXPECT_TRUE(AnyPartFile(SaveDir()));

    server->Stop();
    // No answer on either control connection: they are just closed.
    EXPECT_EQ(single.ReadToEnd(), "");
    EXPECT_EQ(folder.ReadToEnd(), "");
    server->Wait();
    std::map<std::string, std::string> finals;
    for (const auto& p : records.All())
        if (p.Status != "accepted" && p.Status != "transfer") finals[p.TransferID] = p.Status;
    EXPECT_EQ(finals, (std::map<std::string, std::string>{{"f", "canceled"}, {"s", "canceled"}}));
    for (auto id : {"s", "f"}) {
        auto all = records.All();
        auto last = std::find_if(all.rbegin(), all.rend(),
                                 [&](const auto& p) { return p.TransferID == id; });
        EXPECT_EQ(last->Status, "canceled");
        EXPECT_EQ(last->ErrorMsg, "canceled");
    }
    // Stop removed the partial files of both receives.
    EXPECT_FALSE(AnyPartFile(SaveDir()));
    // The listener is gone.
    EXPECT_FALSE(net::TcpConn::Dial("127.0.0.1", port, 1s).has_value());
}

TEST_F(ServerTest, FolderWithoutCompletionMessageFailsAndCleansUp) {
    std::vector<FolderFile> files = {{"a/b.txt", "bbb"}, {"c.txt", "c"}};
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FolderRequest("nc", "nc", files));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    SendShuffled(port, "nc", {{0, 0, 3}, {1, 0, 1}}, {&files[0].data, &files[1].data}, 1);
    // An ack frame where the completion is expected: the receive fails and answers with a reject.
    control.Send(models::MsgAck, json::Json::object());  // not a completion message
    EXPECT_EQ(control.ReadToEnd(), RejectBytes);
    auto final = records.WaitFinal();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->Status, "failed");
    EXPECT_EQ(final->ErrorMsg, "验证失败");
    // 4 bytes in total: 3 in a/b.txt plus 1 in c.txt.
    checkRecords(records.All(), "nc", "nc", 4, "failed");
    EXPECT_FALSE(AnyPartFile(SaveDir()));
}

TEST_F(ServerTest, StartFailsWhenThePortIsTaken) {
    auto taken = net::TcpListener::Listen("127.0.0.1", 0).value();
    auto st = store->Get();
    st.TransferPort = taken.Port();
    ASSERT_TRUE(store->Save(st).has_value());
    Server second(store, "x");
    // Listening on loopback, where the taken listener already holds the port, so Start cannot
    // bind.
    second.ListenAddress = "127.0.0.1";
    EXPECT_FALSE(second.Start().has_value());
    Server never(store, "y");
    never.Stop();  // stopping a server that never started does nothing
}

// A sender that goes away must not leave a receive waiting forever.
class VanishingSenderTest : public ServerFixture {
  protected:
    Timing ShortTiming() override {
        Timing t = ServerFixture::ShortTiming();
        // ChunkBytes, here 400 ms, is the silence limit the tests below measure against.
        t.ChunkBytes = 400ms;
        return t;
    }
};

TEST_F(VanishingSenderTest, ClosedControlConnectionEndsTheReceiveAtOnce) {
    for (bool isFolder : {false, true}) {
        SCOPED_TRACE(isFolder ? "folder" : "file");
        std::string id = isFolder ? "gone-folder" : "gone-file";
        auto request = isFolder
                           ? FolderRequest(id, "gone", {{"a.bin", Pattern(3000000)}, {"b", "b"}})
                           : FileRequest(id, "gone.bin", 3000000);
        RawClient control(port);
        control.Send(models::MsgTransferRequest, request);
        ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
        std::string data = Pattern(size_t(models::ChunkSize));
        RawClient d(port);  // keeps sending nothing more, but stays open
        d.SendChunks(id, {{0, 0, models::ChunkSize}}, {&data});
        auto start = Clock::now();
        // start is taken just before the close, so the time checked below measures only how fast
        // the close is noticed.
        control.Close();
        std::optional<models::TransferProgress> final;
        // Polls up to 100 times with 10 ms pauses, about a second, for this receive's final
        // record.
        for (int i = 0; i < 100 && !final; ++i) {
            for (const auto& p : records.All())
                if (p.TransferID == id && (p.Status == "failed" || p.Status == "canceled"))
                    final = p;
            if (!final) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(final.has_value());
        EXPECT_LT(Clock::now() - start, 300ms);  // well before the silence limit
        EXPECT_EQ(final->Status, "failed");
        EXPECT_EQ(final->ErrorMsg, "发送方已断开连接");
        // The failed receive leaves no partial file.
        EXPECT_FALSE(AnyPartFile(SaveDir()));
    }
}

TEST_F(VanishingSenderTest, SilentDataConnectionsEndTheReceiveAfterTheChunkLimit) {
    for (bool isFolder : {false, true}) {
        SCOPED_TRACE(isFolder ? "folder" : "file");
        std::string id = isFolder ? "quiet-folder" : "quiet-file";
        auto request = isFolder ? FolderRequest(id, "quiet", {{"a.bin", Pattern(3000000)}})
                                : FileRequest(id, "quiet.bin", 3000000);
        RawClient control(port);
        control.Send(models::MsgTransferRequest, request);
        ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
        std::string data = Pattern(size_t(models::ChunkSize));
        RawClient d(port);
        d.SendChunks(id, {{0, 0, models::ChunkSize}}, {&data});
        auto start = Clock::now();
        // Both connections stay open and silent: the answer comes from the limit.
        EXPECT_EQ(control.ReadToEnd(5s), RejectBytes);
        auto elapsed = Clock::now() - start;
        // No earlier than 300 ms after the last chunk, as the 400 ms silence limit requires.
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 2500ms);
        auto all = records.All();
        auto last = std::find_if(all.rbegin(), all.rend(),
                                 [&](const auto& p) { return p.TransferID == id; });
        ASSERT_NE(last, all.rend());
        EXPECT_EQ(last->Status, "failed");
        EXPECT_EQ(last->ErrorMsg, "接收超时");
        // Only the one chunk sent counts as transferred.
        EXPECT_EQ(last->Transferred, models::ChunkSize);
        EXPECT_FALSE(AnyPartFile(SaveDir()));
    }
}

// Chunks that keep coming keep the receive alive past the limit: only silence ends it.
TEST_F(VanishingSenderTest, SlowButSteadySenderIsNotCutOff) {
    int64_t size = 4 * models::ChunkSize;
    std::string data = Pattern(size_t(size));
    RawClient control(port);
    control.Send(models::MsgTransferRequest, FileRequest("slow", "slow.bin", size));
    ASSERT_EQ(control.ReadType(), models::MsgTransferResponse);
    RawClient d(port);
    auto start = Clock::now();
    for (const auto& chunk : ChunksOf(size)) {  // gaps of 250 ms, each below the 400 ms limit
        d.SendChunks("slow", {chunk}, {&data});
        std::this_thread::sleep_for(250ms);
    }
    // About a second in total, longer than the 400 ms limit, yet the receive survives because each
    // gap is shorter.
    EXPECT_GT(Clock::now() - start, 800ms);
    control.Send(models::MsgTransferComplete, json::Json{{"transfer_id", "slow"}});
    EXPECT_EQ(control.ReadToEnd(), AckBytes);
    EXPECT_EQ(ReadFile(SaveDir() / "slow.bin"), data);
}

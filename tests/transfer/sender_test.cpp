// The Sender against a receiver that answers as each test asks: the records of every
// stage, the request it writes, the data connections it opens, and its failures.
#include "transfer/sender.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "fake_receiver.h"
#include "models/wire.h"
#include "support/files.h"

using namespace vestrel;
using namespace vestrel::transfer;
using namespace std::chrono_literals;
using vestrel::testing::FakeReceiver;
using vestrel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The same length and seed always give the same bytes, so tests rebuild expected content by
// calling it again, as the folder checks do with seeds 1 to 3; each byte is the low eight bits of
// one generator output.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// Creates missing parent folders first; binary mode keeps the bytes exactly as given.
void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file of zeros that takes no disk space, for sends that only count connections.
void sparseFile(const fs::path& path, int64_t size) {
    // ftruncate extends the new, empty file to size bytes, which read back as zeros without being
    // written; if open or ftruncate fails, the ASSERT marks the test failed and returns from this
    // helper.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Binding port 0 makes the system choose a free port; the listener is closed before returning, so
// nothing answers on that port afterwards.
int closedPort() {
    auto l = net::TcpListener::Listen("127.0.0.1", 0).value();
    int port = l.Port();
    l.Close();
    return port;
}

::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    // For the multi-megabyte contents compared here, a failure reports just the two sizes instead
    // of printing the bytes.
    if (got == want) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
}

class SenderTest : public ::testing::Test {
  protected:
    // Short route connect limits keep the unreachable cases quick; each test gets its own settings
    // store inside its temporary folder.
    void SetUp() override {
        timing.RouteConnect = 200ms;
        timing.ProbeRouteConnect = 300ms;
        store = settings::Store::NewStoreAt(dir.Path() / "cfg").value();
    }

    // Writes the settings the Sender reads: the name it sends as SenderName, the port it dials,
    // the wanted number of data connections, and whether more than one may be opened.
    void configure(int port, int64_t parallel = 4, bool multiNic = true) {
        auto s = store->Get();
        s.DeviceName = "sender-box";
        s.TransferPort = port;
        s.ParallelConnections = parallel;
        s.MultiNicTransfer = multiNic;
        ASSERT_TRUE(store->Save(s).has_value());
    }

    // Records are appended under mu and all() copies them under the same lock, so the test thread
    // reads whole snapshots even if the sender reports from other threads.
    Sender makeSender() {
        Sender sender(store, timing);
        sender.OnProgress = [this](models::TransferProgress p) {
            std::lock_guard lock(mu);
            records.push_back(std::move(p));
        };
        return sender;
    }

    // Builds a new Sender for every send, so timing changes a test makes before calling this take
    // effect; folder picks SendFolder over SendFile.
    Status send(bool folder, const std::string& path, models::DeviceInfo device,
                const StopSignal& stop = StopSignal()) {
        Sender sender = makeSender();
        return folder ? sender.SendFolder(stop, device, path) : sender.SendFile(stop, device, path);
    }

    // Loopback only by default; the unreachable cases pass other address lists.
    static models::DeviceInfo device(std::vector<std::string> ips = {"127.0.0.1"}) {
        models::DeviceInfo d;
        d.Name = "peer-box";
        d.IPs = std::move(ips);
        d.Port = 1;  // never used: the sender dials its own transfer_port
        return d;
    }

    // A copy taken under the lock, so callers can iterate while the sender keeps reporting.
    std::vector<models::TransferProgress> all() {
        std::lock_guard lock(mu);
        return records;
    }
    // Example: preparing, waiting, transfer, transfer, transfer, done becomes preparing, waiting,
    // transfer, done; only neighbouring "transfer" records merge, every other status is kept as it
    // comes.
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (auto& r : all()) {
            // Consecutive "transfer" records collapse: how many there are depends on speed.
            if (r.Status == "transfer" && !out.empty() && out.back() == "transfer") continue;
            out.push_back(r.Status);
        }
        return out;
    }

    // A small folder: nested paths, empty files, an empty subfolder.
    std::string makeFolder() {
        // Seeds 1, 2 and 3 are reused by the folder test to rebuild each file's expected bytes;
        // b.txt is one byte past 1 MiB.
        fs::path root = dir.Path() / "photos";
        writeFile(root / "b.txt", randomBytes(1024 * 1024 + 1, 1));
        writeFile(root / "a" / "b" / "c.txt", randomBytes(5000, 2));
        writeFile(root / "a" / "empty.bin", "");
        writeFile(root / "Z-upper", randomBytes(10, 3));
        fs::create_directories(root / "nothing-here");
        return root.string();
    }

    TempDir dir;
    Timing timing;
    std::shared_ptr<settings::Store> store;
    std::mutex mu;
    std::vector<models::TransferProgress> records;
};

}  // namespace

TEST_F(SenderTest, FileSendReportsEveryStageAndArrivesIntact) {
    // Three MiB plus one byte, announced below as four chunks.
    std::string content = randomBytes(3 * 1024 * 1024 + 1, 7);
    std::string path = (dir.Path() / "report.pdf").string();
    writeFile(path, content);
    FakeReceiver r;
    // Forty connections are configured, yet the request for this single file announces 16.
    configure(r.Port(), 40);
    auto result = send(false, path, device());
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_TRUE(r.CompleteReceived());
    EXPECT_TRUE(sameBytes(r.Files()[0], content));

    auto req = r.Request().value();
    EXPECT_EQ(req.SenderName, "sender-box");
    EXPECT_EQ(req.FileName, "report.pdf");
    EXPECT_EQ(req.FileSize, int64_t(content.size()));
    EXPECT_EQ(req.ChunkCount, 4);
    EXPECT_EQ(req.ParallelConnections, 16);
    EXPECT_FALSE(req.IsFolderTransfer);
    // A single-file request leaves the folder-only keys out of its JSON entirely rather than
    // sending them empty.
    auto wire = req.ToJson();
    for (const char* key : {"folder_name", "total_file_count", "total_folder_size", "file_entries"})
        EXPECT_FALSE(wire.contains(key)) << key;

    // The stages of a successful file send, in order.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "waiting", "transfer", "done"}));
    auto recs = all();
    for (auto& p : recs) {
        // Every record carries the request's identity fields and no error.
        EXPECT_EQ(p.TransferID, req.TransferID);
        EXPECT_EQ(p.Direction, "send");
        EXPECT_EQ(p.FileName, "report.pdf");
        EXPECT_EQ(p.TotalSize, int64_t(content.size()));
        EXPECT_EQ(p.PeerName, "peer-box");
        EXPECT_EQ(p.ErrorMsg, "");
        // A speed is only required once bytes have moved.
        if (p.Status == "transfer" && p.Transferred > 0) {
            EXPECT_GT(p.SpeedBps, 0);
        }
    }
    EXPECT_EQ(recs.front().FilePath, path);
    // recs[2] is that record because statuses() above proved exactly one "preparing" and one
    // "waiting" come first.
    EXPECT_EQ(recs[2].Transferred, 0);  // the first "transfer" record, at acceptance
    EXPECT_EQ(recs.back().Transferred, int64_t(content.size()));
    EXPECT_EQ(recs.back().FilePath, path);
}

// Even a zero-byte file is announced as one chunk, and exactly one data header with size 0 reaches
// the receiver.
TEST_F(SenderTest, EmptyFileIsOneEmptyChunk) {
    std::string path = (dir.Path() / "empty").string();
    writeFile(path, "");
    FakeReceiver r;
    configure(r.Port());
    ASSERT_TRUE(send(false, path, device()).has_value());
    EXPECT_EQ(r.Request()->ChunkCount, 1);
    ASSERT_EQ(r.Headers().size(), 1u);
    EXPECT_EQ(r.Headers()[0].Size, 0);
    EXPECT_EQ(all().back().Status, "done");
    EXPECT_EQ(all().back().TotalSize, 0);
}

TEST_F(SenderTest, FolderSendListsEveryFileAndArrivesIntact) {
    std::string folder = makeFolder();
    FakeReceiver r;
    configure(r.Port());
    // A trailing slash on the path: the folder name is still "photos", while the last record below
    // keeps the path as given.
    auto result = send(true, folder + "/", device());
    ASSERT_TRUE(result.has_value()) << result.error().Text();

    auto req = r.Request().value();
    EXPECT_TRUE(req.IsFolderTransfer);
    EXPECT_EQ(req.FolderName, "photos");
    // A folder request leaves the single-file name empty and its size zero.
    EXPECT_EQ(req.FileName, "");
    EXPECT_EQ(req.FileSize, 0);
    // Depth first, names in byte order: upper case before lower case.
    std::vector<std::string> paths;
    for (auto& e : req.FileEntries) paths.push_back(e.RelativePath);
    // "a/b/c.txt" also comes before "a/empty.bin" because 'b' sorts before 'e'.
    EXPECT_EQ(paths, (std::vector<std::string>{"Z-upper", "a/b/c.txt", "a/empty.bin", "b.txt"}));
    EXPECT_EQ(req.TotalFileCount, 4);
    // The sum of the four file sizes; the empty subfolder adds nothing and gets no entry.
    EXPECT_EQ(req.TotalFolderSize, 10 + 5000 + 0 + 1024 * 1024 + 1);
    // Per file in list order: one chunk each for Z-upper, c.txt and the empty file, two for b.txt.
    EXPECT_EQ(req.ChunkCount, 1 + 1 + 1 + 2);
    // Entry 2 is a/empty.bin: no bytes, still one chunk.
    EXPECT_EQ(req.FileEntries[2].ChunkCount, 1);
    EXPECT_EQ(req.FileEntries[3].FileIndex, 3);

    // Received contents are indexed like the entries, so index 0 is Z-upper, written with seed 3.
    auto files = r.Files();
    EXPECT_TRUE(sameBytes(files[0], randomBytes(10, 3)));
    EXPECT_TRUE(sameBytes(files[1], randomBytes(5000, 2)));
    EXPECT_EQ(files[2], "");
    EXPECT_TRUE(sameBytes(files[3], randomBytes(1024 * 1024 + 1, 1)));

    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "waiting", "transfer", "done"}));
    auto recs = all();
    EXPECT_EQ(recs.front().FilePath, "");  // a folder's "preparing" names no path
    EXPECT_EQ(recs.front().FileName, "photos");
    // At the end Transferred equals the folder total.
    EXPECT_EQ(recs.back().Transferred, req.TotalFolderSize);
    EXPECT_EQ(recs.back().FilePath, folder + "/");
}

// Data connections as the receiver counts them.
TEST_F(SenderTest, DataConnectionsFollowTheSettings) {
    // Each case names the data connections the receiver should count and the ParallelConnections
    // the request should announce: a single file with 40 allowed uses and announces 16, a folder
    // uses all 40, with multiNic off only one connection opens while the setting is still
    // announced, and zero or negative settings become one.
    struct Case {
        bool folder;
        int64_t parallel;
        bool multiNic;
        int wantConnections;
        int64_t wantRequested;
    };
    fs::path big = dir.Path() / "big";
    sparseFile(big, 80 * models::ChunkSize);  // more than five chunks per worker
    fs::path many = dir.Path() / "many";
    fs::create_directories(many);
    // Two hundred files of one chunk each, f000 to f199, for the folder cases.
    for (int i = 0; i < 200; ++i) sparseFile(many / fmt::format("f{:03}", i), models::ChunkSize);

    for (auto c :
         {Case{false, 40, true, 16, 16}, Case{true, 40, true, 40, 40}, Case{false, 8, false, 1, 8},
          Case{true, 40, false, 1, 40}, Case{false, 0, true, 1, 1}, Case{false, -3, true, 1, 1}}) {
        SCOPED_TRACE(
            fmt::format("folder={} parallel={} multiNic={}", c.folder, c.parallel, c.multiNic));
        // Hold the chunks until one more connection than expected could have come.
        FakeReceiver r({.holdUntilDataConns = c.wantConnections + 1, .keepData = false});
        // Configured per case because each fake receiver listens on its own port.
        configure(r.Port(), c.parallel, c.multiNic);
        auto result = send(c.folder, c.folder ? many.string() : big.string(), device());
        ASSERT_TRUE(result.has_value()) << result.error().Text();
        EXPECT_EQ(r.DataConnections(), c.wantConnections);
        // The announced count, read from the request, apart from how many connections actually
        // came.
        EXPECT_EQ(r.Request()->ParallelConnections, c.wantRequested);
    }
}

TEST_F(SenderTest, RefusalsAndOddAnswers) {
    using A = FakeReceiver::Options::Answer;
    struct Case {
        bool folder;
        A answer;
        std::string wantError;
        std::string wantLast;  // last record's status
        std::string wantLastError;
    };
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, "hello");
    std::string folder = makeFolder();
    // Reading the table: a file refusal records its error text while a folder refusal leaves
    // ErrorMsg empty; an answer that is not JSON fails a file send with a parse error still at
    // "waiting", but counts as a refusal for a folder; a wrong message type stays at "waiting"
    // with differently worded errors.
    for (const auto& c : std::vector<Case>{
             {false, A::Reject, "对方拒绝接收", "rejected", "对方拒绝接收"},
             {true, A::Reject, "对方拒绝接收", "rejected", ""},
             {false, A::AcceptedFalse, "对方拒绝接收", "rejected", "对方拒绝接收"},
             {true, A::AcceptedFalse, "对方拒绝接收", "rejected", ""},
             {false, A::NotJson, "invalid JSON", "waiting", ""},
             {true, A::NotJson, "对方拒绝接收", "rejected", ""},
             {false, A::WrongType, "unexpected response type: 8", "waiting", ""},
             {true, A::WrongType, "unexpected response: 8", "waiting", ""},
         }) {
        SCOPED_TRACE(fmt::format("folder={} answer={}", c.folder, int(c.answer)));
        // Cleared so all().back() is this case's last record.
        records.clear();
        FakeReceiver r({.answer = c.answer});
        configure(r.Port());
        auto result = send(c.folder, c.folder ? folder : file, device());
        ASSERT_FALSE(result.has_value());
        // Matched as a substring, since the error text may hold more than the expected words.
        EXPECT_NE(result.error().Text().find(c.wantError), std::string::npos)
            << result.error().Text();
        EXPECT_EQ(all().back().Status, c.wantLast);
        EXPECT_EQ(all().back().ErrorMsg, c.wantLastError);
        // None of these answers lets a data connection open.
        EXPECT_EQ(r.DataConnections(), 0);
    }
}

TEST_F(SenderTest, NoAnswerInTimeLeavesTheSendWaiting) {
    // Set before send() builds the Sender, which takes the timing at construction.
    timing.RequestAnswer = 300ms;
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, "hello");
    FakeReceiver r({.answer = FakeReceiver::Options::Answer::Silent});
    configure(r.Port());
    auto start = Clock::now();
    auto result = send(false, file, device());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrorKind::Timeout)) << result.error().Text();
    // Well above the 300 ms limit, only to catch a wait that ignores it.
    EXPECT_LT(Clock::now() - start, 3s);
    // The send never gets past "waiting": the timeout adds no failed record.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "waiting"}));
}

TEST_F(SenderTest, StopWhileWaitingEndsTheSendAtOnce) {
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, "hello");
    FakeReceiver r({.answer = FakeReceiver::Options::Answer::Silent});
    configure(r.Port());
    // WithCancel derives a stop signal and the handle that fires it; the thread fires it 200 ms
    // into the wait on a receiver that never answers.
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread stopper([c = cancel] {
        std::this_thread::sleep_for(200ms);
        c.Cancel();
    });
    auto start = Clock::now();
    auto result = send(false, file, device(), stop);
    // Joined before any ASSERT can return, since destroying a joinable std::thread terminates the
    // program.
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrorKind::Canceled)) << result.error().Text();
    EXPECT_LT(Clock::now() - start, 2s);
}

TEST_F(SenderTest, StopWhileSendingEndsWithoutCompletion) {
    std::string file = (dir.Path() / "big.bin").string();
    // 24 MiB, a delay per chunk and a small receive buffer keep the send busy well past the stop
    // at 300 ms.
    writeFile(file, randomBytes(24 * 1024 * 1024, 6));
    FakeReceiver r({.perChunkDelay = 50ms, .receiveBuffer = 64 * 1024});
    configure(r.Port(), 2);
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread stopper([c = cancel] {
        std::this_thread::sleep_for(300ms);
        c.Cancel();
    });
    auto start = Clock::now();
    auto result = send(false, file, device(), stop);
    stopper.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(ErrorKind::Canceled)) << result.error().Text();
    EXPECT_LT(Clock::now() - start, 3s);
    // Neither a completion message nor its "确认失败": the last record is a "transfer".
    EXPECT_EQ(all().back().Status, "transfer");
}

TEST_F(SenderTest, MissingOrWrongConfirmationFails) {
    // The receiver refuses or closes at once; the limit only bounds a broken test.
    timing.CompleteAnswer = 5s;
    using C = FakeReceiver::Options::Completion;
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, randomBytes(2 * 1024 * 1024, 4));
    std::string folder = makeFolder();
    // Each kind, file and folder, against a confirmation that is refused and one that is closed at
    // once.
    for (bool isFolder : {false, true}) {
        for (C completion : {C::Reject, C::Close}) {
            SCOPED_TRACE(fmt::format("folder={} completion={}", isFolder, int(completion)));
            records.clear();
            FakeReceiver r({.completion = completion});
            configure(r.Port());
            auto result = send(isFolder, isFolder ? folder : file, device());
            ASSERT_FALSE(result.has_value());
            // The returned text names the send kind, while the record's ErrorMsg is the same for
            // both.
            EXPECT_EQ(result.error().Text(),
                      isFolder ? "folder transfer ack failed" : "transfer ack failed");
            EXPECT_TRUE(r.CompleteReceived());
            auto last = all().back();
            EXPECT_EQ(last.Status, "failed");
            EXPECT_EQ(last.ErrorMsg, "确认失败");
            // All data had gone before the confirmation failed.
            EXPECT_EQ(last.Transferred, last.TotalSize);
        }
    }
}

TEST_F(SenderTest, UnreachableTargets) {
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, "hello");
    FakeReceiver r;
    struct Case {
        std::vector<std::string> ips;
        bool useClosedPort;
    };
    // Cases: a closed port, no addresses at all, an empty first address, and a loopback address
    // other than the receiver's.
    for (const auto& c : std::vector<Case>{{{"127.0.0.1"}, true},
                                           {{}, false},
                                           {{"", "127.0.0.1"}, false},
                                           {{"127.0.0.9"}, false}}) {
        SCOPED_TRACE(fmt::format("ips={} closed={}", fmt::join(c.ips, ","), c.useClosedPort));
        records.clear();
        // Three cases use the live receiver's port, so only the address list makes them fail.
        configure(c.useClosedPort ? closedPort() : r.Port());
        auto result = send(false, file, device(c.ips));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().Text(), "无法连接到目标设备");
        // No "waiting": each send fails before any request is written.
        EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "failed"}));
        EXPECT_EQ(all().back().ErrorMsg, "无法连接到目标设备");
    }
    // The receiver, shared by all cases, never saw a request.
    EXPECT_EQ(r.Request(), std::nullopt);
}

TEST_F(SenderTest, ControlConnectionGoesToTheFirstAddressOnly) {
    // The second address answers the reachability test, but the request goes to the
    // first, which refuses the connection.
    std::string file = (dir.Path() / "f.txt").string();
    writeFile(file, "hello");
    FakeReceiver r;
    configure(r.Port());
    auto result = send(false, file, device({"127.0.0.9", "127.0.0.1"}));
    ASSERT_FALSE(result.has_value());
    // The text carries a fixed prefix plus the connect error, which is kept as the cause; the
    // record's ErrorMsg is the whole text.
    EXPECT_TRUE(result.error().Text().starts_with("连接失败: ")) << result.error().Text();
    EXPECT_NE(result.error().Cause(), nullptr);
    EXPECT_EQ(all().back().Status, "failed");
    EXPECT_EQ(all().back().ErrorMsg, result.error().Text());
}

TEST_F(SenderTest, NothingToSendEndsBeforeTheRequest) {
    FakeReceiver r;
    configure(r.Port());
    // A missing file or a path that is not a file: an error and no record at all.
    for (auto path : {dir.Path() / "missing.txt", dir.Path()}) {
        auto result = send(false, path.string(), device());
        ASSERT_FALSE(result.has_value());
        // records is never cleared in this test, so it must stay empty through every early
        // failure.
        EXPECT_TRUE(all().empty());
    }
    // A folder that does not exist: the walk's error, no record.
    auto missing = send(true, (dir.Path() / "no-such-folder").string(), device());
    ASSERT_FALSE(missing.has_value());
    // The walk's error text reaches the caller.
    EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos);
    EXPECT_TRUE(all().empty());
    // A folder without any file (only empty subfolders): refused here, with a record.
    fs::create_directories(dir.Path() / "hollow" / "sub");
    auto hollow = send(true, (dir.Path() / "hollow").string(), device());
    ASSERT_FALSE(hollow.has_value());
    EXPECT_EQ(hollow.error().Text(), "文件夹中没有可发送的文件");
    // The hollow folder is the first case that writes records: one "preparing", then "failed".
    EXPECT_EQ(statuses(), (std::vector<std::string>{"preparing", "failed"}));
    EXPECT_EQ(all().back().ErrorMsg, "文件夹中没有可发送的文件");
    // Not one connection reached the receiver in any of these cases.
    EXPECT_EQ(r.Connections(), 0);
}

TEST_F(SenderTest, ReceiverDyingMidTransferFailsTheSendPromptly) {
    // The confirmation limit stays at its full 30 s: a send that noticed the loss only
    // there would take that long.
    fs::path big = dir.Path() / "big.bin";
    // One 32 MiB file and 32 files of 1 MiB each, against a receiver that dies after three chunks.
    writeFile(big, randomBytes(32 * 1024 * 1024, 5));
    fs::path folder = dir.Path() / "many";
    for (int i = 0; i < 32; ++i)
        writeFile(folder / fmt::format("f{:02}", i), randomBytes(1024 * 1024, unsigned(i)));
    for (bool isFolder : {false, true}) {
        SCOPED_TRACE(isFolder ? "folder" : "file");
        records.clear();
        FakeReceiver r({.dieAfterChunks = 3, .receiveBuffer = 64 * 1024});
        configure(r.Port(), 4);
        auto start = Clock::now();
        auto result = send(isFolder, isFolder ? folder.string() : big.string(), device());
        ASSERT_FALSE(result.has_value());
        // Far below the 30 s confirmation limit, so the loss was noticed on the data path.
        EXPECT_LT(Clock::now() - start, 5s);
        auto last = all().back();
        EXPECT_EQ(last.Status, "failed");
        // The failure is not the confirmation's, and the record's error matches the returned one.
        EXPECT_NE(last.ErrorMsg, "确认失败");
        EXPECT_EQ(last.ErrorMsg, result.error().Text());
        // Only part of the bytes went out.
        EXPECT_LT(last.Transferred, last.TotalSize);
    }
}

TEST(WalkFolder, LinksPipesAndUnreadableEntries) {
    TempDir dir;
    fs::path root = dir.Path() / "root";
    writeFile(root / "real.txt", "12345");
    writeFile(dir.Path() / "outside.txt", "outside!");
    fs::create_directories(root / "sub");
    fs::create_symlink(dir.Path() / "outside.txt", root / "link-to-file");
    fs::create_symlink(root, root / "sub" / "loop");  // a link back up: not followed
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);

    // Expected: the file link, followed to its target and listed under its own name, and real.txt;
    // the pipe and the link back up to root are left out, so sub contributes nothing.
    auto files = walkFolder(root.string());
    ASSERT_TRUE(files.has_value()) << files.error().Text();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].relativePath, "link-to-file");
    EXPECT_EQ((*files)[0].size, 8);  // the size of what the link points to
    EXPECT_EQ((*files)[1].relativePath, "real.txt");
    EXPECT_EQ((*files)[1].absPath, (root / "real.txt").string());
    // Five bytes need one chunk.
    EXPECT_EQ((*files)[1].chunkCount, 1);

    // A link whose file has gone cannot be read: the walk ends with that error.
    fs::create_symlink(dir.Path() / "gone.txt", root / "sub" / "dangling");
    auto broken = walkFolder(root.string());
    ASSERT_FALSE(broken.has_value());
    // The error names the broken entry.
    EXPECT_NE(broken.error().Text().find("dangling"), std::string::npos);

    auto notFolder = walkFolder((root / "real.txt").string());
    // A file path given as the folder is refused.
    EXPECT_FALSE(notFolder.has_value());
}

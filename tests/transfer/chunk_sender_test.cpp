/*
 * Tests the parallel chunk sender piece by piece and then as a whole. The pieces are cutting a
 * file into chunk tasks, handing tasks out from a shared queue, throttling progress, measuring
 * speed, creating workers, picking a target address and streaming one chunk. sendChunksParallel
 * then runs against a FakeReceiver that keeps what arrives, counts connections, and can slow down,
 * break or hold connections. Helpers build reproducible file contents, report byte mismatches
 * briefly, find a port with no listener, and shorten RouteConnect so failed connects end quickly.
 */
#include "transfer/chunk_sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "fake_receiver.h"
#include "models/wire.h"
#include "support/files.h"

using namespace vestrel;
using namespace vestrel::transfer;
using namespace std::chrono_literals;
using vestrel::testing::FakeReceiver;
using vestrel::testing::TempDir;

namespace {

// The same seed always gives the same bytes, so a failing case can be rerun with identical
// content.
std::string randomBytes(size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(gen());
    return s;
}

// The temporary ofstream is flushed and closed at the end of this statement, so the whole file is
// on disk before the sender opens it.
std::string writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
}

// Compares without printing megabytes of binary on a mismatch.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    // When one string is a prefix of the other, the loop stops at the shorter size and that index
    // is reported as the first difference.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    return ::testing::AssertionFailure()
           << "sizes " << got.size() << " and " << want.size() << ", first difference at " << i;
}

// A port on 127.0.0.1 where nothing listens.
int closedPort() {
    // Port 0 lets the system choose a free port; once the listener closes, nothing listens there
    // and a connect is refused.
    auto l = net::TcpListener::Listen("127.0.0.1", 0).value();
    int port = l.Port();
    l.Close();
    return port;
}

// A 200 ms connect limit makes tests against closed ports fail fast instead of waiting out the
// default timing.
Timing fastTiming() {
    Timing t;
    t.RouteConnect = 200ms;
    return t;
}

}  // namespace

TEST(ChunkTasks, CutAtOneMiB) {
    struct Case {
        int64_t size;
        size_t count;
        int64_t lastOffset, lastSize;
    };
    const int64_t M = models::ChunkSize;
    // Worked cases: size 0 still yields one empty chunk; M+1 yields two chunks, the last holding 1
    // byte at offset M; 3M-5 yields three, the last holding M-5 bytes at offset 2M.
    for (auto c : {Case{0, 1, 0, 0}, Case{1, 1, 0, 1}, Case{M, 1, 0, M}, Case{M + 1, 2, M, 1},
                   Case{3 * M - 5, 3, 2 * M, M - 5}}) {
        auto tasks = fileChunkTasks(7, "f", c.size);
        ASSERT_EQ(tasks.size(), c.count) << c.size;
        for (size_t i = 0; i < tasks.size(); ++i) {
            EXPECT_EQ(tasks[i].chunkIndex, int64_t(i));
            EXPECT_EQ(tasks[i].fileIndex, 7);
            EXPECT_EQ(tasks[i].offset, int64_t(i) * M);
        }
        EXPECT_EQ(tasks.back().offset, c.lastOffset) << c.size;
        EXPECT_EQ(tasks.back().size, c.lastSize) << c.size;
    }
}

TEST(ChunkQueue, EachTaskGoesToExactlyOneTaker) {
    std::vector<chunkTask> tasks;
    // Each task carries a distinct index i, so duplicates and losses can be counted afterwards.
    for (int i = 0; i < 5000; ++i) tasks.push_back({0, i, "f", 0, 0});
    chunkQueue queue(std::move(tasks));
    std::vector<std::vector<int64_t>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken) {
        threads.emplace_back([&queue, &mine] {
            while (auto t = queue.Take()) mine.push_back(t->chunkIndex);
        });
    }
    for (auto& t : threads) t.join();
    std::multiset<int64_t> all;
    for (auto& mine : taken) {
        // First in, first out: each taker sees its tasks in queue order.
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(mine.begin(), mine.end());
    }
    // 5000 entries in the multiset and 5000 distinct values together prove that no task was lost
    // and none was taken twice.
    ASSERT_EQ(all.size(), 5000u);
    EXPECT_EQ(std::set<int64_t>(all.begin(), all.end()).size(), 5000u);
    EXPECT_EQ(queue.Remaining(), 0u);
    // Taking from an empty queue gives nullopt and leaves Remaining at 0 rather than going below
    // it.
    EXPECT_FALSE(queue.Take().has_value());
    EXPECT_EQ(queue.Remaining(), 0u);
}

TEST(ProgressThrottle, ForwardsAtMostOncePerInterval) {
    ManualClock clock;
    // ManualClock only moves when Advance is called, so the 200 ms boundaries are tested exactly.
    progressThrottle throttle(200ms, clock.Fn());
    int calls = 0;
    auto call = [&] { return throttle.Call([&] { ++calls; }); };
    EXPECT_TRUE(call());  // the first call always passes
    clock.Advance(10ms);
    EXPECT_FALSE(call());  // two chunks within 200 ms: one call
    clock.Advance(189ms);
    EXPECT_FALSE(call());
    clock.Advance(1ms);
    // 10 + 189 + 1 = 200 ms since the first forwarded call, the first moment a call may pass
    // again.
    EXPECT_TRUE(call());  // 200 ms after the last forwarded one
    clock.Advance(150ms);
    EXPECT_FALSE(call());
    clock.Advance(100ms);  // measured from the last forwarded call, not the last attempt
    // 150 + 100 = 250 ms since the call forwarded at 200 ms; counted from the failed attempt at
    // 350 ms, only 100 ms would have passed.
    EXPECT_TRUE(call());
    EXPECT_EQ(calls, 3);
}

TEST(ProgressThrottle, CallbackNeverRunsInTwoThreadsAtOnce) {
    // With a zero interval many calls may pass, so any overlap of callbacks would show; the 20 µs
    // sleep widens the window for one.
    progressThrottle throttle(0ms);
    std::atomic<int> inside{0}, overlaps{0}, calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 200; ++k) {
                throttle.Call([&] {
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    std::this_thread::sleep_for(20us);
                    ++calls;
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    // Only requires that some callbacks ran, not all 800 attempts.
    EXPECT_GT(calls.load(), 0);
}

TEST(SpeedMeter, RateOverTheRecentWindow) {
    ManualClock clock;
    speedMeter meter(clock.Fn());
    meter.Start(0);
    EXPECT_EQ(meter.Rate(0), 0);
    clock.Advance(1s);
    // 10,000,000 bytes over 1 s gives 10,000,000 per second.
    EXPECT_EQ(meter.Rate(10'000'000), 10'000'000);
    clock.Advance(1s);
    EXPECT_EQ(meter.Rate(30'000'000), 15'000'000);  // 30 MB in 2 s
    // A stall: the figure falls once the fast seconds have left the window.
    for (int i = 0; i < 5; ++i) {
        clock.Advance(1s);
        meter.Rate(30'000'000);
    }
    EXPECT_EQ(meter.Rate(30'000'000), 0);
    clock.Advance(500ms);
    // 1,000,000 new bytes in 500 ms make the rate positive again.
    EXPECT_GT(meter.Rate(31'000'000), 0);
}

TEST(CreateWorkers, CountAndMultiNicSetting) {
    struct Case {
        int64_t count;
        bool multiNic;
        size_t want;
    };
    for (auto c : {Case{8, true, 8}, Case{40, true, 40}, Case{8, false, 1}, Case{40, false, 1},
                   Case{0, true, 0}, Case{0, false, 1}}) {
        auto workers = createWorkers(c.count, c.multiNic);
        EXPECT_EQ(workers.size(), c.want) << c.count << " " << c.multiNic;
        for (auto& w : workers) {
            EXPECT_TRUE(w.targetIP.empty());
            EXPECT_EQ(w.failCount, 0);
            EXPECT_FALSE(w.lastErr.has_value());
        }
    }
}

TEST(PickTargetIP, FirstAddressThatAnswers) {
    // One port, listened on at two loopback addresses; 127.0.0.3 has no listener.
    auto a = net::TcpListener::Listen("127.0.0.2", 0).value();
    int port = a.Port();
    auto b = net::TcpListener::Listen("127.0.0.4", port).value();
    struct Case {
        std::vector<std::string> targets;
        std::string want;
    };
    // The cases cover an empty list (empty result), list order deciding between two live
    // addresses, skipping an unparsable entry, and falling back to the first entry when none
    // answers.
    for (const auto& c : std::vector<Case>{
             {{}, ""},
             {{"127.0.0.3", "127.0.0.2"}, "127.0.0.2"},
             {{"127.0.0.4", "127.0.0.2"}, "127.0.0.4"},
             {{"not-an-ip", "127.0.0.4"}, "127.0.0.4"},
             {{"127.0.0.3", "127.0.0.5"}, "127.0.0.3"},  // none answers: the first
         }) {
        EXPECT_EQ(pickTargetIP(c.targets, port, 300ms), c.want);
    }
}

TEST(SendFileChunk, StreamsTheRangeAndRefusesAShortFile) {
    TempDir dir;
    // The range starts at 2 MiB - 3 and is 1 MiB + 5 long, crossing chunk boundaries and ending 15
    // bytes before the end of the file.
    std::string content = randomBytes(3 * 1024 * 1024 + 17);
    auto path = writeFile(dir.Path() / "f", content);
    auto l = net::TcpListener::Listen("127.0.0.1", 0).value();
    auto client = net::TcpConn::Dial("127.0.0.1", l.Port(), 2s).value();
    auto server = l.Accept().value();

    std::string got(1024 * 1024 + 5, '\0');
    // Reading runs on its own thread because writing more than 1 MiB can block once the socket
    // buffers fill.
    std::thread reader([&] { ASSERT_TRUE(server.ReadFull(got.data(), got.size())); });
    auto sent = sendFileChunk(client, path, 2 * 1024 * 1024 - 3, int64_t(got.size()));
    reader.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    EXPECT_EQ(*sent, int64_t(got.size()));
    EXPECT_TRUE(sameBytes(got, content.substr(2 * 1024 * 1024 - 3, got.size())));

    // The header promised more than the file now holds.
    auto shortChunk = sendFileChunk(client, path, int64_t(content.size()) - 10, 20);
    ASSERT_FALSE(shortChunk.has_value());
    EXPECT_NE(shortChunk.error().Text().find("文件在发送过程中变短"), std::string::npos);

    auto missing = sendFileChunk(client, (dir.Path() / "nope").string(), 0, 1);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().Text().find("no such file"), std::string::npos);
}

// The parallel sender against a receiver that keeps what it gets.
class ParallelSend : public ::testing::Test {
  protected:
    Status send(FakeReceiver& r, const std::string& path, int64_t size, int64_t workers,
                bool multiNic = true, const StopSignal& stop = StopSignal()) {
        return sendChunksParallel(
            stop, path, size, r.Port(), {"127.0.0.1"}, workers, multiNic, "tid", counter,
            [&](int64_t bytes) { progress.push_back(bytes); }, fastTiming());
    }
    TempDir dir;
    std::atomic<int64_t> counter{0};
    std::vector<int64_t> progress;
};

TEST_F(ParallelSend, EveryChunkArrivesOnceAndIntact) {
    std::string content = randomBytes(15 * 1024 * 1024 + 3);
    auto path = writeFile(dir.Path() / "f", content);
    FakeReceiver r({.holdUntilDataConns = 3});
    // 15 MiB + 3 bytes make 16 chunks. holding until 3 data connections exist gives every worker
    // at least one chunk.
    ASSERT_TRUE(send(r, path, int64_t(content.size()), 3).has_value());
    // 6 connections are expected: each of the 3 workers makes one reachability test and one data
    // connection.
    ASSERT_TRUE(r.WaitSettled(16, 6));
    EXPECT_TRUE(sameBytes(r.Files()[0], content));
    EXPECT_EQ(r.Chunks(), 16);
    EXPECT_EQ(r.DataConnections(), 3);
    EXPECT_EQ(counter.load(), int64_t(content.size()));
    std::set<int64_t> indexes;
    for (auto& h : r.Headers()) {
        EXPECT_EQ(h.TransferID, "tid");
        EXPECT_EQ(h.Offset, h.ChunkIndex * models::ChunkSize);
        indexes.insert(h.ChunkIndex);
    }
    EXPECT_EQ(indexes.size(), 16u);
    ASSERT_FALSE(progress.empty());
    // Reported totals never go down, even though chunks finish on different threads.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
}

TEST_F(ParallelSend, MoreWorkersThanChunks) {
    std::string content = randomBytes(100);
    auto path = writeFile(dir.Path() / "f", content);
    FakeReceiver r;
    ASSERT_TRUE(send(r, path, 100, 5).has_value());
    ASSERT_TRUE(r.WaitSettled(1, 10));
    EXPECT_TRUE(sameBytes(r.Files()[0], content));
    EXPECT_EQ(r.Chunks(), 1);
    EXPECT_EQ(r.DataConnections(), 1);
    // Each worker tests the address once and connects once; the idle ones find the
    // queue empty and close.
    EXPECT_EQ(r.Connections(), 10);
}

TEST_F(ParallelSend, EmptyFileIsOneEmptyChunk) {
    auto path = writeFile(dir.Path() / "empty", "");
    FakeReceiver r;
    ASSERT_TRUE(send(r, path, 0, 4).has_value());
    ASSERT_TRUE(r.WaitSettled(1, 8));
    auto headers = r.Headers();
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers[0].Size, 0);
    EXPECT_EQ(headers[0].Offset, 0);
    EXPECT_EQ(counter.load(), 0);
    // An empty file still reports progress once, with a total of 0.
    EXPECT_EQ(progress, std::vector<int64_t>{0});
}

TEST_F(ParallelSend, MultiNicOffUsesOneConnection) {
    std::string content = randomBytes(3 * 1024 * 1024);
    auto path = writeFile(dir.Path() / "f", content);
    // Only one worker exists, so the hold for 2 data connections is never met and the data
    // connection waits out the 1 s fallback.
    FakeReceiver r({.holdUntilDataConns = 2});
    ASSERT_TRUE(send(r, path, int64_t(content.size()), 8, false).has_value());
    ASSERT_TRUE(r.WaitSettled(3, 2));
    EXPECT_EQ(r.DataConnections(), 1);
    // The single worker makes one probe and one data connection.
    EXPECT_EQ(r.Connections(), 2);
    EXPECT_TRUE(sameBytes(r.Files()[0], content));
}

TEST_F(ParallelSend, NoWorkerConnectsGivesTheConnectError) {
    auto path = writeFile(dir.Path() / "f", "abc");
    int port = closedPort();
    // A null progress callback is accepted.
    auto result = sendChunksParallel(StopSignal(), path, 3, port, {"127.0.0.1"}, 3, true, "tid",
                                     counter, nullptr, fastTiming());
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().Text().find("connection refused"), std::string::npos)
        << result.error().Text();
    EXPECT_EQ(counter.load(), 0);
}

TEST_F(ParallelSend, ZeroWorkersIsNoAdapter) {
    auto path = writeFile(dir.Path() / "f", "abc");
    FakeReceiver r;
    auto result = send(r, path, 3, 0);
    ASSERT_FALSE(result.has_value());
    // Zero workers with multi-NIC on leaves no worker at all, which is reported as an error
    // without any connection being made.
    EXPECT_EQ(result.error().Text(), "无可用网卡");
    EXPECT_EQ(r.DataConnections(), 0);
}

TEST_F(ParallelSend, BrokenConnectionStopsTheOtherWorkers) {
    // 32 chunks over 4 connections; the first data connection breaks after one chunk
    // while the others are slowed down. The lost chunk fails the send, and the other
    // workers stop instead of sending the rest.
    std::string content = randomBytes(32 * 1024 * 1024);
    auto path = writeFile(dir.Path() / "f", content);
    FakeReceiver r(
        {.breakFirstDataConnAfter = 1, .perChunkDelay = 30ms, .receiveBuffer = 64 * 1024});
    auto start = Clock::now();
    auto result = send(r, path, int64_t(content.size()), 4);
    ASSERT_FALSE(result.has_value());
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_LT(counter.load(), int64_t(content.size()));
    // The pause lets chunks already in flight land, so the count reflects only what was sent after
    // the failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(r.Chunks(), 24) << "the other workers went on after the failure";
}

TEST_F(ParallelSend, StopEndsTheSendAsSuccess) {
    std::string content = randomBytes(16 * 1024 * 1024);
    auto path = writeFile(dir.Path() / "f", content);
    // 16 chunks over 2 workers at 50 ms each take about 400 ms, so the stop at 150 ms comes
    // mid-send.
    FakeReceiver r({.perChunkDelay = 50ms, .receiveBuffer = 64 * 1024});
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread stopper([c = cancel] {
        std::this_thread::sleep_for(150ms);
        c.Cancel();
    });
    auto start = Clock::now();
    auto result = send(r, path, int64_t(content.size()), 2, true, stop);
    stopper.join();
    // A stop is not an error: the result succeeds even though not every byte was sent.
    EXPECT_TRUE(result.has_value());
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_LT(counter.load(), int64_t(content.size()));
}

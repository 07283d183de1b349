// Load on one receiver: many transfers at once, and one folder of many files. Sizes
// are modest so the suite stays short; the figures (time, peak memory, most open
// descriptors) are printed for docs/reliability.md.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "resources.h"
#include "support/temp_env.h"
#include "transfer_peers.h"

using namespace vestrel;
using namespace vestrel::faults;
using namespace std::chrono_literals;

namespace {

// Samples the open descriptors of the process while it lives.
class DescriptorWatch {
  public:
    // Sampling starts as soon as the watch is built; done_ and most_ are declared above thread_,
    // so they are set before the thread first reads them, and moving thread_ above them would
    // break that.
    DescriptorWatch()
        : thread_([this] {
              while (!done_) {
                  // Only this thread writes most_, so the read-then-store keeps the largest count
                  // seen; samples are 20 ms apart and a shorter peak can be missed.
                  most_ = std::max(most_.load(), OpenDescriptors());
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~DescriptorWatch() { Stop(); }
    int Stop() {
        // The exchange lets the test call Stop and the destructor call it again while joining
        // once; later calls just return the same peak.
        if (!done_.exchange(true)) thread_.join();
        return most_;
    }

  private:
    std::atomic<bool> done_{false};
    std::atomic<int> most_{0};
    std::thread thread_;
};

// Rate is MiB over wall time, e.g. 100 MiB in 4 s prints 25.0 MiB/s; peak RSS is the process
// high-water mark, so it includes anything earlier in the same process.
void report(const char* what, Clock::duration took, int64_t bytes, int mostFds) {
    double seconds = std::chrono::duration<double>(took).count();
    std::printf("LOAD %s: %.2f s, %.1f MiB, %.1f MiB/s, peak RSS %lld KiB, most open fds %d\n",
                what, seconds, double(bytes) / (1 << 20), double(bytes) / (1 << 20) / seconds,
                static_cast<long long>(PeakResidentKiB()), mostFds);
}

}  // namespace

TEST(Load, TwentyTransfersAtOnceArriveByteForByte) {
    vestrel::testing::TempDir dir;
    Receiver rx(dir.Path() / "rx", transfer::Timing{});  // the design's limits
    const int transfers = 20;
    struct One {
        fs::path source;
        std::map<std::string, std::string> files;
        bool folder;
    };
    std::vector<One> all;
    int64_t bytes = 0;
    for (int i = 0; i < transfers; ++i) {
        One o;
        // Odd indexes send folders and even ones single files, ten of each.
        o.folder = i % 2 == 1;
        o.source = dir.Path() / "src" / ("t" + std::to_string(i));
        auto seed = uint32_t(100 + i);
        if (o.folder) {
            // a.bin is 1 to 3 MiB by i % 3 (i = 1 gives 2 MiB); the nested paths and the empty
            // file cover subfolders and zero-length files.
            o.files = {{"a.bin", Pattern(size_t(1 + i % 3) << 20, seed)},
                       {"deep/b.bin", Pattern((3 << 20) + 17, seed + 1000)},
                       {"deep/er/c.txt", Pattern(4000, seed + 2000)},
                       {"empty", ""}};
        } else {
            // The empty key names the source file itself; i = 4 gives 2 MiB plus 4 bytes.
            o.files = {{"", Pattern((size_t(2 + i % 4) << 20) + size_t(i), seed)}};
        }
        for (const auto& [rel, data] : o.files) bytes += int64_t(data.size());
        WriteTree(o.source, o.files);
        all.push_back(std::move(o));
    }

    // Started after the sources are written, so the peak reflects the transfers.
    DescriptorWatch fds;
    auto started = Clock::now();
    std::vector<std::thread> threads;
    std::vector<Status> results(transfers);
    for (int i = 0; i < transfers; ++i) {
        // Each thread writes only its own results slot, and all are joined before any is read.
        threads.emplace_back([&, i] {
            transfer::Timing t;  // the design's limits: load must not trip them
            SenderSide tx(dir.Path() / ("tx" + std::to_string(i)), rx.Port(), 8, t);
            results[size_t(i)] = tx.Send(all[size_t(i)].source, all[size_t(i)].folder);
        });
    }
    for (auto& t : threads) t.join();
    // Send returning does not mean the receiver has finished; this waits for all 20 "done"
    // records.
    ASSERT_TRUE(rx.records.WaitFor("done", 30s, transfers));
    auto took = Clock::now() - started;
    int mostFds = fds.Stop();

    for (int i = 0; i < transfers; ++i)
        EXPECT_TRUE(results[size_t(i)].has_value())
            << i << ": " << results[size_t(i)].error().Text();
    std::map<std::string, std::string> want;
    // Source names t0 to t19 differ, so merge moves every entry; a clash would leave it behind and
    // the tree would not match.
    for (const auto& o : all) want.merge(Expected(o.source, o.files, o.folder));
    EXPECT_EQ(Tree(rx.save), want);
    EXPECT_EQ(rx.records.Count("failed"), 0u);
    report("20 transfers x 8 connections", took, bytes, mostFds);
}

TEST(Load, AFolderOfTenThousandFilesArrivesWhole) {
    vestrel::testing::TempDir dir;
    Receiver rx(dir.Path() / "rx", transfer::Timing{});  // the design's limits
    const int count = 10000;
    std::map<std::string, std::string> files;
    int64_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        // 500 files per directory gives d0 to d19; i = 1234 lands in d2/f1234.txt.
        std::string rel = "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt";
        // Lengths vary with i % 300, e.g. i = 301 gets one x after its header line.
        std::string data = "file " + std::to_string(i) + "\n" + std::string(size_t(i % 300), 'x');
        bytes += int64_t(data.size());
        files.emplace(std::move(rel), std::move(data));
    }
    fs::path source = dir.Path() / "src" / "many";
    WriteTree(source, files);

    DescriptorWatch fds;
    auto started = Clock::now();
    transfer::Timing t;
    SenderSide tx(dir.Path() / "tx", rx.Port(), 8, t);
    auto sent = tx.Send(source, true);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    ASSERT_TRUE(rx.records.WaitFor("done", 30s));
    auto took = Clock::now() - started;
    int mostFds = fds.Stop();
    EXPECT_EQ(Tree(rx.save), Expected(source, files, true));
    report("one folder of 10,000 files", took, bytes, mostFds);
}

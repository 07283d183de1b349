// Receive throughput of the data-connection path over loopback: header frames read
// with ReadMsg, chunk bytes read by receiveChunk through one buffer per connection
// and written with pwrite into a sized partial file. Compares buffer sizes at one
// and at eight connections.
//
//   bench_receive_buffer [MiB per run, default 512] [runs, default 5] [KiB sizes...]
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "transfer/framing.h"
#include "transfer/receive_session.h"
#include "transfer/server.h"

using namespace vestrel;
using namespace vestrel::transfer;
using namespace std::chrono_literals;

namespace {

// Sends chunks [first, first + count) of the file, each behind its header.
void sendChunks(int port, int64_t first, int64_t count, const std::string& chunkBytes) {
    auto conn = net::TcpConn::Dial("127.0.0.1", port, 2s).value();
    for (int64_t i = first; i < first + count; ++i) {
        models::DataHeader h;
        h.TransferID = "bench";
        h.ChunkIndex = i;
        h.Offset = i * models::ChunkSize;
        h.Size = models::ChunkSize;
        if (!WriteMsg(conn, models::MsgDataHeader, h) || !conn.WriteAll(chunkBytes)) std::abort();
    }
    conn.Close();
}

double run(size_t bufferSize, int connections, int64_t chunks, const std::string& path) {
    std::filesystem::remove(path + ".part");
    auto session = newReceiveSession("bench", path, chunks * models::ChunkSize, chunks).value();
    auto listener = net::TcpListener::Listen("127.0.0.1", 0).value();
    std::string chunkBytes(size_t(models::ChunkSize), 'x');

    auto start = Clock::now();
    std::vector<std::thread> receivers, senders;
    for (int c = 0; c < connections; ++c) {
        int64_t first = chunks * c / connections;
        int64_t count = chunks * (c + 1) / connections - first;
        senders.emplace_back(sendChunks, listener.Port(), first, count, std::cref(chunkBytes));
        auto conn = listener.Accept().value();
        receivers.emplace_back([conn, bufferSize, &session]() mutable {
            std::vector<char> buffer(bufferSize);
            auto write = [&](int64_t off, std::span<const char> b) {
                return session->WriteChunk(off, b);
            };
            auto done = [&](int64_t n) { session->MarkChunkDone(n); };
            for (;;) {
                auto m = ReadMsg(conn);
                if (!m) return;
                auto h = models::DataHeader::Decode(m->Body).value();
                if (!receiveChunk(conn, h.Offset, h.Size, write, done, buffer, 120s)) return;
            }
        });
    }
    for (auto& t : senders) t.join();
    for (auto& t : receivers) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!session->Verify()) std::abort();
    session->Abort();
    return double(chunks * models::ChunkSize) / seconds / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string path = (std::filesystem::temp_directory_path() / "vestrel-bench.bin").string();
    std::vector<size_t> sizes = {64 << 10, 256 << 10, 1 << 20};
    if (argc > 3) {
        sizes.clear();
        for (int i = 3; i < argc; ++i) sizes.push_back(size_t(std::atoll(argv[i])) << 10);
    }
    fmt::print("{} MiB per run, median of {} runs, MiB/s\n", mib, runs);
    fmt::print("{:>10} {:>12} {:>12}\n", "buffer", "1 conn", "8 conns");
    // Rounds interleave the sizes, so a busy moment of the machine hits them alike.
    std::vector<std::array<std::vector<double>, 2>> results(sizes.size());
    for (int r = 0; r < runs; ++r) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            results[i][0].push_back(run(sizes[i], 1, mib, path));
            results[i][1].push_back(run(sizes[i], 8, mib, path));
        }
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (auto& v : results[i]) std::sort(v.begin(), v.end());
        fmt::print("{:>9}K {:>12.0f} {:>12.0f}\n", sizes[i] >> 10, results[i][0][size_t(runs) / 2],
                   results[i][1][size_t(runs) / 2]);
    }
}

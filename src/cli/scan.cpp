// vestrel scan RANGE... [--port N]: probes address ranges for running instances with
// the application's scan settings and prints every instance that answers.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "discovery/scanner.h"
#include "settings/store.h"

namespace vestrel::cli {
namespace {

// Shared with the probe threads, which may still report progress after the scan.
struct scanScreen {
    // Guards every field, because the probe threads' progress callback and the result loop both
    // draw on the same line.
    std::mutex mu;
    bool live = false;  // a terminal: keep a progress line under the results
    // Set once the results end, so late progress callbacks draw nothing over the summary.
    bool over = false;
    // Kept as the largest count reported, since reports from several threads can arrive out of
    // order.
    int scanned = 0;
    int total = 0;

    void drawProgress() {
        // Carriage return plus erase-to-end-of-line makes each progress line overwrite the
        // previous one.
        fmt::print("\r\033[K扫描中 {}/{}", scanned, total);
        std::fflush(stdout);
    }
    void clearProgress() {
        if (!live) return;
        fmt::print("\r\033[K");
        std::fflush(stdout);
    }
};

int runScan(const std::vector<std::string>& ranges, int port) {
    auto addresses = discovery::Scanner::expandRanges(ranges);
    if (!addresses) {
        fmt::print(stderr, "{}\n", addresses.error().Text());
        return 1;
    }
    // A port of 0 means the option was not given and takes the transfer port from the settings;
    // given values are limited to 1–65535 by the option check.
    if (port <= 0) {
        auto store = settings::Store::NewStore();
        if (!store) {
            fmt::print(stderr, "读取设置失败: {}\n", store.error().Text());
            return 1;
        }
        port = int((*store)->Get().TransferPort);
    }

    StopSignal stop = StopOnTerminationSignals();
    // Shared with the progress callback so the screen stays alive for probe threads that report
    // after runScan returns.
    auto screen = std::make_shared<scanScreen>();
    screen->live = StdoutIsTerminal();
    screen->total = int(addresses->size());

    // The application's scan settings.
    discovery::ScanConfig config;
    config.Ranges = ranges;
    config.Timeout = discovery::DefaultScanTimeout;
    config.MaxConc = discovery::DefaultScanMaxConc;
    config.Port = port;
    config.OnProgress = [screen](int scanned, int) {
        std::lock_guard lock(screen->mu);
        screen->scanned = std::max(screen->scanned, scanned);
        if (screen->live && !screen->over) screen->drawProgress();
    };

    auto stream = discovery::Scanner().Scan(stop, std::move(config));
    int found = 0;
    // Each result clears the progress line, prints its tab-separated row and redraws the progress
    // under it, all under the lock so no callback can draw in between.
    while (auto result = stream->Next()) {
        std::lock_guard lock(screen->mu);
        screen->clearProgress();
        // An empty device ID prints as "-" so every row keeps five columns.
        fmt::print("{}\t{}\t{}\t{}\t{}ms\n", result->IP, result->DeviceName,
                   result->DeviceID.empty() ? "-" : result->DeviceID, result->Port,
                   result->LatencyMs);
        found++;
        if (screen->live) screen->drawProgress();
        std::fflush(stdout);
    }

    // Held until the function returns, so no callback can draw after over is set and the line is
    // cleared.
    std::lock_guard lock(screen->mu);
    screen->over = true;
    screen->clearProgress();
    bool interrupted = stop.Stopped();
    fmt::print(stderr, "{}：已扫描 {}/{} 个地址，发现 {} 个实例\n",
               interrupted ? "扫描已中断" : "扫描完成", screen->scanned, screen->total, found);
    // 130 when the scan was stopped by a signal, 0 otherwise, whether or not any instance
    // answered.
    return interrupted ? 130 : 0;
}

struct scanOptions {
    std::vector<std::string> ranges;
    int port = 0;
};

const Registration registration{{
    "scan",
    "扫描地址范围内的 Vestrel 实例",
    [](CLI::App& sub) -> CommandRun {
        // Held by shared_ptr because the parser writes the options during parsing, after Configure
        // returns, and the run lambda reads them later.
        auto options = std::make_shared<scanOptions>();
        sub.add_option("ranges", options->ranges,
                       "地址范围：a.b.c.d/n、a.b.c.d-e.f.g.h、a.b.c.d-n 或单个地址")
            ->required();
        sub.add_option("--port", options->port, "探测的传输端口（默认为设置中的 transfer_port）")
            ->check(CLI::Range(1, 65535));
        return [options] { return runScan(options->ranges, options->port); };
    },
}};

}  // namespace
}  // namespace vestrel::cli

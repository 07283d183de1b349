// vestrel send PATH --to IP[,IP...] [--port N]: sends a file or a folder with the
// current settings and shows its progress.
#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/commands.h"
#include "net/socket.h"
#include "settings/store.h"
#include "transfer/sender.h"

namespace vestrel::cli {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Without a terminal, a running transfer adds a line at most this often.
constexpr auto plainLineInterval = 1s;
// Cells in the bar; at 50%, 12 of the 24 are '#'.
constexpr int barWidth = 24;

struct sendOptions {
    std::string path;
    std::string to;
    int port = 0;  // 0: the transfer port of the settings
};

// Whole seconds as m:ss, or h:mm:ss from one hour up: 125 gives 2:05 and 3725 gives 1:02:05.
std::string formatDuration(int64_t seconds) {
    if (seconds >= 3600)
        return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The progress of one send: a bar redrawn in place on a terminal, plain lines otherwise.
class sendProgress {
  public:
    explicit sendProgress(bool terminal) : terminal_(terminal) {}

    // Locked because Update and Finish share the output state and stdout. Transfer updates are
    // drawn as a live bar, and every other status prints a finished line.
    void Update(const models::TransferProgress& p) {
        std::lock_guard lock(mu_);
        if (p.Status == models::StatusTransfer) {
            // The clock for the final average starts at the first transfer update, so preparing
            // and waiting for confirmation are not counted.
            if (!started_) started_ = Clock::now();
            auto now = Clock::now();
            // Without a terminal, at most one line is printed per plainLineInterval, and the first
            // always prints. A terminal redraws on every update.
            if (!terminal_ && lastPlain_ && now - *lastPlain_ < plainLineInterval) return;
            lastPlain_ = now;
            show(progressLine(p), true);
            return;
        }
        if (p.Status == models::StatusPreparing) {
            show(fmt::format("准备发送 {}（{}）", p.FileName, FormatSize(double(p.TotalSize))),
                 false);
        } else if (p.Status == models::StatusWaiting) {
            show(fmt::format("等待 {} 确认接收…", p.PeerName), false);
        } else if (p.Status == models::StatusDone) {
            std::string line = fmt::format("完成 {}", FormatSize(double(p.TotalSize)));
            // Without any transfer update there is no start time, so only the size is printed.
            if (started_) {
                double seconds = std::chrono::duration<double>(Clock::now() - *started_).count();
                line += fmt::format("，用时 {:.1f} 秒", seconds);
                // Guards the average against a division by zero.
                if (seconds > 0)
                    line += fmt::format("，平均 {}/s", FormatSize(double(p.TotalSize) / seconds));
            }
            show(line, false);
        } else if (p.Status == models::StatusRejected) {
            show("对方拒绝接收", false);
        } else if (p.Status == models::StatusFailed) {
            show(fmt::format("发送失败，已发送 {}", FormatSize(double(p.Transferred))), false);
        }
    }

    // Ends a live line so that what follows starts on a line of its own.
    void Finish() {
        std::lock_guard lock(mu_);
        if (live_) std::fputs("\n", stdout);
        live_ = false;
        std::fflush(stdout);
    }

  private:
    static std::string progressLine(const models::TransferProgress& p) {
        // A zero total gives an empty bar at 0% instead of a division by zero. The clamp keeps a
        // count past the total at a full bar.
        double fraction = p.TotalSize > 0 ? double(p.Transferred) / double(p.TotalSize) : 0;
        fraction = std::min(std::max(fraction, 0.0), 1.0);
        // This truncates: 0.99 × 24 = 23.76 gives 23 cells, so the bar is full only at 100%.
        int filled = int(fraction * barWidth);
        std::string line =
            fmt::format("[{}{}] {:5.1f}%  {} / {}", std::string(size_t(filled), '#'),
                        std::string(size_t(barWidth - filled), '-'), fraction * 100,
                        FormatSize(double(p.Transferred)), FormatSize(double(p.TotalSize)));
        if (p.SpeedBps > 0) {
            line += fmt::format("  {}/s", FormatSize(double(p.SpeedBps)));
            // Whole seconds left at the current speed: 30 MB left at 10 MB/s gives 3, shown as
            // 0:03. A count past the total gives a negative value, clamped to 0 below.
            int64_t left = (p.TotalSize - p.Transferred) / p.SpeedBps;
            line += fmt::format("  剩余 {}", formatDuration(std::max<int64_t>(left, 0)));
        }
        return line;
    }

    // On a terminal, "\r\033[K" returns the cursor and clears the line, so a live bar is redrawn
    // in place. A final line also clears a bar left live before it and ends with a newline.
    // Without a terminal, each text is a line of its own.
    void show(const std::string& text, bool live) {
        if (!terminal_) {
            std::fputs((text + "\n").c_str(), stdout);
        } else if (live) {
            std::fputs(("\r\033[K" + text).c_str(), stdout);
        } else {
            std::fputs(((live_ ? "\r\033[K" : "") + text + "\n").c_str(), stdout);
        }
        // live_ tells the next final line or Finish whether a bar is still open.
        live_ = terminal_ && live;
        std::fflush(stdout);
    }

    const bool terminal_;
    std::mutex mu_;
    bool live_ = false;  // the cursor stands at the end of a bar
    std::optional<Clock::time_point> started_;
    std::optional<Clock::time_point> lastPlain_;
};

std::vector<std::string> splitAddresses(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string part = text.substr(start, comma - start);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) out.push_back(part);
        // After the last part, start becomes size()+1 and the loop ends.
        start = comma + 1;
    }
    return out;
}

// The settings of this run: the stored ones, with --port in a store of its own so
// that the user's settings file is left alone.
Result<std::shared_ptr<settings::Store>> runSettings(const sendOptions& options,
                                                     std::optional<fs::path>& scratch) {
    auto store = settings::Store::NewStore();
    // Without --port the stored settings are used unchanged, and a failed NewStore is passed on as
    // it is.
    if (!store || options.port == 0) return store;
    // mkdtemp replaces the six X with a unique name and creates the folder.
    std::string tmpl = (fs::temp_directory_path() / "vestrel-send-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return Fail("无法创建临时文件夹");
    // Set before anything else can fail, so the cleanup in runSend removes the folder even when
    // the store below fails.
    scratch = fs::path(tmpl);
    auto own = settings::Store::NewStoreAt(*scratch);
    if (!own) return own;
    auto values = (*store)->Get();
    values.TransferPort = options.port;
    if (auto saved = (*own)->Save(values); !saved) return std::unexpected(saved.error());
    return own;
}

int runSend(const sendOptions& options) {
    StopSignal stop = StopOnTerminationSignals();
    auto ips = splitAddresses(options.to);
    if (ips.empty()) {
        std::fputs("缺少对方的地址（--to）\n", stderr);
        return 1;
    }
    for (const auto& ip : ips) {
        if (!net::ParseIPv4(ip)) {
            std::fprintf(stderr, "无效的地址：%s\n", ip.c_str());
            return 1;
        }
    }
    // Port 0 passes this check and means the settings' own transfer port.
    if (options.port < 0 || options.port > 65535) {
        std::fprintf(stderr, "无效的端口：%d\n", options.port);
        return 1;
    }

    std::optional<fs::path> scratch;
    auto store = runSettings(options, scratch);
    // Removes the scratch folder on every return below, failures included.
    struct cleanup {
        std::optional<fs::path>& dir;
        ~cleanup() {
            std::error_code ec;
            if (dir) fs::remove_all(*dir, ec);
        }
    } removeScratch{scratch};
    if (!store) {
        std::fprintf(stderr, "无法读取设置：%s\n", store.error().Text().c_str());
        return 1;
    }

    models::DeviceInfo device;
    // The first address stands in as the device name, and all of them are passed as its IPs.
    device.Name = ips.front();
    device.IPs = ips;

    sendProgress progress(StdoutIsTerminal());
    transfer::Sender sender(*store);
    sender.OnProgress = [&progress](models::TransferProgress p) { progress.Update(p); };

    std::error_code ec;
    // A path that cannot be examined counts as not a folder and goes to SendFile, whose error is
    // then reported.
    bool folder = fs::is_directory(options.path, ec);
    Status result = folder ? sender.SendFolder(stop, device, options.path)
                           : sender.SendFile(stop, device, options.path);
    // Ends a bar left live before any error goes to stderr.
    progress.Finish();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().Text().c_str());
        return 1;
    }
    return 0;
}

CommandRun configure(CLI::App& sub) {
    // Shared with the returned action, so the values CLI11 parses into outlive configure.
    auto options = std::make_shared<sendOptions>();
    sub.add_option("PATH", options->path, "要发送的文件或文件夹")->required();
    sub.add_option("--to", options->to, "对方的地址，多个地址用逗号分隔")->required();
    sub.add_option("--port", options->port, "本次使用的对方传输端口");
    return [options] { return runSend(*options); };
}

const Registration registration({"send", "发送文件或文件夹", configure});

}  // namespace

}  // namespace vestrel::cli

// vestrel receive [--dir DIR] [--yes]: the transfer server alone, in the foreground.
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/progress_throttle.h"
#include "base/uuid.h"
#include "cli/commands.h"
#include "settings/store.h"
#include "transfer/server.h"

namespace vestrel::cli {

namespace {

using namespace std::chrono_literals;

// How long a question on the terminal waits for its answer; the sender gives up
// after the same time.
constexpr auto answerWait = 60s;

struct receiveOptions {
    std::string dir;
    bool yes = false;
};

// One line per transfer. On a terminal the lines of running transfers are redrawn
// in place below the finished ones; otherwise each change of status is one line,
// and running transfers add a line at most once a second.
class ProgressLines {
  public:
    explicit ProgressLines(bool terminal)
        : terminal_(terminal), throttle_(terminal ? 200ms : 1000ms, SteadyNow()) {}

    void Update(const models::TransferProgress& p) {
        bool busy = p.Status == models::StatusAccepted || p.Status == models::StatusTransfer;
        if (busy && !throttle_.ShouldEmit(p.TransferID, p.Status)) return;
        std::lock_guard lock(mu_);
        std::string text = lineOf(p);
        if (!terminal_) {
            std::fputs((text + "\n").c_str(), stdout);
            std::fflush(stdout);
            return;
        }
        if (busy) {
            if (!running_.contains(p.TransferID)) order_.push_back(p.TransferID);
            running_[p.TransferID] = text;
            redrawLocked({});
        } else {
            running_.erase(p.TransferID);
            std::erase(order_, p.TransferID);
            redrawLocked(text);
        }
    }

    // While a question is on the terminal, the live lines stand still.
    void Pause(bool paused) {
        std::lock_guard lock(mu_);
        paused_ = paused;
        if (paused) drawn_ = 0;
    }

    std::mutex& OutputMutex() { return mu_; }

  private:
    static std::string lineOf(const models::TransferProgress& p) {
        if (p.Status == models::StatusDone)
            return fmt::format("{}  完成  {}", p.FileName, p.FilePath);
        if (p.Status == models::StatusFailed)
            return fmt::format("{}  失败: {}", p.FileName, p.ErrorMsg);
        if (p.Status == models::StatusCanceled) return fmt::format("{}  已取消", p.FileName);
        double percent = p.TotalSize > 0 ? 100.0 * double(p.Transferred) / double(p.TotalSize) : 0;
        std::string line = fmt::format("{}  {:5.1f}%", p.FileName, percent);
        if (p.SpeedBps > 0) line += fmt::format("  {}/s", FormatSize(double(p.SpeedBps)));
        return line;
    }

    void redrawLocked(const std::string& finished) {
        if (paused_) {
            if (!finished.empty()) std::fputs((finished + "\n").c_str(), stdout);
            std::fflush(stdout);
            return;
        }
        std::string out;
        if (drawn_ > 0) out += fmt::format("\033[{}A", drawn_);
        out += "\r\033[J";
        if (!finished.empty()) out += finished + "\n";
        for (const auto& id : order_) out += running_[id] + "\n";
        drawn_ = int(order_.size());
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    const bool terminal_;
    app::ProgressThrottle throttle_;
    std::mutex mu_;
    std::map<std::string, std::string> running_;
    std::vector<std::string> order_;
    int drawn_ = 0;  // live lines on screen below the cursor's line
    bool paused_ = false;
};

// Reads one line from standard input; empty when the input ends, the stop signal
// fires or the wait runs out.
std::string readAnswer(const StopSignal& stop, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    std::string line;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || stop.Stopped()) return {};
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.WaitHandle(), POLLIN, 0}};
        if (::poll(fds, 2, int(std::min<long long>(left, 1000))) <= 0) continue;
        if (fds[1].revents != 0) return {};
        if (fds[0].revents == 0) continue;
        char c;
        if (::read(STDIN_FILENO, &c, 1) != 1) return {};
        if (c == '\n') return line;
        line += c;
    }
}

int runReceive(const receiveOptions& opts) {
    // Before any thread starts, so that the signals reach only the watcher.
    StopSignal stop = StopOnTerminationSignals();

    auto store = settings::Store::NewStore();
    if (!store) {
        fmt::print(stderr, "无法打开设置: {}\n", store.error().Text());
        return 1;
    }
    auto settings = (*store)->Get();
    if (settings.DeviceGUID.empty()) {
        // The same identity the discovery service would give this installation.
        settings.DeviceGUID = NewUUID();
        if (auto saved = (*store)->Save(settings); !saved)
            fmt::print(stderr, "无法保存设置: {}\n", saved.error().Text());
    }

    ProgressLines lines(StdoutIsTerminal());
    std::mutex askMu;  // one question on the terminal at a time

    transfer::Server server(*store, settings.DeviceGUID);
    server.OnProgress = [&](models::TransferProgress p) { lines.Update(p); };
    server.OnTransferRequest = [&](const models::AcceptRequest& r) -> transfer::AcceptAnswer {
        if (opts.yes) return {opts.dir, true};
        std::lock_guard ask(askMu);
        lines.Pause(true);
        {
            std::lock_guard out(lines.OutputMutex());
            std::string what = r.IsFolder ? fmt::format("文件夹 {}（{} 个文件，{}）", r.FileName,
                                                        r.FileCount, FormatSize(double(r.FileSize)))
                                          : fmt::format("文件 {}（{}）", r.FileName,
                                                        FormatSize(double(r.FileSize)));
            fmt::print("{} 想发送{}，接收吗？[y/N] ", r.SenderName, what);
            std::fflush(stdout);
        }
        std::string reply = readAnswer(stop, answerWait);
        lines.Pause(false);
        bool accepted = reply == "y" || reply == "Y" || reply == "yes";
        return {opts.dir, accepted};
    };

    if (auto started = server.Start(); !started) {
        fmt::print(stderr, "无法启动接收服务: {}\n", started.error().Text());
        return 1;
    }
    fmt::print("receiving on port {}\n", server.Port());
    if (settings.AutoAccept)
        fmt::print("auto_accept 已开启: 文件直接保存到 {}\n", settings.DefaultSaveDirectory);
    std::fflush(stdout);

    stop.Wait();
    server.Stop();
    server.Wait();
    return 0;
}

const Registration registration{{
    "receive",
    "接收文件：在前台运行接收服务",
    [](CLI::App& sub) -> CommandRun {
        auto opts = std::make_shared<receiveOptions>();
        sub.add_option("--dir", opts->dir, "保存目录（默认为设置中的保存目录）");
        sub.add_flag("--yes,-y", opts->yes, "不询问，接受每个传输");
        return [opts] { return runReceive(*opts); };
    },
}};

}  // namespace

}  // namespace vestrel::cli

// vestrel devices [--seconds N]: runs broadcast discovery with the current settings
// (announcing this device too) and prints one line per change of the device list:
//
//   online <id> "<name>" <address,address...> <port>
//   offline <id> "<name>"
//   renamed <id> "<old name>" -> "<new name>"
//
// SIGHUP re-reads the settings file; a changed device name is announced at once
// (and with every later heartbeat), as the settings page does. Other changed values
// take effect at the next start. Ends after N seconds, or at SIGINT/SIGTERM, by
// stopping the service, which announces "offline".
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/log.h"
#include "cli/commands.h"
#include "discovery/service.h"
#include "settings/store.h"

namespace vestrel::cli {
namespace {

std::string quotedText(const std::string& text) {
    return json::Dump(json::Json(text));
}

std::string joined(const std::vector<std::string>& list) {
    if (list.empty()) return "-";
    std::string out;
    for (const auto& item : list) out += (out.empty() ? "" : ",") + item;
    return out;
}

// Turns the service's callbacks into change lines. The callbacks arrive on two
// threads; the lock keeps the table and the lines in one order.
class ChangePrinter {
  public:
    void Online(const models::DeviceInfo& d) {
        std::lock_guard lock(mu_);
        auto it = known_.find(d.DeviceID);
        if (it == known_.end()) {
            if (d.Online) printOnline(d);
            known_.emplace(d.DeviceID, d);
            return;
        }
        auto& prev = it->second;
        if (d.Online && !prev.Online) {
            printOnline(d);
        } else if (d.Name != prev.Name) {
            print(fmt::format("renamed {} {} -> {}", d.DeviceID, quotedText(prev.Name),
                              quotedText(d.Name)));
        }
        prev = d;
    }

    void Offline(const std::string& id) {
        std::lock_guard lock(mu_);
        auto it = known_.find(id);
        if (it == known_.end() || !it->second.Online) return;
        it->second.Online = false;
        print(fmt::format("offline {} {}", id, quotedText(it->second.Name)));
    }

  private:
    void printOnline(const models::DeviceInfo& d) {
        print(fmt::format("online {} {} {} {}", d.DeviceID, quotedText(d.Name), joined(d.IPs),
                          d.Port));
    }
    static void print(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);  // one line per change, also through a pipe
    }

    std::mutex mu_;
    std::map<std::string, models::DeviceInfo> known_;
};

// Applies the settings file as it is now; announces the device name if it changed.
void reloadSettings(settings::Store& store, discovery::Service& svc) {
    auto fresh = settings::Store::NewStore();
    if (!fresh) {
        Logf("devices", "cannot read the settings again: {}", fresh.error().Text());
        return;
    }
    auto now = (*fresh)->Get();
    auto before = store.Get();
    // The identifier stays the one this run announces.
    now.DeviceGUID = before.DeviceGUID;
    if (now == before) return;
    if (auto saved = store.Save(now); !saved)
        Logf("devices", "cannot save the settings: {}", saved.error().Text());
    if (now.DeviceName != before.DeviceName) {
        Logf("devices", "device name now {}", quotedText(now.DeviceName));
        svc.NotifyNameChange(now.DeviceName);
    }
}

int runDevices(int seconds) {
    int hupFd = WatchSignal(SIGHUP);
    StopSignal stop = StopOnTerminationSignals();

    auto store = settings::Store::NewStore();
    if (!store) {
        std::fprintf(stderr, "vestrel devices: %s\n", store.error().Text().c_str());
        return 1;
    }
    ChangePrinter printer;  // outlives the service and its callback threads
    auto svc = discovery::Service::NewService(*store);
    svc->OnOnline = [&](const models::DeviceInfo& d) { printer.Online(d); };
    svc->OnOffline = [&](const std::string& id) { printer.Offline(id); };
    auto s = (*store)->Get();
    Logf("devices", "this device: {} {}, discovery port {}, transfer port {}", svc->DeviceID(),
         quotedText(s.DeviceName), s.DiscoveryPort, s.TransferPort);
    svc->Start();

    std::optional<Clock::time_point> deadline;
    if (seconds > 0) deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (stop.Stopped()) break;
        int timeoutMs = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) break;
            timeoutMs = int(std::min<int64_t>(left.count(), 60'000));
        }
        pollfd fds[2] = {{stop.WaitHandle(), POLLIN, 0}, {hupFd, POLLIN, 0}};
        if (::poll(fds, hupFd >= 0 ? 2 : 1, timeoutMs) <= 0) continue;
        if (hupFd >= 0 && (fds[1].revents & POLLIN)) {
            char drained[64];
            while (::read(hupFd, drained, sizeof drained) > 0) {
            }
            reloadSettings(**store, *svc);
        }
    }
    svc->Stop();
    return 0;
}

const Registration registration({
    "devices",
    "运行局域网广播发现（本机也会广播自己），每当设备上线、下线或改名时打印一行",
    [](CLI::App& sub) -> CommandRun {
        auto seconds = std::make_shared<int>(0);
        sub.add_option("--seconds", *seconds, "运行的秒数；0 表示一直运行到 Ctrl+C")
            ->check(CLI::NonNegativeNumber);
        return [seconds] { return runDevices(*seconds); };
    },
});

}  // namespace
}  // namespace vestrel::cli

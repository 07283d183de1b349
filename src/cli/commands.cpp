#include "cli/commands.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace vestrel::cli {

std::vector<CommandSpec>& Commands() {
    static std::vector<CommandSpec> commands;
    return commands;
}

StopSignal StopOnTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread([set, cancel = cancel] {
        int sig = 0;
        sigwait(&set, &sig);
        cancel.Cancel();
    }).detach();
    return stop;
}

std::string FormatSize(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4) {
        bytes /= 1024;
        ++unit;
    }
    return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit])
                     : fmt::format("{:.1f} {}", bytes, units[unit]);
}

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace vestrel::cli

#include "cli/commands.h"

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

bool StdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace vestrel::cli

/*
 * Holds the sub-command registry and the helpers that the commands share. Signals become readable
 * pipes through a minimal handler, and a detached thread turns the first SIGINT or SIGTERM into a
 * canceled StopSignal.
 */
#include "cli/commands.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vestrel::cli {

// A function-local static is built on first use, so Registration objects in other files' static
// initializers find it ready whatever the initialization order.
std::vector<CommandSpec>& Commands() {
    static std::vector<CommandSpec> commands;
    return commands;
}

namespace {

// Write ends of the pipes that WatchSignal made, by signal number; read by the handler.
int signalPipes[NSIG] = {};

void onWatchedSignal(int sig) {
    // errno is saved and restored because write may change it under the interrupted code.
    int saved = errno;
    char byte = char(sig);
    // A signal with no stored pipe end writes nothing; the pipe is non-blocking, so a full pipe
    // drops the byte instead of blocking the handler.
    if (sig > 0 && sig < NSIG && signalPipes[sig] > 0)
        [[maybe_unused]] auto n = ::write(signalPipes[sig], &byte, 1);
    errno = saved;
}

}  // namespace

int WatchSignal(int sig) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Stored before the handler is installed, so the first delivery already finds its pipe.
    signalPipes[sig] = fds[1];
    struct sigaction sa{};
    sa.sa_handler = onWatchedSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
    return fds[0];
}

StopSignal StopOnTerminationSignals() {
    int interrupt = WatchSignal(SIGINT);
    int terminate = WatchSignal(SIGTERM);
    auto [stop, cancel] = StopSignal::WithCancel(StopSignal());
    std::thread([interrupt, terminate, cancel = cancel] {
        pollfd fds[2] = {{interrupt, POLLIN, 0}, {terminate, POLLIN, 0}};
        // Retries while poll fails (for instance EINTR) or returns nothing; either readable pipe
        // ends the loop.
        while (::poll(fds, 2, -1) <= 0) {
        }
        cancel.Cancel();
    }).detach();
    return stop;
}

std::string FormatSize(double bytes) {
    const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // Divides while another unit remains: 1536 gives 1.5 in unit 1, "1.5 KB"; nothing goes past
    // TB.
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

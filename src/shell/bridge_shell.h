#pragma once
// The loopback bridge between the page and App: an HTTP server on 127.0.0.1 that serves
// the built-in page, runs bound methods (POST /api/call/<Method>) and streams events
// (Server-Sent Events on GET /api/events). Used alone it is the headless shell: the page
// is opened in a browser from the printed address. The GTK window reuses it for methods
// and events through Start/Stop and implements the window operations itself.
//
// Only the page opened with this run's token can call anything: the token URL turns into
// an HttpOnly SameSite=Strict cookie that every /api/ request must carry, and the Host
// and Origin headers must name this loopback server, so neither another site in the
// browser nor another machine can reach a method.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "base/json.h"
#include "base/stop_signal.h"
#include "shell/page_files.h"

namespace vestrel::shell {

struct BridgeTiming {
    // A comment line on every idle event stream, so dead connections are noticed.
    Clock::duration KeepAliveComment = std::chrono::seconds(15);
    // Longest wait of an event stream between checks for shutdown.
    Clock::duration StreamPoll = std::chrono::seconds(1);
    // A client must send each part of its request, or take each part of the answer,
    // within these.
    Clock::duration ReadTimeout = std::chrono::seconds(10);
    Clock::duration WriteTimeout = std::chrono::seconds(10);
    // How long an idle kept-alive connection may wait for its next request (whole
    // seconds). Stopping the server waits for such connections, so keep it short.
    std::chrono::seconds IdleConnection = std::chrono::seconds(2);
    // How long a dialog shown by the page waits for the user's answer.
    Clock::duration DialogTimeout = std::chrono::minutes(10);
};

struct BridgeLimits {
    size_t MaxRequestBytes = 1 << 20;
    // Threads for requests: every bound call and every open event stream holds one.
    size_t Threads = 64;
    // Open event streams; the oldest is dropped when a new one would pass this.
    size_t MaxStreams = 16;
    // Events waiting for one slow stream; past either, that stream is dropped.
    size_t MaxQueuedEvents = 4096;
    size_t MaxQueuedBytes = 16 << 20;
};

struct BridgeOptions {
    int Port = 0;  // 0: any free port
    BridgeTiming Timing;
    BridgeLimits Limits;
    // The page's files; the built-in page when empty.
    std::span<const PageFile> Page;
    // Where the headless Run writes the page address: the runtime folder's
    // "vestrel-page-url" when unset, nowhere when empty.
    std::optional<std::string> PageUrlFile;
    // Receives the page address line of the headless Run; standard output when unset.
    std::function<void(const std::string& line)> PrintPageUrl;
};

class BridgeShell : public app::Shell {
  public:
    static constexpr const char* kCookieName = "vestrel_token";
    // Event that asks the page to show its own path prompt; the answer comes back as
    // POST /api/dialog/<id>.
    static constexpr const char* kDialogEvent = "shell:dialog";
    // Tells the page that a dialog is over (answered, given up or timed out).
    static constexpr const char* kDialogClosedEvent = "shell:dialog-closed";

    explicit BridgeShell(BridgeOptions options = {});
    ~BridgeShell() override;
    BridgeShell(const BridgeShell&) = delete;
    BridgeShell& operator=(const BridgeShell&) = delete;

    // Headless: starts the server, prints the page address with its token (one line)
    // and writes it to the page-address file, calls Startup on a thread of its own and
    // blocks until a quit request passes BeforeClose; then waits for Startup to return,
    // calls Shutdown, stops the server, fires the shell context and returns.
    Status Run(const app::WindowOptions& options, const app::ShellHooks& hooks,
               const app::MethodTable& methods) override;
    void Emit(const std::string& name, const json::Json& payload) override;
    // In a plain browser the page asks for the paths. Empty at once when no page is
    // connected; empty when ctx fires, the shell ends or the dialog times out.
    Result<std::vector<std::string>> OpenFilesDialog(const StopSignal& ctx,
                                                     const std::string& title) override;
    Result<std::string> OpenFolderDialog(const StopSignal& ctx, const std::string& title) override;
    // No screen: caption and text go to standard error; the answer is HeadlessAnswer.
    app::BoxAnswer MessageBox(const app::MessageBoxRequest& request) override;
    void Show() override {}
    void Hide() override {}
    // Same as RequestQuit: Run asks BeforeClose on its own thread.
    void Quit() override;

    // Async-signal-safe: may be called from a signal handler or any thread.
    void RequestQuit() noexcept;
    // Ends Run without asking BeforeClose (a second interrupt, say). Async-signal-safe.
    void RequestForcedQuit() noexcept;

    // Starts the server without blocking; the page can call `methods` from now on.
    // Once only; an error when the port cannot be bound.
    Status Start(const app::MethodTable& methods);
    // Ends every event stream and waiting dialog, stops the server and waits for its
    // threads. Idempotent; Run calls it.
    void Stop();

    int Port() const;
    // "http://127.0.0.1:<port>/?token=<token>": opens the page and hands it the cookie.
    // Keep it out of logs.
    std::string PageUrl() const;
    // "http://127.0.0.1:<port>/", safe to log.
    std::string BaseUrl() const;
    // Fired when the shell ends (at the end of Run).
    const StopSignal& ShellContext() const;
    // Open event streams (connected pages).
    size_t ConnectedPages() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vestrel::shell

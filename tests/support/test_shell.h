#pragma once
// A Shell for unit tests of App: no server, no window. It records what App asks of the
// shell (events, dialogs, message boxes, show/hide/quit) and answers with configured
// values.
//
// Run behaves as the real shells do: it stores the method table, calls Startup on a
// thread of its own with the shell context, then blocks until a quit request passes
// BeforeClose (or ForceEnd is called), waits for Startup to return, runs Shutdown, fires
// the shell context and returns. Tests usually call RunInBackground, which runs Run on
// a thread and returns once Startup has returned.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "base/json.h"
#include "base/stop_signal.h"

namespace vestrel::testing {

struct EmittedEvent {
    std::string Name;
    json::Json Payload;
};

struct DialogRequest {
    std::string Kind;  // "files" or "folder"
    std::string Title;
};

class TestShell : public app::Shell {
  public:
    TestShell();
    ~TestShell() override;  // ends a Run still going (without BeforeClose) and joins it

    // --- Shell ---
    Status Run(const app::WindowOptions& options, const app::ShellHooks& hooks,
               const app::MethodTable& methods) override;
    void Emit(const std::string& name, const json::Json& payload) override;
    Result<std::vector<std::string>> OpenFilesDialog(const StopSignal& ctx,
                                                     const std::string& title) override;
    Result<std::string> OpenFolderDialog(const StopSignal& ctx, const std::string& title) override;
    app::BoxAnswer MessageBox(const app::MessageBoxRequest& request) override;
    void Show() override;
    void Hide() override;
    // Recorded; Run then asks BeforeClose on its own thread, as the real shells do.
    void Quit() override;

    // --- driving ---
    // Run on a background thread; returns when Startup has returned (false on time-out).
    bool RunInBackground(const app::WindowOptions& options, const app::ShellHooks& hooks,
                         const app::MethodTable& methods,
                         Clock::duration timeout = std::chrono::seconds(10));
    // A close of the window: asks BeforeClose like Quit, but is not counted as a quit.
    void Close();
    // Ends Run without asking BeforeClose (Shutdown still runs).
    void ForceEnd();
    // Waits until Run has returned; false on time-out.
    bool WaitRunEnded(Clock::duration timeout);
    bool RunEnded() const;
    std::optional<Status> RunResult() const;
    // What Run returns at once instead of starting (a shell that cannot start).
    void FailRunWith(std::string text);

    // Calls a bound method as the page would; an error when Run has not stored it.
    Result<json::Json> Call(const std::string& method,
                            const json::Json& args = json::Json::array());
    const StopSignal& ShellContext() const { return shellCtx_; }
    std::optional<app::WindowOptions> Options() const;

    // --- events ---
    std::vector<EmittedEvent> Events() const;
    std::vector<json::Json> Payloads(const std::string& name) const;
    void ClearEvents();
    // The payload of the first event named `name` (counting from event number `from`)
    // whose payload satisfies `match`; nullopt when none arrives in time.
    std::optional<json::Json> WaitForEvent(
        const std::string& name, Clock::duration timeout,
        const std::function<bool(const json::Json&)>& match = nullptr, size_t from = 0);

    // --- dialogs and message boxes ---
    void SetFilesAnswer(Result<std::vector<std::string>> answer);
    void SetFolderAnswer(Result<std::string> answer);
    // Dialogs wait until ReleaseDialogs or their ctx fires, to test cancellation.
    void HoldDialogs(bool hold);
    std::vector<DialogRequest> Dialogs() const;
    // Answers in order; when they run out, each box answers its HeadlessAnswer.
    void QueueBoxAnswers(std::vector<app::BoxAnswer> answers);
    std::vector<app::MessageBoxRequest> Boxes() const;

    // --- window ---
    int ShowCount() const;
    int HideCount() const;
    int QuitCount() const;
    int CloseRequests() const;  // quits and closes together
    bool Visible() const;

  private:
    // Records the dialog and waits while dialogs are held; false when ctx fired.
    bool waitDialog(const StopSignal& ctx, const char* kind, const std::string& title);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    StopSignal shellCtx_;
    CancelHandle shellCancel_;

    app::MethodTable methods_;
    std::optional<app::WindowOptions> options_;
    bool methodsStored_ = false;
    bool startupDone_ = false;
    int pendingCloses_ = 0;
    bool forceEnd_ = false;
    bool running_ = false;
    std::optional<Status> runResult_;
    std::optional<std::string> failRun_;
    std::thread background_;

    std::vector<EmittedEvent> events_;
    Result<std::vector<std::string>> filesAnswer_;
    Result<std::string> folderAnswer_;
    bool holdDialogs_ = false;
    std::vector<DialogRequest> dialogs_;
    std::vector<app::BoxAnswer> boxAnswers_;
    std::vector<app::MessageBoxRequest> boxes_;
    int shows_ = 0, hides_ = 0, quits_ = 0, closeRequests_ = 0;
    bool visible_ = true;
};

}  // namespace vestrel::testing

/*
 * Stands in for the desktop window shell during tests. Run stores the method table and options,
 * runs the Startup hook on a helper thread, then takes queued close requests one at a time and
 * asks BeforeClose whether to end, until a close is allowed or ForceEnd is called. Dialogs,
 * message boxes, show, hide and emitted events are recorded under one mutex and answered from
 * values the test set beforehand. One condition variable wakes every waiter: startup, the end of
 * Run, events and held dialogs. Tests drive the shell from their own thread through Close, Quit
 * and Call and inspect the recorded lists.
 */
#include "test_shell.h"

namespace vestrel::testing {

// Dialog answers default to an empty list and an empty folder path; shellCtx_ is the cancellable
// signal passed to every hook.
TestShell::TestShell() : filesAnswer_(std::vector<std::string>{}), folderAnswer_(std::string()) {
    std::tie(shellCtx_, shellCancel_) = StopSignal::WithCancel(StopSignal());
}

TestShell::~TestShell() {
    // ForceEnd comes first so a Run still looping on the background thread can leave its loop and
    // the join can return; the signal is cancelled even if Run never ran.
    ForceEnd();
    if (background_.joinable()) background_.join();
    shellCancel_.Cancel();
}

Status TestShell::Run(const app::WindowOptions& options, const app::ShellHooks& hooks,
                      const app::MethodTable& methods) {
    {
        std::lock_guard lock(mu_);
        // A configured failure ends Run before the methods are stored, so no hook runs and Call
        // keeps failing with "shell has not run".
        if (failRun_) {
            runResult_ = Fail(*failRun_);
            cv_.notify_all();
            return *runResult_;
        }
        methods_ = methods;
        options_ = options;
        methodsStored_ = true;
        running_ = true;
    }
    // Startup runs alongside the close loop, so a close can be handled while Startup is still
    // working; hooks is captured by reference and stays valid because the thread is joined before
    // Run returns.
    std::thread startup([&] {
        if (hooks.Startup) hooks.Startup(shellCtx_);
        std::lock_guard lock(mu_);
        startupDone_ = true;
        cv_.notify_all();
    });
    for (;;) {
        {
            std::unique_lock lock(mu_);
            // Each Close or Quit adds one pending close, so after two Close calls BeforeClose can
            // veto the first and is asked again for the second; ForceEnd skips BeforeClose.
            cv_.wait(lock, [&] { return pendingCloses_ > 0 || forceEnd_; });
            if (forceEnd_) break;
            --pendingCloses_;
        }
        // A missing BeforeClose hook, or one returning false, ends the loop; true keeps the shell
        // running and waits for the next close.
        if (!hooks.BeforeClose || !hooks.BeforeClose(shellCtx_)) break;
    }
    // The join ensures Shutdown never overlaps Startup, even when the loop ends first.
    startup.join();
    if (hooks.Shutdown) hooks.Shutdown(shellCtx_);
    shellCancel_.Cancel();
    std::lock_guard lock(mu_);
    running_ = false;
    runResult_ = Ok();
    cv_.notify_all();
    return Ok();
}

bool TestShell::RunInBackground(const app::WindowOptions& options, const app::ShellHooks& hooks,
                                const app::MethodTable& methods, Clock::duration timeout) {
    background_ = std::thread([this, options, hooks, methods] { Run(options, hooks, methods); });
    std::unique_lock lock(mu_);
    // Gives true only if Startup finished within timeout; a Run that fails first sets runResult_,
    // which wakes this wait and gives false.
    return cv_.wait_for(lock, timeout, [&] { return startupDone_ || runResult_.has_value(); }) &&
           startupDone_;
}

void TestShell::Emit(const std::string& name, const json::Json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
}

// Records the request, then blocks while holdDialogs_ is set until HoldDialogs(false) or ctx
// stops. The stop callback takes mu_ before notifying, so its wakeup cannot fall between the
// predicate check and the wait. A false result makes callers return an empty value instead of the
// configured answer.
bool TestShell::waitDialog(const StopSignal& ctx, const char* kind, const std::string& title) {
    auto wake = ctx.OnStop([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    dialogs_.push_back({kind, title});
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdDialogs_ || ctx.Stopped(); });
    return !ctx.Stopped();
}

Result<std::vector<std::string>> TestShell::OpenFilesDialog(const StopSignal& ctx,
                                                            const std::string& title) {
    if (!waitDialog(ctx, "files", title)) return std::vector<std::string>{};
    std::lock_guard lock(mu_);
    return filesAnswer_;
}

Result<std::string> TestShell::OpenFolderDialog(const StopSignal& ctx, const std::string& title) {
    if (!waitDialog(ctx, "folder", title)) return std::string();
    std::lock_guard lock(mu_);
    return folderAnswer_;
}

app::BoxAnswer TestShell::MessageBox(const app::MessageBoxRequest& request) {
    std::lock_guard lock(mu_);
    boxes_.push_back(request);
    cv_.notify_all();
    // Queued answers are used first in, first out; with none left the request's HeadlessAnswer is
    // returned, and the request is recorded in both cases.
    if (boxAnswers_.empty()) return request.HeadlessAnswer;
    auto answer = boxAnswers_.front();
    boxAnswers_.erase(boxAnswers_.begin());
    return answer;
}

void TestShell::Show() {
    std::lock_guard lock(mu_);
    ++shows_;
    visible_ = true;
    cv_.notify_all();
}

void TestShell::Hide() {
    std::lock_guard lock(mu_);
    ++hides_;
    visible_ = false;
    cv_.notify_all();
}

void TestShell::Quit() {
    std::lock_guard lock(mu_);
    ++quits_;
    // Quit also counts as a close request, so it passes through the same BeforeClose check as
    // Close.
    ++closeRequests_;
    ++pendingCloses_;
    cv_.notify_all();
}

void TestShell::Close() {
    std::lock_guard lock(mu_);
    ++closeRequests_;
    ++pendingCloses_;
    cv_.notify_all();
}

void TestShell::ForceEnd() {
    std::lock_guard lock(mu_);
    forceEnd_ = true;
    cv_.notify_all();
}

bool TestShell::WaitRunEnded(Clock::duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return runResult_.has_value(); });
}

bool TestShell::RunEnded() const {
    std::lock_guard lock(mu_);
    return runResult_.has_value();
}

std::optional<Status> TestShell::RunResult() const {
    std::lock_guard lock(mu_);
    return runResult_;
}

void TestShell::FailRunWith(std::string text) {
    std::lock_guard lock(mu_);
    failRun_ = std::move(text);
}

Result<json::Json> TestShell::Call(const std::string& method, const json::Json& args) {
    app::BoundMethod fn;
    {
        std::lock_guard lock(mu_);
        if (!methodsStored_) return Fail("shell has not run");
        auto it = methods_.find(method);
        if (it == methods_.end()) return Fail("未知方法：" + method);
        fn = it->second;
    }
    // fn is copied out and called after the lock is released, so a bound method can call back into
    // the shell, such as Emit or MessageBox, without blocking on mu_.
    return fn(args);
}

std::optional<app::WindowOptions> TestShell::Options() const {
    std::lock_guard lock(mu_);
    return options_;
}

std::vector<EmittedEvent> TestShell::Events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<json::Json> TestShell::Payloads(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<json::Json> out;
    for (const auto& e : events_)
        if (e.Name == name) out.push_back(e.Payload);
    return out;
}

void TestShell::ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::optional<json::Json> TestShell::WaitForEvent(
    const std::string& name, Clock::duration timeout,
    const std::function<bool(const json::Json&)>& match, size_t from) {
    std::unique_lock lock(mu_);
    std::optional<json::Json> found;
    // Every wake rescans from index from, so an earlier event at or after from matches at once;
    // passing the current Events().size() waits only for new events. match runs while mu_ is held,
    // and nullopt means a timeout.
    cv_.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < events_.size(); ++i) {
            if (events_[i].Name == name && (!match || match(events_[i].Payload))) {
                found = events_[i].Payload;
                return true;
            }
        }
        return false;
    });
    return found;
}

void TestShell::SetFilesAnswer(Result<std::vector<std::string>> answer) {
    std::lock_guard lock(mu_);
    filesAnswer_ = std::move(answer);
}

void TestShell::SetFolderAnswer(Result<std::string> answer) {
    std::lock_guard lock(mu_);
    folderAnswer_ = std::move(answer);
}

void TestShell::HoldDialogs(bool hold) {
    std::lock_guard lock(mu_);
    holdDialogs_ = hold;
    cv_.notify_all();
}

std::vector<DialogRequest> TestShell::Dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
}

void TestShell::QueueBoxAnswers(std::vector<app::BoxAnswer> answers) {
    std::lock_guard lock(mu_);
    // Appends to any answers still queued rather than replacing them.
    boxAnswers_.insert(boxAnswers_.end(), answers.begin(), answers.end());
}

std::vector<app::MessageBoxRequest> TestShell::Boxes() const {
    std::lock_guard lock(mu_);
    return boxes_;
}

int TestShell::ShowCount() const {
    std::lock_guard lock(mu_);
    return shows_;
}

int TestShell::HideCount() const {
    std::lock_guard lock(mu_);
    return hides_;
}

int TestShell::QuitCount() const {
    std::lock_guard lock(mu_);
    return quits_;
}

int TestShell::CloseRequests() const {
    std::lock_guard lock(mu_);
    return closeRequests_;
}

bool TestShell::Visible() const {
    std::lock_guard lock(mu_);
    return visible_;
}

}  // namespace vestrel::testing

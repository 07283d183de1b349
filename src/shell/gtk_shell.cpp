#include "shell/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/app_icon.h"
#include "platform/gui_loop.h"
#include "shell/gtk_dialogs.h"

namespace vestrel::shell {
namespace {

// GTK belongs to the one thread that opened the display.
std::mutex displayMu;
bool displayOpen = false;
std::thread::id guiThread;

bool onGuiThread() {
    std::lock_guard lock(displayMu);
    return displayOpen && std::this_thread::get_id() == guiThread;
}

app::BoxAnswer headlessBox(const app::MessageBoxRequest& request) {
    std::string text = request.Caption + "\n" + request.Text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return request.HeadlessAnswer;
}

// A job for the GUI loop; skipped once the loop that it was meant for has ended.
struct Job {
    std::shared_ptr<std::atomic<bool>> running;
    std::function<void()> fn;
};

gboolean runJob(gpointer data) {
    auto* job = static_cast<Job*>(data);
    if (job->running->load()) job->fn();
    return G_SOURCE_REMOVE;
}

void deleteJob(gpointer data) {
    delete static_cast<Job*>(data);
}

}  // namespace

struct GtkShell::Impl {
    explicit Impl(GtkShellOptions options) : bridge(std::move(options.Bridge)) {
        std::tie(shellCtx, shellCancel) = StopSignal::WithCancel(StopSignal());
        std::tie(loopEnded, loopEndedCancel) = StopSignal::WithCancel(StopSignal());
    }

    BridgeShell bridge;
    StopSignal shellCtx;
    CancelHandle shellCancel;
    // Fired when the GUI loop has ended: threads waiting for a dialog give up.
    StopSignal loopEnded;
    CancelHandle loopEndedCancel;
    // True while the GUI loop of Run takes jobs.
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> ran{false};
    // Quit requests that came before the loop ran.
    std::mutex pendingMu;
    bool quitPending = false;
    bool forcePending = false;

    // GUI thread only.
    const app::ShellHooks* hooks = nullptr;
    GMainLoop* loop = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* webContext = nullptr;
    std::string baseUrl;
    bool asking = false;  // BeforeClose is running (it may show the close question)
    bool quitAgain = false;
    bool ending = false;

    // --- handing work to the GUI thread ---

    bool post(std::function<void()> fn) {
        if (!running->load()) return false;
        // Always queued: invoking could run it on this thread while nobody iterates.
        g_idle_add_full(G_PRIORITY_DEFAULT, runJob, new Job{running, std::move(fn)}, deleteJob);
        return true;
    }

    // At once on the GUI thread while the loop runs, else queued for it.
    bool runOnGui(std::function<void()> fn) {
        if (running->load() && onGuiThread()) {
            fn();
            return true;
        }
        return post(std::move(fn));
    }

    // Runs fn on the GUI thread and waits for its value; none when ctx fires or the loop
    // is not running or ends first.
    template <class T>
    std::optional<T> callOnGui(std::function<T()> fn, const StopSignal& ctx) {
        if (running->load() && onGuiThread()) return fn();
        struct State {
            std::mutex mu;
            std::optional<T> value;
            Event done;
        };
        auto state = std::make_shared<State>();
        bool posted = post([state, fn = std::move(fn)] {
            T value = fn();
            {
                std::lock_guard lock(state->mu);
                state->value = std::move(value);
            }
            state->done.Set();
        });
        if (!posted) return std::nullopt;
        StopCallback onEnd = loopEnded.OnStop([state] { state->done.Set(); });
        WaitAny(ctx, state->done);
        std::lock_guard lock(state->mu);
        return state->value;
    }

    std::vector<std::string> choose(const StopSignal& ctx, const std::string& title, bool folder) {
        if (running->load() && onGuiThread())
            return window ? gtk::RunChooser(GTK_WINDOW(window), title, folder)
                          : std::vector<std::string>{};
        struct State {
            std::mutex mu;
            std::vector<std::string> paths;
            Event done;
            gtk::Chooser* chooser = nullptr;  // GUI thread only
            bool abandoned = false;           // GUI thread only
        };
        auto state = std::make_shared<State>();
        bool posted = post([this, state, title, folder] {
            if (!window || state->abandoned) return state->done.Set();
            state->chooser = gtk::StartChooser(GTK_WINDOW(window), title, folder,
                                               [state](std::vector<std::string> paths) {
                                                   state->chooser = nullptr;
                                                   {
                                                       std::lock_guard lock(state->mu);
                                                       state->paths = std::move(paths);
                                                   }
                                                   state->done.Set();
                                               });
        });
        if (!posted) return {};
        StopCallback onEnd = loopEnded.OnStop([state] { state->done.Set(); });
        if (!WaitAny(ctx, state->done)) {
            // Given up: close the chooser that nobody waits for any more.
            post([state] {
                state->abandoned = true;
                if (state->chooser) gtk::CancelChooser(state->chooser);
            });
            return {};
        }
        std::lock_guard lock(state->mu);
        return state->paths;
    }

    // --- closing ---

    // One close question at a time: another click on the close button meanwhile is
    // dropped, a quit request (the tray's, say) is asked again once the question is over.
    void requestClose(bool quit) {
        if (ending) return;
        if (asking) {
            quitAgain = quitAgain || quit;
            return;
        }
        asking = true;
        bool keep = hooks && hooks->BeforeClose && hooks->BeforeClose(shellCtx);
        asking = false;
        if (!keep) return endLoop();
        if (std::exchange(quitAgain, false)) requestClose(true);
    }

    void endLoop() {
        if (ending) return;
        ending = true;
        if (window) gtk_widget_hide(window);
        gtk::CloseAllDialogs();
        if (loop) g_main_loop_quit(loop);
    }

    // --- the window ---

    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Impl*>(data)->requestClose(false);
        return TRUE;  // the window stays; endLoop hides it
    }

    // The page has its own menu.
    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    // The window shows the page and nothing else: links elsewhere do not replace it.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto* im = static_cast<Impl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        bool ours = uri.starts_with(im->baseUrl) || uri == "about:blank";
        if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        if (!ours) Logf("shell", "窗口不打开外部地址：{}", uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_FINISHED) Logf("shell", "窗口已载入页面");
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
        // The address carries the token: only the reason is logged.
        Logf("shell", "页面载入失败：{}", error ? error->message : "");
        return FALSE;
    }

    static void onWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer) {
        Logf("shell", "页面进程已结束（{}），重新载入",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "崩溃" : "内存不足");
        webkit_web_view_reload(view);
    }

    void createWindow(const app::WindowOptions& o) {
        // Every window of the program (boxes, choosers) carries the program's icon.
        std::string icons = platform::AppIconFolder();
        if (icons.empty() ||
            !gtk_window_set_default_icon_from_file((icons + "/vestrel.png").c_str(), nullptr))
            gtk_window_set_default_icon_name(platform::kAppIconName);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), o.Title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), o.Width > 0 ? o.Width : -1,
                                    o.Height > 0 ? o.Height : -1);
        if (o.MinWidth > 0 || o.MinHeight > 0) {
            GdkGeometry hints{};
            hints.min_width = o.MinWidth;
            hints.min_height = o.MinHeight;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        GdkRGBA background{o.BackgroundR / 255.0, o.BackgroundG / 255.0, o.BackgroundB / 255.0,
                           o.BackgroundA / 255.0};
        std::string css =
            fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", o.BackgroundR,
                        o.BackgroundG, o.BackgroundB, o.BackgroundA / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();
        gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
        g_signal_connect(window, "delete-event", G_CALLBACK(onDelete), this);

        // Ephemeral: the token cookie and the page's cache stay in memory only.
        webContext = webkit_web_context_new_ephemeral();
        view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(webContext));
        webkit_web_view_set_background_color(view, &background);
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), FALSE);
        g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
        g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
        g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated),
                         nullptr);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

        baseUrl = bridge.BaseUrl();
        webkit_web_view_load_uri(view, bridge.PageUrl().c_str());
        gtk_widget_show_all(window);
    }

    void destroyWindow() {
        if (window) gtk_widget_destroy(window);
        window = nullptr;
        view = nullptr;
        if (webContext) g_object_unref(webContext);
        webContext = nullptr;
        // Let GTK and WebKit finish what the destruction queued (jobs are skipped now).
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    }

    static gboolean onSignal(gpointer data) {
        static_cast<Impl*>(data)->endLoop();
        return G_SOURCE_CONTINUE;
    }
};

bool GtkShell::OpenDisplay() {
    std::lock_guard lock(displayMu);
    if (displayOpen) return std::this_thread::get_id() == guiThread;
    // The program's name is its window class, which the menu entry names.
    g_set_prgname("vestrel");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    displayOpen = true;
    guiThread = std::this_thread::get_id();
    return true;
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

GtkShell::~GtkShell() = default;

Status GtkShell::Run(const app::WindowOptions& options, const app::ShellHooks& hooks,
                     const app::MethodTable& methods) {
    auto& im = *impl_;
    if (!OpenDisplay()) return Fail("无法打开图形显示");
    if (im.ran.exchange(true)) return Fail("窗口只能运行一次");
    if (auto started = im.bridge.Start(methods); !started) return started;

    im.hooks = &hooks;
    im.createWindow(options);
    im.loop = g_main_loop_new(nullptr, FALSE);
    guint sigint = g_unix_signal_add(SIGINT, Impl::onSignal, &im);
    guint sigterm = g_unix_signal_add(SIGTERM, Impl::onSignal, &im);
    platform::SetGuiLoop([&im](std::function<void()> job) {
        // Also during Shutdown, after the loop: the tray is removed from there.
        if (onGuiThread())
            job();
        else
            im.post(std::move(job));
    });
    {
        std::lock_guard lock(im.pendingMu);
        im.running->store(true);
        if (im.forcePending) im.post([&im] { im.endLoop(); });
        if (im.quitPending) im.post([&im] { im.requestClose(true); });
    }

    std::thread startup([&] {
        if (hooks.Startup) hooks.Startup(im.shellCtx);
    });
    g_main_loop_run(im.loop);
    {
        std::lock_guard lock(im.pendingMu);
        im.running->store(false);
    }
    g_source_remove(sigint);
    g_source_remove(sigterm);
    im.loopEndedCancel.Cancel();

    // A quick quit must not stop services while Startup is still creating them.
    startup.join();
    if (hooks.Shutdown) hooks.Shutdown(im.shellCtx);
    platform::SetGuiLoop({});
    im.shellCancel.Cancel();
    im.bridge.Stop();
    im.destroyWindow();
    g_main_loop_unref(im.loop);
    im.loop = nullptr;
    im.hooks = nullptr;
    return Ok();
}

void GtkShell::Emit(const std::string& name, const json::Json& payload) {
    impl_->bridge.Emit(name, payload);
}

Result<std::vector<std::string>> GtkShell::OpenFilesDialog(const StopSignal& ctx,
                                                           const std::string& title) {
    return impl_->choose(ctx, title, false);
}

Result<std::string> GtkShell::OpenFolderDialog(const StopSignal& ctx, const std::string& title) {
    auto paths = impl_->choose(ctx, title, true);
    return paths.empty() ? std::string() : paths.front();
}

app::BoxAnswer GtkShell::MessageBox(const app::MessageBoxRequest& request) {
    // On the GUI thread (before, during or after Run) the box runs in a nested loop.
    if (onGuiThread()) return gtk::RunMessageBox(request, nullptr);
    auto answer = impl_->callOnGui<app::BoxAnswer>(
        [request] { return gtk::RunMessageBox(request, nullptr); }, StopSignal());
    return answer ? *answer : headlessBox(request);
}

void GtkShell::Show() {
    impl_->runOnGui([im = impl_.get()] {
        if (!im->window || im->ending) return;
        gtk_widget_show(im->window);
        gtk_window_present(GTK_WINDOW(im->window));
    });
}

void GtkShell::Hide() {
    impl_->runOnGui([im = impl_.get()] {
        if (im->window) gtk_widget_hide(im->window);
    });
}

void GtkShell::Quit() {
    auto* im = impl_.get();
    {
        std::lock_guard lock(im->pendingMu);
        if (!im->running->load()) {
            im->quitPending = true;  // taken up when the loop starts; moot after it
            return;
        }
    }
    im->runOnGui([im] { im->requestClose(true); });
}

void GtkShell::ForceQuit() {
    auto* im = impl_.get();
    {
        std::lock_guard lock(im->pendingMu);
        if (!im->running->load()) {
            im->forcePending = true;  // taken up when the loop starts; moot after it
            return;
        }
    }
    im->runOnGui([im] { im->endLoop(); });
}

const StopSignal& GtkShell::ShellContext() const {
    return impl_->shellCtx;
}

BridgeShell& GtkShell::Bridge() {
    return impl_->bridge;
}

}  // namespace vestrel::shell

/*
 * Builds the tray menu from the owner's actions and drives the icon through a state machine
 * guarded by Impl's mutex. The tray is Idle until Start, Pending until the GUI loop runs create,
 * Shown once the icon exists, and Stopped after Stop. The icon is made and destroyed only in
 * callbacks posted to the GUI loop. Each callback holds a shared_ptr to Impl, so the state
 * outlives the Tray when the loop runs them later.
 */
#include "desktop/tray.h"

#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"
#include "desktop/tray_icon.h"
#include "platform/gui_loop.h"

namespace vestrel::desktop {

std::vector<TrayMenuEntry> TrayMenu(const TrayActions& actions) {
    auto onGuiThread = [](const std::function<void()>& action) {
        return [action] {
            if (action) action();
        };
    };
    // The check may wait for the network; the menu must not.
    auto onOwnThread = [](const std::function<void()>& action) {
        return [action] {
            // Each click gets its own detached thread, which holds its own copy of the action.
            if (action) std::thread(action).detach();
        };
    };
    return {
        {"打开 Vestrel", onGuiThread(actions.ShowWindow)},
        {"", nullptr},
        {"检查更新", onOwnThread(actions.CheckForUpdate)},
        {"", nullptr},
        {"退出", onGuiThread(actions.Quit)},
    };
}

struct Tray::Impl {
    enum class State { Idle, Pending, Shown, Stopped };

    mutable std::mutex mu;
    State state = State::Idle;
    TrayActions actions;
    std::unique_ptr<detail::TrayIcon> icon;  // GUI thread only

    ~Impl() {
        // Only the GUI thread may destroy the icon; when its loop is gone the process is
        // ending and the session bus drops the icon with the connection.
        (void)icon.release();
    }

    void create() {
        TrayActions current;
        {
            std::lock_guard lock(mu);
            if (state != State::Pending) return;
            current = actions;
        }
        // The icon is built outside the lock, so a Stop meanwhile does not wait on GTK. The state
        // is checked again afterwards.
        auto made = detail::NewTrayIcon(TrayMenu(current));
        std::lock_guard lock(mu);
        if (state != State::Pending || !made) return;  // stopped meanwhile: `made` goes away
        icon = std::move(made);
        state = State::Shown;
    }
};

Tray::Tray() : impl_(std::make_shared<Impl>()) {}

Tray::~Tray() {
    Stop();
}

bool Tray::Start(TrayActions actions) {
    {
        std::lock_guard lock(impl_->mu);
        // A second Start changes nothing and reports true unless the tray was stopped.
        if (impl_->state != Impl::State::Idle) return impl_->state != Impl::State::Stopped;
        impl_->actions = std::move(actions);
        impl_->state = Impl::State::Pending;
    }
    if (platform::RunInGuiLoop([impl = impl_] { impl->create(); })) return true;
    std::lock_guard lock(impl_->mu);
    // The state returns to Idle, so a later Start may try again and Stop does nothing meanwhile.
    impl_->state = Impl::State::Idle;
    Logf("tray", "no desktop main loop: running without a tray icon");
    return false;
}

void Tray::Stop() {
    Impl::State was;
    {
        std::lock_guard lock(impl_->mu);
        was = impl_->state;
        if (was == Impl::State::Idle) return;
        impl_->state = Impl::State::Stopped;
    }
    // Only a Shown icon needs the GUI loop. A Pending creation drops its icon when it sees
    // Stopped.
    if (was == Impl::State::Shown) platform::RunInGuiLoop([impl = impl_] { impl->icon.reset(); });
}

bool Tray::Shown() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state == Impl::State::Shown;
}

#ifndef VESTREL_HAVE_GUI
std::unique_ptr<detail::TrayIcon> detail::NewTrayIcon(std::vector<TrayMenuEntry>) {
    return nullptr;
}
#endif

}  // namespace vestrel::desktop

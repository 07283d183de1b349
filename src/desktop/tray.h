#pragma once
// The notification-area icon (StatusNotifierItem through libayatana-appindicator on
// Linux) with its menu: "打开 Vestrel", "检查更新", "退出". The tray knows nothing of the
// application: its owner hands it the three actions.
//
// The icon lives on the window's GTK main loop (platform/gui_loop.h). Without a window
// there is no loop and no icon: a headless program has no tray.
//
// Platform difference: the indicator protocol has no double click, and the library
// turns a left click into opening the menu, whose first entry shows the window. The
// secondary activation (middle click) shows the window directly.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vestrel::desktop {

inline constexpr const char* kTrayTitle = "Vestrel - 局域网文件传输";

// The quit confirmation that the owner's Quit action shows (the update check's boxes
// are the updater's, Updater::TrayCheckForUpdate).
inline constexpr const char* kQuitConfirmText = "确定要退出 Vestrel 吗？";
inline constexpr const char* kQuitConfirmCaption = "退出确认";

struct TrayActions {
    // "打开 Vestrel" and the secondary activation; on the GUI thread.
    std::function<void()> ShowWindow;
    // "检查更新"; on a thread of its own per click, so the menu stays responsive.
    std::function<void()> CheckForUpdate;
    // "退出"; on the GUI thread, which waits while it asks the user.
    std::function<void()> Quit;
};

// One entry of the menu; an empty text is a separator.
struct TrayMenuEntry {
    std::string Text;
    std::function<void()> Run;
};

// The menu in its order, with each entry's action bound (empty for separators).
std::vector<TrayMenuEntry> TrayMenu(const TrayActions& actions);

class Tray {
  public:
    Tray();
    ~Tray();  // Stop()
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Once: keeps the actions and has the GUI loop create the icon; returns at once.
    // False when there is no GUI loop (headless): no icon then.
    bool Start(TrayActions actions);
    // Removes the icon. Before Start it does nothing; between Start and the icon's
    // creation it cancels the creation. Any thread; idempotent.
    void Stop();
    // The icon exists (created and not yet removed).
    bool Shown() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vestrel::desktop

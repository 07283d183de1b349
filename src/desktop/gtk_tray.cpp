// The tray icon through libayatana-appindicator: a StatusNotifierItem on the session bus
// with its menu exported over D-Bus. Without a StatusNotifierWatcher (no panel that
// shows such icons) the library falls back to an X11 tray icon; with neither, the icon
// simply stays invisible.
#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "desktop/tray_icon.h"
#include "platform/app_icon.h"

namespace vestrel::desktop::detail {
namespace {

class GtkTrayIcon : public TrayIcon {
  public:
    explicit GtkTrayIcon(std::vector<TrayMenuEntry> menu) : entries_(std::move(menu)) {
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        GtkWidget* first = nullptr;
        for (auto& entry : entries_) {
            GtkWidget* item = entry.Text.empty() ? gtk_separator_menu_item_new()
                                                 : gtk_menu_item_new_with_label(entry.Text.c_str());
            if (!entry.Text.empty()) {
                g_signal_connect(item, "activate", G_CALLBACK(onActivate), &entry);
                if (!first) first = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
        }
        gtk_widget_show_all(menu_);

        std::string folder = platform::AppIconFolder();
        indicator_ = folder.empty()
                         ? app_indicator_new("vestrel", platform::kAppIconName,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                         : app_indicator_new_with_path("vestrel", platform::kAppIconName,
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       folder.c_str());
        app_indicator_set_title(indicator_, kTrayTitle);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // The protocol's secondary activation (middle click) stands in for the missing
        // double click: it runs the first entry, which shows the window.
        if (first) app_indicator_set_secondary_activate_target(indicator_, first);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    ~GtkTrayIcon() override {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }

  private:
    static void onActivate(GtkMenuItem*, gpointer data) {
        auto* entry = static_cast<TrayMenuEntry*>(data);
        if (entry->Run) entry->Run();
    }

    std::vector<TrayMenuEntry> entries_;  // not resized after the signals point into it
    GtkWidget* menu_ = nullptr;
    AppIndicator* indicator_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayIcon> NewTrayIcon(std::vector<TrayMenuEntry> menu) {
    return std::make_unique<GtkTrayIcon>(std::move(menu));
}

}  // namespace vestrel::desktop::detail

#pragma once
// The GUI part of the tray, made and destroyed on the GUI loop's thread only.
#include <memory>
#include <vector>

#include "desktop/tray.h"

namespace vestrel::desktop::detail {

class TrayIcon {
  public:
    virtual ~TrayIcon() = default;  // removes the icon
};

// The icon with `menu`; the secondary activation runs the first entry. Null in a build
// without GTK.
std::unique_ptr<TrayIcon> NewTrayIcon(std::vector<TrayMenuEntry> menu);

}  // namespace vestrel::desktop::detail

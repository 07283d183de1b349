#pragma once
// GTK dialogs of the window: message boxes and native file choosers. Everything here
// runs on the GTK thread.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace vestrel::shell::gtk {

// Shows the box and waits for the answer in a nested main loop. `parent` may be null
// (the box then belongs to no window).
app::BoxAnswer RunMessageBox(const app::MessageBoxRequest& request, GtkWindow* parent);

// A chooser that is open; `done` receives the chosen paths, empty when cancelled.
using ChooserDone = std::function<void(std::vector<std::string> paths)>;
struct Chooser;

// Opens a modal native chooser over `parent` without default folder, name or filter:
// several files, or one folder. Returns at once; `done` runs once on the GTK thread.
Chooser* StartChooser(GtkWindow* parent, const std::string& title, bool folder, ChooserDone done);

// Closes the chooser if it is still open; its `done` receives nothing.
void CancelChooser(Chooser* chooser);

// The same as StartChooser but waits for the answer in a nested main loop.
std::vector<std::string> RunChooser(GtkWindow* parent, const std::string& title, bool folder);

// Closes every open box (answer Closed) and chooser (no paths), so the window can end.
void CloseAllDialogs();

}  // namespace vestrel::shell::gtk

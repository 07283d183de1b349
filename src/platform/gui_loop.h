#pragma once
// The desktop main loop of this process. The window runs it; desktop pieces that must
// do their GUI work on that loop's thread (the tray icon) hand their work to it. Without
// a window (headless) there is no loop, and those pieces run without their GUI part.
#include <functional>

namespace vestrel::platform {

// Runs `job` on the loop's thread: at once when called there, else queued.
using GuiPoster = std::function<void(std::function<void()> job)>;

// Set by the window while its loop runs; an empty poster clears it.
void SetGuiLoop(GuiPoster poster);

// Hands `job` to the loop; false (and `job` dropped) when there is none.
bool RunInGuiLoop(std::function<void()> job);

}  // namespace vestrel::platform

#include "platform/gui_loop.h"

#include <mutex>
#include <utility>

namespace vestrel::platform {
namespace {

std::mutex posterMu;
GuiPoster& currentPoster() {
    static GuiPoster poster;
    return poster;
}

}  // namespace

void SetGuiLoop(GuiPoster poster) {
    std::lock_guard lock(posterMu);
    currentPoster() = std::move(poster);
}

bool RunInGuiLoop(std::function<void()> job) {
    GuiPoster poster;
    {
        std::lock_guard lock(posterMu);
        poster = currentPoster();
    }
    if (!poster) return false;
    // Called without the lock: the poster may run the job at once, and the job may post.
    poster(std::move(job));
    return true;
}

}  // namespace vestrel::platform

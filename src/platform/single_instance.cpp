#include "platform/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/folders.h"

namespace vestrel::platform {
namespace {
std::mutex heldMu;
std::set<std::string> held;  // lock files this process holds; their descriptors stay open
}  // namespace

Result<bool> AcquireInstanceLock() {
    auto folder = RuntimeFolder();
    if (!folder) return std::unexpected(folder.error());
    return AcquireInstanceLock(*folder);
}

Result<bool> AcquireInstanceLock(const std::string& folder) {
    std::string path = folder + "/" + kInstanceLockName;
    std::lock_guard lock(heldMu);
    if (held.contains(path)) return true;
    // Close-on-exec: a program we start (the update script) must not keep the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(fmt::format("无法打开实例锁：{}：{}", path, std::strerror(errno)));
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return false;
        return Fail(fmt::format("无法获取实例锁：{}：{}", path, std::strerror(err)));
    }
    held.insert(path);  // fd deliberately left open for the life of the process
    return true;
}

}  // namespace vestrel::platform

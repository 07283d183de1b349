#pragma once
// One instance per user session: an advisory lock on a file that the running instance
// holds until it ends (the kernel releases it with the process, even after a crash).
#include <string>

#include "base/error.h"

namespace vestrel::platform {

inline constexpr const char* kInstanceLockName = "Vestrel_Instance_v1.lock";

// Takes the lock in RuntimeFolder(). True: this process holds it now (also when it
// already did); false: another process holds it. An error when the lock file cannot
// be opened at all.
Result<bool> AcquireInstanceLock();

// The same in a given folder.
Result<bool> AcquireInstanceLock(const std::string& folder);

}  // namespace vestrel::platform

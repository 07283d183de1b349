#pragma once
// What a fault test measures about its own process: resident memory and open
// descriptors, read from /proc.
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace vestrel::faults {

// Under ASan and TSan resident memory is the sanitizer's (freed blocks wait in a
// quarantine, shadow memory grows), so memory bounds are checked in plain builds only;
// ASan's leak check covers what those builds cannot.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool MemoryIsMeasurable = false;
#else
inline constexpr bool MemoryIsMeasurable = true;
#endif

// TSan makes every thread start and every synchronisation many times slower; limits
// on how fast something answers are stretched by this factor there.
#if defined(__SANITIZE_THREAD__)
inline constexpr int SlowFactor = 10;
#else
inline constexpr int SlowFactor = 1;
#endif

// A field of /proc/self/status in KiB, 0 when unknown.
inline int64_t statusKiB(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == field) {
            int64_t kib = 0;
            f >> kib;
            return kib;
        }
        std::getline(f, key);
    }
    return 0;
}

// Resident set size now, and its peak since the process started.
inline int64_t ResidentKiB() {
    return statusKiB("VmRSS:");
}
inline int64_t PeakResidentKiB() {
    return statusKiB("VmHWM:");
}

inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
        n -= 3;  // ".", ".." and the directory's own descriptor
    }
    return n;
}

}  // namespace vestrel::faults

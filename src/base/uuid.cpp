/*
 * Builds a random version-4 UUID: sixteen random bytes from libsodium, the version and variant
 * bits forced, then written out as lower-case hex with dashes.
 */
#include "base/uuid.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace vestrel {

std::string NewUUID() {
    // The static runs sodium_init only once; if it fails, every later call throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium could not be initialised");
    std::array<uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    b[6] = (b[6] & 0x0f) | 0x40;  // version 4
    b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping (32 hex digits plus 4
        // dashes = 36).
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

}  // namespace vestrel

#pragma once
#include <string>

namespace vestrel {

// A random version-4 UUID in its 36-character lower-case text form, from a
// cryptographic source.
std::string NewUUID();

}  // namespace vestrel

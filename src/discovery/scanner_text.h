#pragma once
// Address texts and messages as the scanner and the prober read and write them.
// Addresses follow the usual IP text rules: dotted decimal IPv4 without leading
// zeros, and the IPv6 forms with "::" and a trailing dotted IPv4 part.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vestrel::discovery {

struct IPAddr {
    std::array<uint8_t, 16> Bytes{};  // the first Len bytes are used
    int Len = 0;                      // 4 for dotted IPv4 text, 16 for IPv6 text

    // The IPv4 address of a 4-byte or IPv4-mapped (::ffff:a.b.c.d) address.
    std::optional<std::array<uint8_t, 4>> To4() const;
};

// nullopt for anything but an IPv4 or IPv6 address (zones are refused).
std::optional<IPAddr> ParseIP(std::string_view text);

// Dotted decimal for IPv4 and IPv4-mapped addresses, otherwise the shortest IPv6
// form (lower-case hex, the longest run of two or more zero groups as "::").
std::string FormatIP(const IPAddr& ip);

// The text without leading and trailing white space (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view text);

// The text in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for characters that
// do not print (format characters, separators other than the space, private use,
// non-characters). Unassigned code points outside the large empty planes are
// written as they are.
std::string GoQuote(std::string_view text);

}  // namespace vestrel::discovery

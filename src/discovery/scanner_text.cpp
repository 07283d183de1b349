/*
 * Parses, formats, trims and quotes the address and message texts used by discovery. ParseIP sends
 * any text containing a colon to the IPv6 parser and all other text to net::ParseIPv4. FormatIP
 * goes back through To4, so IPv4-mapped addresses print as dotted decimal. TrimSpace and GoQuote
 * both walk the text with decodeRune, which turns every invalid byte into U+FFFD of width 1.
 * TrimSpace strips isSpace characters from both ends, and GoQuote copies printable characters raw
 * and escapes everything else.
 */
#include "discovery/scanner_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "net/socket.h"

namespace vestrel::discovery {

namespace {

// Returns -1 for a non-hex character, which is how parseIPv6 finds the end of a group.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Fills the groups left to right and records the byte index where "::" stood, then shifts the
// bytes written after it to the end. Example: for "1::2", bytes 0-1 hold 1 and ellipsis is 2; the
// 2 is written to bytes 2-3 and i is 4; n is 12, so bytes 2-3 move to 14-15 and bytes 2..13 become
// zero.
std::optional<IPAddr> parseIPv6(std::string_view s) {
    IPAddr ip;
    ip.Len = 16;
    auto& b = ip.Bytes;
    int ellipsis = -1;  // byte index where "::" stands
    int i = 0;
    if (s.starts_with("::")) {
        ellipsis = 0;
        s.remove_prefix(2);
        // A bare "::" is the all-zero address, because Bytes starts zeroed.
        if (s.empty()) return ip;
    }
    while (i < 16) {
        size_t off = 0;
        uint32_t acc = 0;
        while (off < s.size()) {
            int d = hexValue(s[off]);
            if (d < 0) break;
            acc = acc * 16 + uint32_t(d);
            // A group with more than four hex digits is refused.
            if (++off > 4) return std::nullopt;
        }
        if (off == 0) return std::nullopt;
        if (off < s.size() && s[off] == '.') {
            // A trailing IPv4 part fills the last four bytes.
            if (ellipsis < 0 && i != 12) return std::nullopt;
            if (i + 4 > 16) return std::nullopt;
            auto v4 = net::ParseIPv4(s);
            if (!v4) return std::nullopt;
            b[i] = uint8_t(*v4 >> 24);
            b[i + 1] = uint8_t(*v4 >> 16);
            b[i + 2] = uint8_t(*v4 >> 8);
            b[i + 3] = uint8_t(*v4);
            i += 4;
            s = {};
            break;
        }
        b[i] = uint8_t(acc >> 8);
        b[i + 1] = uint8_t(acc);
        i += 2;
        s.remove_prefix(off);
        if (s.empty()) break;
        // The text cannot end in a single ':', and each group must be followed by ':'.
        if (s[0] != ':' || s.size() == 1) return std::nullopt;
        s.remove_prefix(1);
        if (s[0] == ':') {
            if (ellipsis >= 0) return std::nullopt;
            ellipsis = i;
            s.remove_prefix(1);
            if (s.empty()) break;
        }
    }
    if (!s.empty()) return std::nullopt;
    if (i < 16) {
        if (ellipsis < 0) return std::nullopt;
        int n = 16 - i;
        // Copies from the highest byte down, so overlapping source bytes are read before they are
        // overwritten.
        for (int j = i - 1; j >= ellipsis; j--) b[j + n] = b[j];
        for (int j = ellipsis; j < ellipsis + n; j++) b[j] = 0;
    } else if (ellipsis >= 0) {
        return std::nullopt;  // "::" must stand for at least one group
    }
    return ip;
}

// Decodes one UTF-8 sequence; width 1 with U+FFFD for anything invalid (overlong,
// surrogate, truncated, above U+10FFFF).
char32_t decodeRune(std::string_view s, size_t& width) {
    auto c0 = uint8_t(s[0]);
    width = 1;
    if (c0 < 0x80) return c0;
    // The lead byte gives the sequence length; a bare continuation byte (0x80-0xBF) gives 0 and is
    // invalid. The caller must pass non-empty text, because s[0] is read unchecked.
    int n = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
    if (n == 0 || c0 > 0xF4 || s.size() < size_t(n)) return 0xFFFD;
    // Keeps only the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    char32_t r = c0 & (0x7F >> n);
    for (int k = 1; k < n; k++) {
        auto c = uint8_t(s[k]);
        if ((c & 0xC0) != 0x80) return 0xFFFD;
        r = (r << 6) | (c & 0x3F);
    }
    // Rejects overlong forms. For example, C0 80 decodes to 0, which is below the two-byte minimum
    // 0x80, so the result is U+FFFD.
    static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < minimum[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = size_t(n);
    return r;
}

// ASCII white space, NEL, NBSP and the other Unicode spaces; the default branch covers the run
// U+2000..U+200A.
bool isSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

struct Range {
    char32_t lo, hi;
};

// Characters that do not print: format characters, separators other than the
// space, private use, and the planes that hold no assigned character.
constexpr Range notPrintable[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},    {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},    {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0x323B0, 0xDFFFF},
    {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t r) {
    // C0 controls, DEL and the C1 controls are rejected before the table is checked.
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;  // the last two code points of every plane
    for (const auto& range : notPrintable) {
        if (r >= range.lo && r <= range.hi) return false;
    }
    return true;
}

}  // namespace

// A 16-byte address qualifies only when its first ten bytes are 0 and bytes 10-11 are 0xFF.
std::optional<std::array<uint8_t, 4>> IPAddr::To4() const {
    if (Len == 4) return std::array<uint8_t, 4>{Bytes[0], Bytes[1], Bytes[2], Bytes[3]};
    if (Len != 16) return std::nullopt;
    for (int i = 0; i < 10; i++) {
        if (Bytes[i] != 0) return std::nullopt;
    }
    if (Bytes[10] != 0xFF || Bytes[11] != 0xFF) return std::nullopt;
    return std::array<uint8_t, 4>{Bytes[12], Bytes[13], Bytes[14], Bytes[15]};
}

std::optional<IPAddr> ParseIP(std::string_view text) {
    if (text.find(':') != std::string_view::npos) return parseIPv6(text);
    auto v4 = net::ParseIPv4(text);
    if (!v4) return std::nullopt;
    IPAddr ip;
    ip.Len = 4;
    ip.Bytes[0] = uint8_t(*v4 >> 24);
    ip.Bytes[1] = uint8_t(*v4 >> 16);
    ip.Bytes[2] = uint8_t(*v4 >> 8);
    ip.Bytes[3] = uint8_t(*v4);
    return ip;
}

std::string FormatIP(const IPAddr& ip) {
    if (auto v4 = ip.To4())
        return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    // Any length other than 4 or 16 formats as "?".
    if (ip.Len != 16) return "?";
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = uint16_t(ip.Bytes[2 * i] << 8 | ip.Bytes[2 * i + 1]);
    // Because zeroLen starts at 1, only runs of two or more zero groups are chosen, and the strict
    // > keeps the first of equally long runs. Example: 1:0:0:2:0:0:0:3 compresses the second run,
    // giving "1:0:0:2::3".
    int zeroStart = -1, zeroLen = 1;
    for (int i = 0; i < 8; i++) {
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        if (j - i > zeroLen) {
            zeroStart = i;
            zeroLen = j - i;
        }
    }
    std::string out;
    for (int i = 0; i < 8; i++) {
        if (i == zeroStart) {
            out += "::";
            // Jumps to the first group after the run, which is printed straight after "::" with no
            // colon; a run that reaches the end leaves "::" last. Example: groups 1,0,0,0,0,0,0,1
            // give "1::1".
            i += zeroLen;
            if (i >= 8) break;
        } else if (i > 0) {
            out += ':';
        }
        out += fmt::format("{:x}", g[i]);
    }
    return out;
}

std::string_view TrimSpace(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t width = 0;
        // An invalid byte decodes to U+FFFD, which is not a space, so trimming stops at it.
        if (!isSpace(decodeRune(text.substr(start), width))) break;
        start += width;
    }
    size_t end = text.size();
    while (end > start) {
        // Step back to the first byte of the last character.
        size_t first = end - 1;
        while (first > start && end - first < 4 && (uint8_t(text[first]) & 0xC0) == 0x80) first--;
        size_t width = 0;
        char32_t r = decodeRune(text.substr(first, end - first), width);
        // If the decoded sequence does not end exactly at end (a stray continuation byte or a
        // truncated sequence), the last byte alone counts as a non-space and trimming stops.
        if (first + width != end) {
            width = 1;  // not one whole character: leave the byte alone
            r = 0xFFFD;
            first = end - 1;
        }
        if (!isSpace(r)) break;
        end = first;
    }
    return text.substr(start, end - start);
}

std::string GoQuote(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t width = 0;
        char32_t r = decodeRune(text.substr(i), width);
        // Only an invalid byte gives width 1 with U+FFFD; a real U+FFFD has width 3 and is handled
        // as a character.
        if (width == 1 && r == 0xFFFD) {
            out += fmt::format("\\x{:02x}", uint8_t(text[i]));
            i += 1;
            continue;
        }
        std::string_view raw = text.substr(i, width);
        i += width;
        // The quote and the backslash print, so they are escaped before isPrint can copy them raw.
        if (r == '"' || r == '\\') {
            out += '\\';
            out += char(r);
            continue;
        }
        if (isPrint(r)) {
            out += raw;
            continue;
        }
        switch (r) {
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (r < ' ' || r == 0x7F) {
                    out += fmt::format("\\x{:02x}", uint32_t(r));
                } else if (r < 0x10000) {
                    out += fmt::format("\\u{:04x}", uint32_t(r));
                } else {
                    out += fmt::format("\\U{:08x}", uint32_t(r));
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vestrel::discovery

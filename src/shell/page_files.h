#pragma once
// The page's built files, embedded into the program at build time.
#include <span>
#include <string_view>

namespace vestrel::shell {

struct PageFile {
    std::string_view Path;         // "/index.html", "/app.js", ...
    std::string_view ContentType;  // value of the Content-Type header
    std::string_view Data;
};

std::span<const PageFile> BuiltInPage();

}  // namespace vestrel::shell

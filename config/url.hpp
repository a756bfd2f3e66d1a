#pragma once
// Absolute URLs, parsed by libcurl's URL parser.

#include <expected>
#include <string>
#include <string_view>

namespace velorin {

struct ParsedUrl {
    std::string text;  // normalised full text
    std::string scheme;
    std::string host;
    std::string port;  // empty when the scheme's default applies
    std::string path;
};

/// Parses an absolute URL of any scheme; the error names what did not parse.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

}  // namespace velorin

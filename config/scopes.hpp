#pragma once
// The finer rules the opener and the shell apply once a call has passed the permission table.

#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "permissions.hpp"

namespace velorin {

/// The opener's URL rule, from its global scope: entries {"url": pattern} with an optional
/// "app" (the program). "*" in a pattern is any run of characters, "/" included.
class OpenerScope {
public:
    OpenerScope() = default;
    explicit OpenerScope(ServiceScope scope) : scope_(std::move(scope)) {}

    /// Refused when a deny entry matches, allowed when an allow entry matches: an entry naming
    /// a program applies only to calls naming that program, one naming none to calls naming
    /// none. Refusal: "Not allowed to open url " + url (+ " with " + program).
    [[nodiscard]] std::expected<void, std::string> check_open_url(
        std::string_view url, const std::optional<std::string>& program = std::nullopt) const;

private:
    ServiceScope scope_;
};

/// Whether a URL pattern (only "*" is special) matches the whole text.
bool url_pattern_matches(std::string_view pattern, std::string_view text);

/// The shell's fixed rule for open targets: the target must match
/// "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+".
std::expected<void, std::string> check_shell_open(std::string_view target);

/// The folders the opener may show: those the user picked in the folder dialog during this
/// run, and the one the host restores at start-up. Safe to use from any thread.
class OpenPathScope {
public:
    /// False when the path is not absolute or holds a NUL or a ".." part.
    bool allow_open_path(std::string_view folder);
    /// Compares the lexical forms exactly; refusal: "Not allowed to open path " + path.
    [[nodiscard]] std::expected<void, std::string> check_open_path(std::string_view path) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> folders_;
};

}  // namespace velorin

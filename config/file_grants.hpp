#pragma once
// The paths the file service may reach: files and folders the user picked or dropped during
// this run. Nothing is stored; every grant is lost when the process ends.
//
// Path rules (Linux): paths are compared byte for byte and case-sensitively, "/" is the only
// separator (a backslash is an ordinary character), "." and empty parts are dropped before
// matching, a ".." that leads to a place that is not granted is refused, a path holding a NUL
// is refused, and an existing path's real path (symlinks resolved) must be granted too.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_error.hpp"

namespace velorin {

/// A path as an error text shows it: cut after 300 bytes (on a UTF-8 boundary) with "…",
/// so that a huge refused argument is not echoed back whole.
std::string quote_path(std::string_view path);

/// Arguments longer than this are refused unread: no path the system opens is that long.
inline constexpr std::size_t kMaxPathArgument = 1 << 20;

/// A page path argument as a native path: a "file:" URL is converted (percent-decoded);
/// one that names no local path fails with "URL is not a valid path".
std::expected<std::string, std::string> path_from_argument(std::string_view argument);

/// The lexical form of an absolute path: "." and empty parts dropped, "/" alone for the root.
/// None for a relative path, a NUL, or any ".." part.
std::optional<std::string> normalise_path(std::string_view path);

/// A glob pattern that matches exactly this text ("*", "?", "[" and "]" made literal).
std::string escape_glob(std::string_view text);

/// Glob match of a whole "/"-separated path: "*" any run within one part (never a whole "."
/// or ".." part), "?" one byte, "[...]" / "[!...]" a byte class with ranges, a part "**" any
/// number of parts (none included). Case-sensitive; empty parts are ignored on both sides.
bool glob_match(std::string_view pattern, std::string_view path);

class FileAccessGrants {
public:
    /// Grants one file: its path and, when it exists and differs, its real path.
    /// False when no pattern can be formed (relative path, NUL, a ".." part).
    bool grant_file(std::string_view path);
    /// Grants a folder itself and its direct entries ("/*"), or everything below it ("/**").
    bool grant_folder(std::string_view path, bool recursive);
    /// Refuses a folder (and its entries or everything below) even where a grant allows it.
    /// The host adds none; the check honours them.
    bool deny_folder(std::string_view path, bool recursive);

    /// The path to use for a page path argument (its lexical form), or a forbidden error
    /// "forbidden path: " + the native path (invalid_argument for a file: URL naming no path).
    [[nodiscard]] std::expected<std::string, CallError> check(std::string_view argument) const;

    /// Copies of the two pattern lists, in the order they were added.
    [[nodiscard]] std::vector<std::string> allowed_patterns() const;
    [[nodiscard]] std::vector<std::string> denied_patterns() const;

private:
    enum class Kind { file, folder, recursive_folder };
    bool add(std::vector<std::string>& list, std::string_view path, Kind kind);

    // One lock for both lists: a check sees a grant completely or not at all.
    mutable std::mutex mutex_;
    std::vector<std::string> allowed_;
    std::vector<std::string> denied_;
};

}  // namespace velorin

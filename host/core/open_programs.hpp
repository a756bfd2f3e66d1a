#pragma once
// The programs a page may name to open an address or a folder with (the "with" of the opener's
// open_url / open_path and of the shell's open): a short fixed list of plain program names,
// each found on PATH when the call comes, and started on its target as two separate arguments:
// never through a shell, never from a command line that gets parsed.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velorin {

/// The names a page may give, and no others: common browsers and file managers.
[[nodiscard]] std::span<const std::string_view> open_program_names();

/// Whether the text is exactly one of those names (no path, no arguments, no other spelling).
[[nodiscard]] bool is_open_program(std::string_view name);

/// The refusal of a name that is not on the list:
/// "Not allowed to open with \"" + name + "\": the program must be one of firefox, …".
[[nodiscard]] std::string open_program_refusal(std::string_view name);

/// The absolute path of a listed program in the folders of `search_path` (a PATH value, read
/// left to right; empty and relative entries are skipped, as they would mean the working
/// folder): the first regular file there that may be executed. Errors: the refusal above for
/// a name not on the list; "cannot open with " + name + ": the program is not installed (not
/// found on PATH)" when no folder holds it.
[[nodiscard]] std::expected<std::string, std::string> find_open_program(std::string_view name,
                                                                      std::string_view search_path);
/// The same, in this process's PATH as it is now (the usual system folders when it is unset).
[[nodiscard]] std::expected<std::string, std::string> find_open_program(std::string_view name);

/// The argument list that starts a found program on one target: {program, target}, nothing
/// else. Refused: a program that is not an absolute path to a listed name, a target that is
/// empty, holds a NUL or starts with "-" (the program would read it as an option).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> open_program_arguments(
    std::string_view program, std::string_view target);

}  // namespace velorin

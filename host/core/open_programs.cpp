/*
 * Keeps the fixed list of program names a page may open a target with, and turns a listed name
 * into an absolute path and then into an argument list. find_open_program checks the list before
 * any folder is searched, so an unlisted name never reaches find_program. open_program_arguments
 * checks the list again on the last part of the path it is given, so only an absolute path ending
 * in a listed name passes.
 */
#include "open_programs.hpp"

#include "installer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace velorin {

namespace {

// The only place the list is kept.
constexpr std::array<std::string_view, 10> kOpenPrograms = {
    "firefox", "firefox-esr", "chromium", "google-chrome", "xdg-open",
    "nautilus", "thunar", "dolphin", "nemo", "pcmanfm",
};

// When PATH is unset: the usual system folders, never the working folder.
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

std::span<const std::string_view> open_program_names() { return kOpenPrograms; }

bool is_open_program(std::string_view name) {
    // Exact comparison: "Firefox", "/usr/bin/firefox" and "firefox " all fail.
    return std::ranges::find(kOpenPrograms, name) != kOpenPrograms.end();
}

std::string open_program_refusal(std::string_view name) {
    std::string message = "Not allowed to open with \"" + std::string(name) +
                          "\": the program must be one of ";
    // The names are joined in list order, separated by ", ".
    for (std::size_t i = 0; i < kOpenPrograms.size(); ++i) {
        if (i > 0) message += ", ";
        message += kOpenPrograms[i];
    }
    return message;
}

std::expected<std::string, std::string> find_open_program(std::string_view name,
                                                          std::string_view search_path) {
    // The path found is normalised lexically, so "/usr//bin/./firefox" comes back as
    // "/usr/bin/firefox".
    if (!is_open_program(name)) return std::unexpected(open_program_refusal(name));
    // The same search as for an installer's helper program: absolute folders only.
    if (auto found = find_program(name, search_path)) return found->lexically_normal().string();
    return std::unexpected("cannot open with " + std::string(name) +
                           ": the program is not installed (not found on PATH)");
}

std::expected<std::string, std::string> find_open_program(std::string_view name) {
    // A PATH that is set but empty is passed on as empty; only an unset PATH falls back to the
    // system folders.
    const char* path = std::getenv("PATH");
    return find_open_program(name, path != nullptr ? std::string_view(path) : kDefaultSearchPath);
}

std::expected<std::vector<std::string>, std::string> open_program_arguments(std::string_view program,
                                                                            std::string_view target) {
    // For "/usr/bin/firefox" the slash is at 8 and the name checked is "firefox". A path without a
    // slash is already refused by the starts_with test.
    const std::size_t slash = program.rfind('/');
    if (!program.starts_with('/') || program.find('\0') != std::string_view::npos ||
        !is_open_program(program.substr(slash + 1))) {
        return std::unexpected("not a program to open with: " + std::string(program));
    }
    // For example, "--new-window" is refused, so the program never reads the target as an option.
    if (target.empty() || target.starts_with('-') || target.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("not a target to open: empty, holding a NUL or starting with \"-\""));
    }
    return std::vector<std::string>{std::string(program), std::string(target)};
}

}  // namespace velorin

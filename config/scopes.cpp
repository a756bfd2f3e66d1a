/*
 * Applies the finer opener and shell rules. OpenerScope tests a URL against the deny and allow
 * entries of its scope through the shared wildcard matcher. check_shell_open tests a target
 * against one fixed regex. OpenPathScope keeps a mutex-guarded set of normalised folders:
 * allow_open_path adds to it and check_open_path looks paths up in it. Each check returns an empty
 * success or a refusal message for the caller to pass on.
 */
#include "scopes.hpp"

#include <algorithm>
#include <regex>

#include "file_grants.hpp"
#include "text.hpp"

namespace velorin {

namespace {

constexpr const char* kShellOpenExpression = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The entry's rule for this call, when it has one: its "url" pattern, if its program fits.
std::optional<std::string> entry_pattern(const ScopeEntry& entry,
                                         const std::optional<std::string>& program) {
    if (!entry.is_object()) return std::nullopt;
    const auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) return std::nullopt;
    const auto app = entry.find("app");
    const bool names_program = app != entry.end() && app->is_string();
    if (names_program != program.has_value()) return std::nullopt;
    if (names_program && app->get<std::string>() != *program) return std::nullopt;
    return url->get<std::string>();
}

}  // namespace

bool url_pattern_matches(std::string_view pattern, std::string_view text) {
    // "?" stays literal in URL patterns, because question_mark is left false.
    return wildcard_match(pattern, text);
}

std::expected<void, std::string> OpenerScope::check_open_url(
    std::string_view url, const std::optional<std::string>& program) const {
    const auto matches = [&](const ScopeEntry& entry) {
        const auto pattern = entry_pattern(entry, program);
        return pattern && url_pattern_matches(*pattern, url);
    };
    // A matching deny entry wins over any allow entry, and an empty allow list refuses every URL.
    if (std::ranges::none_of(scope_.deny, matches) && std::ranges::any_of(scope_.allow, matches)) {
        return {};
    }
    std::string message = "Not allowed to open url " + std::string(url);
    if (program) message += " with " + *program;
    return std::unexpected(std::move(message));
}

std::expected<void, std::string> check_shell_open(std::string_view target) {
    static const std::regex expression(kShellOpenExpression, std::regex::ECMAScript);
    // The outcome rests on the first dozen characters; a bounded input keeps std::regex's
    // recursive matcher from exhausting the stack on a long target.
    const std::string_view head = target.substr(0, 64);
    if (std::regex_search(head.begin(), head.end(), expression)) return {};
    return std::unexpected(
        std::string("Scoped command argument at position 0 was found, but failed regex validation ") +
        kShellOpenExpression);
}

bool OpenPathScope::allow_open_path(std::string_view folder) {
    auto normal = normalise_path(folder);
    // A folder that fails normalisation is not recorded; adding the same folder again leaves the
    // set unchanged.
    if (!normal) return false;
    const std::lock_guard lock(mutex_);
    folders_.insert(std::move(*normal));
    return true;
}

std::expected<void, std::string> OpenPathScope::check_open_path(std::string_view path) const {
    // Normalised outside the lock; a path that fails normalisation falls through to the refusal.
    const auto normal = normalise_path(path);
    {
        const std::lock_guard lock(mutex_);
        if (normal && folders_.contains(*normal)) return {};
    }
    return std::unexpected("Not allowed to open path " + std::string(path));
}

}  // namespace velorin

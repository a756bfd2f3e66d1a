/*
 * Provides lexical path functions that never touch the file system, resolves the user's standard
 * folders, and answers both as the "path" service. Base folders come only through a
 * PathEnvironment, so its two functions decide every result: the XDG variables, $HOME, TMPDIR, the
 * user-dirs file and the current folder. Every folder is returned normalised and without a
 * trailing "/". PathService::run checks and converts each JSON argument before calling a paths
 * function, and reports bad arguments as invalid_argument errors.
 */
#include "path_service.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <fstream>

namespace velorin {

namespace paths {

namespace {

// Stops at one character, so "/" stays "/" while "a//" becomes "a".
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

// An empty path is not a path of slashes.
bool only_slashes(std::string_view path) {
    return !path.empty() && path.find_first_not_of('/') == std::string_view::npos;
}

}  // namespace

// Example: "/a/b.txt/" with suffix ".txt" is trimmed to "/a/b.txt", cut after the last slash to
// "b.txt", then becomes "b". With the suffix ".txt", the name ".txt" is kept whole.
std::string basename(std::string_view path, std::string_view suffix) {
    if (path.empty()) return {};
    if (only_slashes(path)) return "/";
    path = without_trailing_slashes(path);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    if (!suffix.empty() && suffix != path && path.ends_with(suffix)) {
        path.remove_suffix(suffix.size());
    }
    return std::string(path);
}

// Examples: "/a//b/" is trimmed to "/a//b", cut at the slash before "b" to "/a/", and trimmed
// again to "/a". "/a" leaves nothing before its slash and gives "/". "a" has no slash and gives
// ".".
std::string dirname(std::string_view path) {
    if (path.empty()) return ".";
    if (only_slashes(path)) return "/";
    path = without_trailing_slashes(path);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    path = path.substr(0, slash);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path.empty() ? "/" : std::string(path);
}

// Examples: "x/file.tar.gz" gives ".gz", ".bashrc" gives "", and "a." gives ".".
std::string extname(std::string_view path) {
    const std::string name = basename(path);
    const auto dot = name.rfind('.');
    // "." and ".." are names, not extensions, as is the dot that starts a hidden name.
    if (dot == std::string::npos || dot == 0 || name.find_first_not_of('.') == std::string::npos) {
        return {};
    }
    return name.substr(dot);
}

bool is_absolute(std::string_view path) { return path.starts_with('/'); }

// Example: "a/../../b/" keeps "a", drops it on the first "..", keeps the second ".." because
// nothing is left to climb, then keeps "b", giving "../b/". "/../x" gives "/x", because ".." at
// the root is dropped. "./" gives "./".
std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    const bool absolute = is_absolute(path);
    const bool trailing = path.back() == '/';
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // The test uses <= so the text after the last slash is read as a part. A trailing slash yields
    // a final empty part, which is skipped.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." that was kept is never cancelled by a later one, so "../.." stays "../..".
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
            } else if (!absolute) {
                kept.push_back(part);  // nothing left to go up from
            }
            continue;
        }
        kept.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    if (out.empty()) out = ".";
    if (trailing && out != "/") out += '/';
    return out;
}

// Empty parts add no separator. An absolute later part does not restart the path: {"a", "/b"}
// gives "a//b", which normalises to "a/b". {"a", "", "../b"} gives "b".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalize(joined);
}

// Walks from the last part back and stops once the text starts with "/". Example: {"/x", "y",
// "/z", "w"} builds "w", then "/z/w", and stops there, so "/x" and "y" are never read.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
    std::string resolved;
    for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(resolved); ++it) {
        if (it->empty()) continue;
        resolved = resolved.empty() ? *it : *it + "/" + resolved;
    }
    // Only when no part was absolute does the current folder come in front.
    if (!is_absolute(resolved)) {
        resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
    }
    std::string out = normalize(resolved);
    // normalize keeps a trailing "/", but resolve drops it except for the root itself.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace paths

namespace {

using nlohmann::json;

// Indexed by the BaseDirectory number minus one, so 1 is "Audio" and 23 is "Template". Its size is
// the upper bound that resolve_base_directory accepts.
constexpr std::array<std::string_view, 23> kDirectoryNames = {
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template"};

// A folder as the services answer it: normalised, without a trailing "/".
std::string folder(std::string_view path) {
    // Example: "/home/u//docs/" becomes "/home/u/docs".
    std::string out = paths::normalize(path);
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::optional<std::string> absolute_variable(const PathEnvironment& env, const std::string& name) {
    // With PathEnvironment::system, an empty variable already arrives as nullopt.
    auto value = env.variable(name);
    // A relative value is invalid and ignored, as for the XDG variables.
    if (!value || !paths::is_absolute(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> home_directory(const PathEnvironment& env) {
    // A relative HOME is treated as no home, and every folder derived from it then becomes
    // nullopt.
    if (auto home = absolute_variable(env, "HOME")) return folder(*home);
    return std::nullopt;
}

std::optional<std::string> xdg_home(const PathEnvironment& env, const std::string& variable,
                                    std::string_view fallback) {
    // A relative XDG value falls through to the home fallback. Example: XDG_CACHE_HOME unset with
    // HOME=/home/u gives "/home/u/.cache".
    if (auto value = absolute_variable(env, variable)) return folder(*value);
    auto home = home_directory(env);
    if (!home) return std::nullopt;
    return paths::join({*home, std::string(fallback)});
}

// One entry of the user-dirs file: XDG_<KEY>_DIR="$HOME/..." or an absolute path.
std::optional<std::string> user_dir(const PathEnvironment& env, std::string_view key) {
    // Without a configuration or home folder, no entry can be read or expanded. A missing or
    // unreadable file reads no lines and gives nullopt.
    const auto config = xdg_home(env, "XDG_CONFIG_HOME", ".config");
    const auto home = home_directory(env);
    if (!config || !home) return std::nullopt;
    std::ifstream in(*config + "/user-dirs.dirs");
    const std::string wanted = "XDG_" + std::string(key) + "_DIR";
    std::optional<std::string> found;
    for (std::string line; std::getline(in, line);) {
        std::string_view rest = line;
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        // The key must be followed, after optional blanks, by `="`, so XDG_DESKTOP_DIR never
        // matches a longer key that starts with the same letters.
        if (!rest.starts_with(wanted)) continue;
        rest.remove_prefix(wanted.size());
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
        if (!rest.starts_with("=\"")) continue;
        rest.remove_prefix(2);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // A backslash takes the next character literally, so \" does not close the value. A
            // backslash at the very end is kept as it is.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value += rest[++i];
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value += rest[i];
            }
        }
        // A value with no closing quote is skipped, and any earlier entry stands.
        if (!closed) continue;
        // Example: "$HOME/Downloads" with home "/home/u" becomes "/home/u/Downloads"; substr(5)
        // drops the "$HOME". "$HOMEX" matches neither form and is skipped because it is not
        // absolute.
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            value = *home + value.substr(5);
        } else if (!paths::is_absolute(value)) {
            continue;
        }
        found = folder(value);
    }
    return found;  // the last entry wins, as when the file is read by a shell
}

// Maps each base folder to its source. Data and local data share one folder, as do app data and
// app local data. The app folders are the identifier under the XDG folder. Example: app_log with
// identifier "ident", XDG_DATA_HOME unset and HOME=/home/u gives
// "/home/u/.local/share/ident/logs".
std::optional<std::string> base_folder(BaseDirectory directory, std::string_view identifier,
                                       const PathEnvironment& env) {
    const std::string id(identifier);
    // Passes a missing base through as nullopt instead of joining onto nothing.
    auto under = [&](std::optional<std::string> base, std::string_view rest) {
        return base ? std::optional(paths::join({*base, std::string(rest)})) : std::nullopt;
    };
    switch (directory) {
        case BaseDirectory::audio:
            return user_dir(env, "MUSIC");
        case BaseDirectory::cache:
            return xdg_home(env, "XDG_CACHE_HOME", ".cache");
        case BaseDirectory::config:
            return xdg_home(env, "XDG_CONFIG_HOME", ".config");
        case BaseDirectory::data:
        case BaseDirectory::local_data:
            return xdg_home(env, "XDG_DATA_HOME", ".local/share");
        case BaseDirectory::document:
            return user_dir(env, "DOCUMENTS");
        case BaseDirectory::download:
            return user_dir(env, "DOWNLOAD");
        case BaseDirectory::picture:
            return user_dir(env, "PICTURES");
        case BaseDirectory::public_share:
            return user_dir(env, "PUBLICSHARE");
        case BaseDirectory::video:
            return user_dir(env, "VIDEOS");
        case BaseDirectory::resource:
            return std::nullopt;  // the program ships no resource folder
        case BaseDirectory::temp: {
            if (auto tmp = absolute_variable(env, "TMPDIR")) return folder(*tmp);
            // A relative or missing TMPDIR falls back to "/tmp", so temp is never nullopt.
            return std::string("/tmp");
        }
        case BaseDirectory::app_config:
            return under(xdg_home(env, "XDG_CONFIG_HOME", ".config"), id);
        case BaseDirectory::app_data:
        case BaseDirectory::app_local_data:
            return under(xdg_home(env, "XDG_DATA_HOME", ".local/share"), id);
        case BaseDirectory::app_cache:
            return under(xdg_home(env, "XDG_CACHE_HOME", ".cache"), id);
        case BaseDirectory::app_log:
            return under(xdg_home(env, "XDG_DATA_HOME", ".local/share"), id + "/logs");
        case BaseDirectory::desktop: {
            // Without an entry the desktop is still the usual folder in the home folder.
            if (auto dir = user_dir(env, "DESKTOP")) return dir;
            return under(home_directory(env), "Desktop");
        }
        case BaseDirectory::executable:
            return xdg_home(env, "XDG_BIN_HOME", ".local/bin");
        case BaseDirectory::font:
            return under(xdg_home(env, "XDG_DATA_HOME", ".local/share"), "fonts");
        case BaseDirectory::home:
            return home_directory(env);
        case BaseDirectory::runtime: {
            // There is no fallback here, so an unset XDG_RUNTIME_DIR becomes a not_found error.
            if (auto dir = absolute_variable(env, "XDG_RUNTIME_DIR")) return folder(*dir);
            return std::nullopt;
        }
        case BaseDirectory::template_:
            return user_dir(env, "TEMPLATES");
    }
    // Reached only for a value outside the enumerators. resolve_base_directory admits only 1 to
    // 23, each of which has a case.
    return std::nullopt;
}

std::unexpected<CallError> invalid_args(const char* name, std::string_view expected) {
    // Example message: "invalid args `path`: expected a path".
    return fail(ErrorKind::invalid_argument,
                "invalid args `" + std::string(name) + "`: expected " + std::string(expected));
}

std::expected<std::string, CallError> string_arg(const json& args, const char* name) {
    const auto it = args.find(name);
    // The message says "a path" for any name, and a missing argument is reported the same way as a
    // non-string one.
    if (it == args.end() || !it->is_string()) return invalid_args(name, "a path");
    return it->get<std::string>();
}

std::expected<std::vector<std::string>, CallError> path_list(const json& args) {
    const auto it = args.find("paths");
    const auto invalid = [] { return invalid_args("paths", "a list of paths"); };
    // An empty array is accepted, and any non-string element rejects the whole list.
    if (it == args.end() || !it->is_array()) return invalid();
    std::vector<std::string> out;
    for (const json& part : *it) {
        if (!part.is_string()) return invalid();
        out.push_back(part.get<std::string>());
    }
    return out;
}

// An absent or null optional argument is none; anything else must be a text.
std::expected<std::string, CallError> optional_text(const json& args, const char* name) {
    const auto it = args.find(name);
    if (it == args.end() || it->is_null()) return std::string();
    if (!it->is_string()) return invalid_args(name, "a text");
    return it->get<std::string>();
}

}  // namespace

PathEnvironment PathEnvironment::system() {
    PathEnvironment env;
    env.variable = [](const std::string& name) -> std::optional<std::string> {
        // A variable set to the empty string counts as unset.
        if (const char* value = std::getenv(name.c_str()); value != nullptr && *value != '\0') {
            return std::string(value);
        }
        if (name == "HOME") {
            // No $HOME: the password database still knows the user's home folder.
            struct passwd entry {};
            struct passwd* result = nullptr;
            // If the entry does not fit in this buffer, getpwuid_r fails and HOME stays unknown.
            std::array<char, 4096> buffer{};
            if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
                result != nullptr && result->pw_dir != nullptr) {
                return std::string(result->pw_dir);
            }
        }
        return std::nullopt;
    };
    env.current_directory = []() -> std::optional<std::string> {
        std::array<char, 4096> buffer{};
        // getcwd fails when the folder name does not fit in the buffer. run then reports an io
        // error.
        if (getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
        return std::string(buffer.data());
    };
    return env;
}

std::expected<std::string, CallError> resolve_base_directory(long long directory,
                                                             std::string_view identifier,
                                                             const PathEnvironment& env) {
    // The range check comes before the cast, so the cast only ever sees 1 to 23. Example: 0 or 24
    // gives "unknown base directory 24".
    if (directory < 1 || directory > static_cast<long long>(kDirectoryNames.size())) {
        return fail(ErrorKind::invalid_argument,
                    "unknown base directory " + std::to_string(directory));
    }
    if (auto folder = base_folder(static_cast<BaseDirectory>(directory), identifier, env)) {
        return *folder;
    }
    // The environment names no such folder here.
    return fail(ErrorKind::not_found,
                "could not resolve the " +
                    std::string(kDirectoryNames[static_cast<std::size_t>(directory - 1)]) +
                    " folder");
}

PathService::PathService(std::string identifier, PathEnvironment env)
    : Service("path"), identifier_(std::move(identifier)), env_(std::move(env)) {}

// Answers synchronously with whatever run returns, whether a result or an error.
void PathService::call(CallRequest request, Responder respond) { respond(run(request)); }

CallOutcome PathService::run(const CallRequest& request) const {
    const std::string& op = request.operation;
    const json& args = request.args;
    if (op == "basename" || op == "dirname" || op == "extname" || op == "is_absolute" ||
        op == "normalize") {
        auto path = string_arg(args, "path");
        if (!path) return std::unexpected(std::move(path.error()));
        if (op == "basename") {
            // ext is read only for basename. An absent or null ext cuts nothing.
            auto ext = optional_text(args, "ext");
            if (!ext) return std::unexpected(std::move(ext.error()));
            return json(paths::basename(*path, *ext));
        }
        if (op == "dirname") return json(paths::dirname(*path));
        if (op == "extname") return json(paths::extname(*path));
        if (op == "is_absolute") return json(paths::is_absolute(*path));
        return json(paths::normalize(*path));
    }
    if (op == "join" || op == "resolve") {
        auto parts = path_list(args);
        if (!parts) return std::unexpected(std::move(parts.error()));
        if (op == "join") return json(paths::join(*parts));
        // The current folder matters only when no part is absolute.
        if (std::ranges::any_of(*parts,
                                [](const std::string& p) { return paths::is_absolute(p); })) {
            // Since some part is absolute, the backward walk reaches it and the "/" passed as the
            // current folder is never used.
            return json(paths::resolve(*parts, "/"));
        }
        const auto cwd = env_.current_directory();
        // A current folder that cannot be read or is relative gives an io error instead of a
        // relative result.
        if (!cwd || !paths::is_absolute(*cwd)) {
            return fail(ErrorKind::io, "could not read the current folder");
        }
        return json(paths::resolve(*parts, *cwd));
    }
    if (op == "resolve_directory") {
        const auto directory = args.find("directory");
        // A whole number that fits: a larger one would wrap to another folder's number.
        if (directory == args.end() || !directory->is_number_integer() ||
            (directory->is_number_unsigned() &&
             directory->get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX))) {
            // Floats such as 3.0 fail the integer test. Negative numbers pass here and are refused
            // by resolve_base_directory as unknown.
            return invalid_args("directory", "a base directory");
        }
        auto rest = optional_text(args, "path");
        if (!rest) return std::unexpected(std::move(rest.error()));
        auto base = resolve_base_directory(directory->get<long long>(), identifier_, env_);
        if (!base) return std::unexpected(std::move(base.error()));
        // An absent, null or empty path returns the base folder itself. Otherwise the two are
        // joined and normalised: directory 2 with "x/y" and HOME=/home/u gives
        // "/home/u/.cache/x/y".
        if (rest->empty()) return json(*base);
        return json(paths::join({*base, *rest}));
    }
    return unknown_operation(op);
}

}  // namespace velorin

#pragma once
// The path service: lexical path operations with "/" as the only separator, and the user's
// standard folders.
//
// Operations (arguments as JSON):
//   basename          {path, ext?} -> the last part, trailing "/" ignored; "/" for a path of
//                     slashes only; ext is cut off the end unless it is the whole name
//   dirname           {path} -> the path without its last part; "." when there is none
//   extname           {path} -> the last part's extension with its dot (".pdf"), "" for none
//                     (a leading dot starts a hidden name, not an extension)
//   is_absolute       {path} -> true when it starts with "/"
//   join              {paths: [...]} -> the non-empty parts joined with "/", normalised
//   normalize         {path} -> "." and doubled "/" dropped, ".." applied lexically; a relative
//                     path keeps the ".." it cannot apply; a trailing "/" is kept; "" -> "."
//   resolve           {paths: [...]} -> the absolute path the parts name, read from the last one
//                     back to an absolute one, else against the current folder; no trailing "/"
//   resolve_directory {directory, path?} -> a base folder by its number, with path joined to it
// Errors carry a kind beside their text, e.g. invalid_argument and "invalid args `path`:
// expected a path".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.hpp"

namespace velorin {

namespace paths {
std::string basename(std::string_view path, std::string_view suffix = {});
std::string dirname(std::string_view path);
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
/// Resolves against `cwd`, which must be absolute.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
}  // namespace paths

/// The base folders, numbered as the page's API numbers them.
enum class BaseDirectory {
    audio = 1,
    cache,
    config,
    data,
    local_data,
    document,
    download,
    picture,
    public_share,
    video,
    resource,
    temp,
    app_config,
    app_data,
    app_local_data,
    app_cache,
    app_log,
    desktop,
    executable,
    font,
    home,
    runtime,
    template_,
};

/// What the base folders are read from: the environment (with $HOME, else the password
/// database), the XDG variables and the user-dirs file in the configuration folder.
struct PathEnvironment {
    std::function<std::optional<std::string>(const std::string& name)> variable;
    std::function<std::optional<std::string>()> current_directory;
    /// The process's own environment and current folder.
    static PathEnvironment system();
};

/// A base folder for the application with this identifier; invalid_argument for an unknown
/// number, not_found when the environment names no such folder.
std::expected<std::string, CallError> resolve_base_directory(long long directory,
                                                             std::string_view identifier,
                                                             const PathEnvironment& env);

class PathService final : public Service {
  public:
    PathService(std::string identifier, PathEnvironment env = PathEnvironment::system());
    void call(CallRequest request, Responder respond) override;

  private:
    CallOutcome run(const CallRequest& request) const;

    std::string identifier_;
    PathEnvironment env_;
};

}  // namespace velorin

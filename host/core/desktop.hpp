#pragma once
// What the native services need of the desktop: the default handler and the native dialogs.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "call_error.hpp"

namespace velorin {

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    enum class Mode { open_files, open_folder, save };
    Mode mode = Mode::open_files;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

struct MessageOptions {
    std::string message;
    std::optional<std::string> title;
    std::string kind = "info";
    std::vector<std::string> buttons{"Ok"};
};

using PathsDone = std::function<void(std::optional<std::vector<std::string>>)>;
using ButtonDone = std::function<void(std::optional<std::string>)>;
using OpenDone = std::function<void(std::expected<void, CallError>)>;

/// The desktop as the services see it; answers arrive on the main loop.
class Desktop {
public:
    virtual ~Desktop() = default;
    /// Opens an address with the default handler, or with `program`: the absolute path of a
    /// program of the fixed list (open_programs.hpp), found on PATH by the caller, started on
    /// the address as separate arguments (open_program_arguments), never through a shell.
    /// A program that cannot be started is an error, of the kind its cause says.
    virtual void open_uri(const std::string& uri, const std::optional<std::string>& program,
                          OpenDone done) = 0;
    /// Shows the folder that holds the first item in the file manager (the handler of
    /// folders), never the item in a program of its own. The items are absolute paths the
    /// caller checked: granted, existing, each in a folder.
    virtual void reveal(const std::vector<std::string>& paths, OpenDone done) = 0;
    /// Native open/save dialogs; nothing when the user cancels.
    virtual void pick(const FileDialogOptions& options, PathsDone done) = 0;
    /// A message with buttons; the chosen button's label, nothing when closed otherwise.
    virtual void message(const MessageOptions& options, ButtonDone done) = 0;
};

}  // namespace velorin

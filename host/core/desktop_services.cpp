/*
 * Implements the opener, shell and dialog services the page calls, each a HostService that carries
 * the shared HostState and the index of its page script. A call first checks its JSON arguments
 * with the helpers below. It then refuses anything outside the program list, the scopes or the
 * file grants, and only after that hands the work to the Desktop, whose answer reaches the page
 * through the responder on the main loop. Files and folders picked in a dialog are granted to the
 * file service, and picked folders made openable, before the page hears their names. The last
 * picked folder is saved to a file so restore_last_picked_folder can grant it again in a later
 * run.
 */
#include "desktop_services.hpp"

#include <fstream>
#include <sstream>

#include "compiled_context.hpp"
#include "native_names.hpp"
#include "open_programs.hpp"

namespace velorin {

namespace generated {
// The page scripts of the services, indexed by the script number each service is made with.
std::span<const std::string_view> service_scripts();
}  // namespace generated

namespace {

using nlohmann::json;

// Every argument error is an invalid_argument failure carrying this message.
std::unexpected<CallError> invalid(std::string message) {
    return fail(ErrorKind::invalid_argument, std::move(message));
}

// Names the key and what it should hold, e.g. "invalid args `url`: expected a URL".
std::unexpected<CallError> expected_arg(const char* key, std::string_view what) {
    return invalid("invalid args `" + std::string(key) + "`: expected " + std::string(what));
}

// A text the call must give.
std::expected<std::string, CallError> text_arg(const json& args, const char* key,
                                               std::string_view what) {
    const auto it = args.find(key);
    // Absent, null and non-text values all fail here; unlike the optional helpers, null is not
    // accepted.
    if (it == args.end() || !it->is_string()) return expected_arg(key, what);
    return it->get<std::string>();
}

// A text the call may leave out (or give as null).
std::expected<std::optional<std::string>, CallError> optional_text(
    const json& args, const char* key, std::string_view what = "a text") {
    const auto it = args.find(key);
    // Null counts as absent, so the page may pass undefined or null alike.
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return expected_arg(key, what);
    return it->get<std::string>();
}

std::expected<bool, CallError> optional_flag(const json& args, const char* key) {
    const auto it = args.find(key);
    // An absent or null flag reads as false.
    if (it == args.end() || it->is_null()) return false;
    if (!it->is_boolean()) return expected_arg(key, "true or false");
    return it->get<bool>();
}

// A list of texts the call may leave out; empty then.
std::expected<std::vector<std::string>, CallError> optional_texts(const json& args, const char* key,
                                                                  std::string_view what) {
    std::vector<std::string> out;
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_array()) return expected_arg(key, what);
    // One non-text item fails the whole list; no partial list is returned.
    for (const json& item : *it) {
        if (!item.is_string()) return expected_arg(key, what);
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string file_uri(const std::string& path) {
    static constexpr std::string_view kKeep = "-_.~/";
    std::string out = "file://";
    // Room for "%XX" and the terminating NUL that snprintf writes.
    char buf[4];
    for (unsigned char c : path) {
        if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// What the desktop reports, as the call's answer: nothing, or its error.
OpenDone answer_with(Responder respond) {
    // The responder moves into the callback the desktop calls once the handler answers; success
    // reaches the page as null.
    return [respond = std::move(respond)](std::expected<void, CallError> result) {
        if (result) {
            respond(json(nullptr));
        } else {
            respond(std::unexpected(std::move(result.error())));
        }
    };
}

class HostService : public Service {
public:
    HostService(std::string name, std::shared_ptr<HostState> state, std::size_t script)
        : Service(std::move(name)), state_(std::move(state)), script_(script) {}
    // One script per service, picked by the index the factory was given.
    std::vector<std::string> page_scripts() const override {
        return {std::string(generated::service_scripts()[script_])};
    }

protected:
    std::shared_ptr<HostState> state_;

private:
    std::size_t script_;
};

// The page's "with": nothing when absent or null, else a name of the fixed list (checked
// before anything else, so no other text ever goes further).
std::expected<std::optional<std::string>, CallError> program_name(const json& args) {
    auto name = optional_text(args, "with", "a program name");
    // An argument error or an absent name passes through as it is; only a given name is checked
    // against the list.
    if (!name || !*name) return name;
    if (!is_open_program(**name)) return fail(ErrorKind::forbidden, open_program_refusal(**name));
    return name;
}

// The listed program's absolute path, found on PATH now; nothing for the default handler.
// The name is one of the list already, so the only failure left is a program not installed.
std::expected<std::optional<std::string>, CallError> locate(
    const std::optional<std::string>& name) {
    // No name means the desktop's default handler, so nothing is looked up.
    if (!name) return std::nullopt;
    auto found = find_open_program(*name);
    // The lookup's own message becomes the text of the not_found error.
    if (!found) return fail(ErrorKind::not_found, std::move(found.error()));
    return std::optional<std::string>(std::move(*found));
}

// An item whose folder reveal_item_in_dir may show: an absolute path the file service may
// reach (the user picked or dropped it), that exists, in a folder. Its checked lexical form.
std::expected<std::string, CallError> revealable_item(const FileAccessGrants& grants,
                                                      const std::string& argument) {
    const auto native = path_from_argument(argument);
    // A text path_from_argument cannot turn into a native path is an argument error with its
    // message.
    if (!native) return invalid(native.error());
    // Relative paths are refused before the grants are consulted.
    if (!native->starts_with('/')) {
        return fail(ErrorKind::forbidden,
                    "Not allowed to reveal " + argument + ": not an absolute path");
    }
    // grants.check yields the checked lexical form of a granted path, and that form is what is
    // revealed from here on.
    const auto checked = grants.check(*native);
    if (!checked) {
        return fail(ErrorKind::forbidden, "Not allowed to reveal " + argument +
                                              ": not a file or folder the user picked or dropped");
    }
    const std::string& item = *checked;
    // The root has no parent folder to show.
    if (item == "/") return invalid("cannot reveal " + argument + ": it is in no folder");
    const std::filesystem::path folder = std::filesystem::path(item).parent_path();
    // A missing path is no error of the system here (the status says "not found"); any other
    // failure to look is, and keeps its number.
    const auto looked = [&](std::error_code ec) {
        return fail_errno(ec.value(), "cannot reveal " + argument + ": ");
    };
    std::error_code ec;
    // A missing parent gives false with no error code, so it is reported as not_a_folder rather
    // than as a system failure.
    const bool is_folder = std::filesystem::is_directory(folder, ec);
    if (ec) return looked(ec);
    if (!is_folder) {
        return fail(ErrorKind::not_a_folder,
                    "cannot reveal " + argument + ": " + folder.string() + " is not a folder");
    }
    // Likewise a missing item gives false without an error code and becomes not_found.
    const bool there = std::filesystem::exists(item, ec);
    if (ec) return looked(ec);
    if (!there)
        return fail(ErrorKind::not_found, "cannot reveal " + argument + ": no such file or folder");
    return item;
}

class OpenerService final : public HostService {
public:
    using HostService::HostService;

    std::expected<void, std::string> initialise(const ServiceEnv& env) override {
        // Without an "opener" entry among the global scopes, scope_ stays default-constructed.
        if (const ServiceScope* scope = env.context.permissions.global_scope("opener")) {
            scope_ = OpenerScope(*scope);
        }
        return {};
    }

    void call(CallRequest request, Responder respond) override {
        const std::string& op = request.operation;
        const json& args = request.args;
        // Built up front from a copy of respond, so every branch can still answer directly on an
        // argument error.
        const OpenDone done = answer_with(respond);
        if (op == "open_url") {
            // The program name is checked before the URL, so an unlisted program is refused even
            // when the URL is bad too.
            const auto name = program_name(args);
            if (!name) return respond(std::unexpected(name.error()));
            const auto url = text_arg(args, "url", "a URL");
            if (!url) return respond(std::unexpected(url.error()));
            // The URL is held against the opener scope together with the chosen program.
            if (auto ok = scope_.check_open_url(*url, *name); !ok) {
                return respond(fail(ErrorKind::forbidden, std::move(ok.error())));
            }
            // PATH is searched only after every check has passed.
            const auto program = locate(*name);
            if (!program) return respond(std::unexpected(program.error()));
            state_->desktop->open_uri(*url, *program, done);
        } else if (op == "open_path") {
            const auto name = program_name(args);
            if (!name) return respond(std::unexpected(name.error()));
            const auto path = text_arg(args, "path", "a path");
            if (!path) return respond(std::unexpected(path.error()));
            // Checked against the shared open-path scope, which picked folders widen in
            // picked_answer.
            if (auto ok = state_->open_paths->check_open_path(*path); !ok) {
                return respond(fail(ErrorKind::forbidden, std::move(ok.error())));
            }
            const auto program = locate(*name);
            if (!program) return respond(std::unexpected(program.error()));
            // Passed on as a file URI, so the handler sees one percent-encoded address.
            state_->desktop->open_uri(file_uri(*path), *program, done);
        } else if (op == "reveal_item_in_dir") {
            const auto paths = optional_texts(args, "paths", "paths");
            if (!paths) return respond(std::unexpected(paths.error()));
            // An empty or absent list is refused, since the desktop shows the folder of the first
            // item.
            if (paths->empty()) return respond(expected_arg("paths", "paths"));
            std::vector<std::string> items;
            // Every item is checked before anything is revealed; the first failure answers the
            // call.
            for (const std::string& p : *paths) {
                auto item = revealable_item(*state_->grants, p);
                if (!item) return respond(std::unexpected(item.error()));
                items.push_back(std::move(*item));
            }
            state_->desktop->reveal(items, done);
        } else {
            respond(unknown_operation(op));
        }
    }

private:
    OpenerScope scope_;
};

class ShellService final : public HostService {
public:
    using HostService::HostService;

    void call(CallRequest request, Responder respond) override {
        // Only "open" exists; the target goes through check_shell_open before any program lookup.
        if (request.operation != "open") return respond(unknown_operation(request.operation));
        const auto name = program_name(request.args);
        if (!name) return respond(std::unexpected(name.error()));
        const auto target = text_arg(request.args, "path", "a target");
        if (!target) return respond(std::unexpected(target.error()));
        if (auto ok = check_shell_open(*target); !ok) {
            return respond(fail(ErrorKind::forbidden, std::move(ok.error())));
        }
        const auto program = locate(*name);
        if (!program) return respond(std::unexpected(program.error()));
        state_->desktop->open_uri(*target, *program, answer_with(std::move(respond)));
    }
};

// The dialog's options, each of its type; absent or null ones take their defaults.
std::expected<FileDialogOptions, CallError> dialog_options(const json& args,
                                                           FileDialogOptions::Mode mode,
                                                           bool& recursive) {
    // Defaults come from FileDialogOptions, and recursive keeps the caller's value when options
    // are absent.
    FileDialogOptions out;
    out.mode = mode;
    const auto it = args.find("options");
    if (it == args.end() || it->is_null()) return out;
    if (!it->is_object()) return expected_arg("options", "the dialog's options");
    const json& options = *it;
    const auto directory = optional_flag(options, "directory");
    const auto multiple = optional_flag(options, "multiple");
    const auto deep = optional_flag(options, "recursive");
    // All three flags are validated before any is used, so one bad flag fails the call with its
    // own error.
    for (const auto* flag : {&directory, &multiple, &deep}) {
        if (!*flag) return std::unexpected(flag->error());
    }
    // directory only turns an open dialog into a folder picker; a save dialog ignores it.
    if (mode == FileDialogOptions::Mode::open_files && *directory) {
        out.mode = FileDialogOptions::Mode::open_folder;
    }
    out.multiple = *multiple;
    recursive = *deep;
    auto title = optional_text(options, "title");
    if (!title) return std::unexpected(title.error());
    out.title = std::move(*title);
    auto start = optional_text(options, "defaultPath", "a path");
    if (!start) return std::unexpected(start.error());
    out.default_path = std::move(*start);
    if (const auto filters = options.find("filters");
        filters != options.end() && !filters->is_null()) {
        if (!filters->is_array()) return expected_arg("filters", "a list of {name, extensions}");
        for (const json& f : *filters) {
            if (!f.is_object()) return expected_arg("filters", "a list of {name, extensions}");
            auto name = optional_text(f, "name");
            if (!name) return std::unexpected(name.error());
            auto extensions = optional_texts(f, "extensions", "a list of extensions");
            if (!extensions) return std::unexpected(extensions.error());
            // A filter without a name gets an empty one; its extension list may be empty too.
            out.filters.push_back({name->value_or(""), std::move(*extensions)});
        }
    }
    return out;
}

// Kept in the text form of native_names.hpp: JSON text holds UTF-8 only.
void remember_last_folder(const HostState& state, const std::string& folder) {
    // An empty path means the last folder is not kept.
    if (state.last_folder_file.empty()) return;
    // A folder that the native_names text form cannot hold is not remembered.
    const auto text = encode_native_name(folder);
    if (!text) return;
    std::error_code ec;
    std::filesystem::create_directories(state.last_folder_file.parent_path(), ec);
    // Written to a .tmp file and renamed over the old one, so a reader sees either the previous
    // whole file or the new one; failures are not reported to the call.
    const auto temp = state.last_folder_file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << json{{"folder", *text}}.dump();
        // A failed write stops before the rename, leaving the earlier file in place.
        if (!out) return;
    }
    std::filesystem::rename(temp, state.last_folder_file, ec);
}

class DialogService final : public HostService {
public:
    using HostService::HostService;

    void call(CallRequest request, Responder respond) override {
        const std::string& op = request.operation;
        if (op == "open" || op == "save") {
            bool recursive = false;
            auto dialog = dialog_options(
                request.args,
                op == "save" ? FileDialogOptions::Mode::save : FileDialogOptions::Mode::open_files,
                recursive);
            if (!dialog) return respond(std::unexpected(dialog.error()));
            // The callback holds its own copy of the shared state and of the options, since the
            // call's locals are gone when the dialog closes.
            auto state = state_;
            state_->desktop->pick(*dialog, [state, dialog = *dialog, recursive, respond](
                                               std::optional<std::vector<std::string>> picked) {
                // On the main loop, inside the toolkit's callback: nothing may be thrown there.
                respond(guarded([&]() -> CallOutcome {
                    return picked_answer(*state, dialog, recursive, picked);
                }));
            });
        } else if (op == "message") {
            auto message = message_options(request.args);
            if (!message) return respond(std::unexpected(message.error()));
            // A message closed without a button answers null; a chosen button answers its label.
            state_->desktop->message(*message, [respond](std::optional<std::string> chosen) {
                respond(guarded(
                    [&]() -> CallOutcome { return chosen ? json(*chosen) : json(nullptr); }));
            });
        } else {
            respond(unknown_operation(op));
        }
    }

  private:
    static CallOutcome picked_answer(const HostState& state, const FileDialogOptions& dialog,
                                     bool recursive,
                                     const std::optional<std::vector<std::string>>& picked) {
        // Cancelling, or picking nothing, answers null and grants nothing.
        if (!picked || picked->empty()) return json(nullptr);
        // The page gets each name in a form it can hand back; one it cannot carry is refused
        // before anything is granted.
        json answer = json::array();
        for (const std::string& path : *picked) {
            auto text = encode_native_name(path);
            if (!text) return fail(ErrorKind::io, "cannot pass on " + path + ": " + text.error());
            answer.push_back(std::move(*text));
        }
        // Every pick is reachable by the file service before the page has the answer.
        for (const std::string& path : *picked) {
            // Folders are granted with the recursive flag the page asked for; files and save
            // targets are granted one by one.
            const bool ok = dialog.mode == FileDialogOptions::Mode::open_folder
                                ? state.grants->grant_folder(path, recursive)
                                : state.grants->grant_file(path);
            if (!ok) return fail(ErrorKind::internal, "cannot grant access to " + path);
            if (dialog.mode == FileDialogOptions::Mode::open_folder) {
                // A picked folder also becomes openable and is saved as the last folder; with
                // several folders, the last one written stays.
                state.open_paths->allow_open_path(path);
                remember_last_folder(state, path);
            }
        }
        // Only a multiple open dialog answers a list; save and single picks answer the first name,
        // e.g. ["/a", "/b"] without multiple gives "/a".
        if (dialog.multiple && dialog.mode != FileDialogOptions::Mode::save) return answer;
        return std::move(answer.front());
    }

    static std::expected<MessageOptions, CallError> message_options(const json& args) {
        MessageOptions message;
        auto text = text_arg(args, "message", "a text");
        if (!text) return std::unexpected(text.error());
        message.message = std::move(*text);
        auto title = optional_text(args, "title");
        if (!title) return std::unexpected(title.error());
        message.title = std::move(*title);
        auto kind = optional_text(args, "kind", "info, warning or error");
        if (!kind) return std::unexpected(kind.error());
        // Without a kind the message keeps "info".
        if (*kind) message.kind = **kind;
        // okLabel and cancelLabel must be texts or null, like the other options.
        for (const char* label : {"okLabel", "cancelLabel"}) {
            if (auto given = optional_text(args, label); !given)
                return std::unexpected(given.error());
        }
        auto buttons = optional_texts(args, "buttons", "a list of button labels");
        if (!buttons) return std::unexpected(buttons.error());
        // An empty or absent list keeps the single default "Ok" button.
        if (!buttons->empty()) message.buttons = std::move(*buttons);
        return message;
    }
};

}  // namespace

// A missing, unreadable or malformed file, or a folder that no longer exists, quietly leaves
// nothing granted.
void restore_last_picked_folder(const HostState& state) {
    if (state.last_folder_file.empty()) return;
    std::ifstream in(state.last_folder_file, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions yields a discarded value on bad JSON, which is no object, so the
    // check below returns.
    const json saved = json::parse(text.str(), nullptr, false);
    if (!saved.is_object() || !saved.contains("folder") || !saved["folder"].is_string()) return;
    const auto folder = decode_native_name(saved["folder"].get<std::string>());
    std::error_code ec;
    // is_directory with an error code returns false for a missing folder instead of throwing.
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return;
    // Granted non-recursively, its direct entries only, and made openable only if the grant
    // succeeds.
    if (state.grants->grant_folder(*folder, false)) state.open_paths->allow_open_path(*folder);
}

// Each factory fixes the service name the page calls; script indexes the generated page scripts.
std::unique_ptr<Service> make_opener_service(std::shared_ptr<HostState> state, std::size_t script) {
    return std::make_unique<OpenerService>("opener", std::move(state), script);
}
std::unique_ptr<Service> make_dialog_service(std::shared_ptr<HostState> state, std::size_t script) {
    return std::make_unique<DialogService>("dialog", std::move(state), script);
}
std::unique_ptr<Service> make_shell_service(std::shared_ptr<HostState> state, std::size_t script) {
    return std::make_unique<ShellService>("shell", std::move(state), script);
}

}  // namespace velorin

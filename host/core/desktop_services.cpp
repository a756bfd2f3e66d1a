#include "desktop_services.hpp"

#include <fstream>
#include <sstream>

#include "compiled_context.hpp"
#include "native_names.hpp"
#include "open_programs.hpp"

namespace velorin {

namespace generated {
std::span<const std::string_view> service_scripts();
}  // namespace generated

namespace {

std::optional<std::string> optional_text(const nlohmann::json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string file_uri(const std::string& path) {
    static constexpr std::string_view kKeep = "-_.~/";
    std::string out = "file://";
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

void respond_done(Responder respond, std::expected<void, std::string> result) {
    if (result) {
        respond(nlohmann::json(nullptr));
    } else {
        respond(std::unexpected(result.error()));
    }
}

class HostService : public Service {
public:
    HostService(std::string name, std::shared_ptr<HostState> state, std::size_t script)
        : Service(std::move(name)), state_(std::move(state)), script_(script) {}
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
std::expected<std::optional<std::string>, std::string> program_name(const nlohmann::json& args) {
    const auto it = args.find("with");
    if (it == args.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(std::string("invalid args `with`: expected a program name"));
    std::string name = it->get<std::string>();
    if (!is_open_program(name)) return std::unexpected(open_program_refusal(name));
    return name;
}

// The listed program's absolute path, found on PATH now; nothing for the default handler.
std::expected<std::optional<std::string>, std::string> locate(const std::optional<std::string>& name) {
    if (!name) return std::nullopt;
    auto found = find_open_program(*name);
    if (!found) return std::unexpected(found.error());
    return std::optional<std::string>(std::move(*found));
}

// An item whose folder reveal_item_in_dir may show: an absolute path the file service may
// reach (the user picked or dropped it), that exists, in a folder. Its checked lexical form.
std::expected<std::string, std::string> revealable_item(const FileAccessGrants& grants,
                                                        const std::string& argument) {
    const auto native = path_from_argument(argument);
    if (!native) return std::unexpected(native.error());
    if (!native->starts_with('/')) {
        return std::unexpected("Not allowed to reveal " + argument + ": not an absolute path");
    }
    const auto checked = grants.check(*native);
    if (!checked) {
        return std::unexpected("Not allowed to reveal " + argument +
                               ": not a file or folder the user picked or dropped");
    }
    const std::string& item = *checked;
    if (item == "/") return std::unexpected("cannot reveal " + argument + ": it is in no folder");
    const std::filesystem::path folder = std::filesystem::path(item).parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        return std::unexpected("cannot reveal " + argument + ": " + folder.string() + " is not a folder");
    }
    if (!std::filesystem::exists(item, ec)) {
        return std::unexpected("cannot reveal " + argument + ": no such file or folder");
    }
    return item;
}

class OpenerService final : public HostService {
public:
    using HostService::HostService;

    std::expected<void, std::string> initialise(const ServiceEnv& env) override {
        if (const ServiceScope* scope = env.context.permissions.global_scope("opener")) {
            scope_ = OpenerScope(*scope);
        }
        return {};
    }

    void call(CallRequest request, Responder respond) override {
        const std::string& op = request.operation;
        if (op == "open_url") {
            const auto name = program_name(request.args);
            if (!name) return respond(std::unexpected(name.error()));
            const auto url = optional_text(request.args, "url");
            if (!url) return respond(std::unexpected(std::string("invalid args `url`: expected a URL")));
            if (auto ok = scope_.check_open_url(*url, *name); !ok) {
                return respond(std::unexpected(ok.error()));
            }
            const auto program = locate(*name);
            if (!program) return respond(std::unexpected(program.error()));
            state_->desktop->open_uri(*url, *program, [respond](auto r) { respond_done(respond, r); });
        } else if (op == "open_path") {
            const auto name = program_name(request.args);
            if (!name) return respond(std::unexpected(name.error()));
            const auto path = optional_text(request.args, "path");
            if (!path) return respond(std::unexpected(std::string("invalid args `path`: expected a path")));
            if (auto ok = state_->open_paths->check_open_path(*path); !ok) {
                return respond(std::unexpected(ok.error()));
            }
            const auto program = locate(*name);
            if (!program) return respond(std::unexpected(program.error()));
            state_->desktop->open_uri(file_uri(*path), *program,
                                      [respond](auto r) { respond_done(respond, r); });
        } else if (op == "reveal_item_in_dir") {
            std::vector<std::string> items;
            const auto it = request.args.find("paths");
            if (it != request.args.end() && it->is_array()) {
                for (const auto& p : *it) {
                    if (!p.is_string()) {
                        return respond(std::unexpected(std::string("invalid args `paths`: expected paths")));
                    }
                    auto item = revealable_item(*state_->grants, p.get<std::string>());
                    if (!item) return respond(std::unexpected(item.error()));
                    items.push_back(std::move(*item));
                }
            }
            if (items.empty()) return respond(std::unexpected(std::string("invalid args `paths`: expected paths")));
            state_->desktop->reveal(items, [respond](auto r) { respond_done(respond, r); });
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
        if (request.operation != "open") return respond(unknown_operation(request.operation));
        const auto name = program_name(request.args);
        if (!name) return respond(std::unexpected(name.error()));
        const auto target = optional_text(request.args, "path");
        if (!target) return respond(std::unexpected(std::string("invalid args `path`: expected a target")));
        if (auto ok = check_shell_open(*target); !ok) return respond(std::unexpected(ok.error()));
        const auto program = locate(*name);
        if (!program) return respond(std::unexpected(program.error()));
        state_->desktop->open_uri(*target, *program, [respond](auto r) { respond_done(respond, r); });
    }
};

FileDialogOptions dialog_options(const nlohmann::json& options, FileDialogOptions::Mode mode) {
    FileDialogOptions out;
    out.mode = mode;
    if (!options.is_object()) return out;
    if (mode == FileDialogOptions::Mode::open_files && options.value("directory", false)) {
        out.mode = FileDialogOptions::Mode::open_folder;
    }
    out.multiple = options.value("multiple", false);
    out.title = optional_text(options, "title");
    out.default_path = optional_text(options, "defaultPath");
    if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
        for (const auto& f : *filters) {
            if (!f.is_object()) continue;
            FileFilter filter{f.value("name", std::string()), {}};
            for (const auto& e : f.value("extensions", nlohmann::json::array())) {
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

// Kept in the text form of native_names.hpp: JSON text holds UTF-8 only.
void remember_last_folder(const HostState& state, const std::string& folder) {
    if (state.last_folder_file.empty()) return;
    const auto text = encode_native_name(folder);
    if (!text) return;
    std::error_code ec;
    std::filesystem::create_directories(state.last_folder_file.parent_path(), ec);
    const auto temp = state.last_folder_file.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc | std::ios::binary);
        out << nlohmann::json{{"folder", *text}}.dump();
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
            const nlohmann::json options = request.args.value("options", nlohmann::json::object());
            const FileDialogOptions dialog = dialog_options(
                options, op == "save" ? FileDialogOptions::Mode::save
                                      : FileDialogOptions::Mode::open_files);
            const bool recursive = options.is_object() && options.value("recursive", false);
            auto state = state_;
            state_->desktop->pick(dialog, [state, dialog, recursive, respond](
                                              std::optional<std::vector<std::string>> picked) {
                if (!picked || picked->empty()) return respond(nlohmann::json(nullptr));
                // The page gets each name in a form it can hand back; one it cannot carry is
                // refused before anything is granted.
                nlohmann::json answer = nlohmann::json::array();
                for (const std::string& path : *picked) {
                    auto text = encode_native_name(path);
                    if (!text) return respond(std::unexpected("cannot pass on " + path + ": " + text.error()));
                    answer.push_back(std::move(*text));
                }
                // Every pick is reachable by the file service before the page has the answer.
                for (const std::string& path : *picked) {
                    const bool ok = dialog.mode == FileDialogOptions::Mode::open_folder
                                        ? state->grants->grant_folder(path, recursive)
                                        : state->grants->grant_file(path);
                    if (!ok) return respond(std::unexpected("cannot grant access to " + path));
                    if (dialog.mode == FileDialogOptions::Mode::open_folder) {
                        state->open_paths->allow_open_path(path);
                        remember_last_folder(*state, path);
                    }
                }
                if (dialog.multiple && dialog.mode != FileDialogOptions::Mode::save) {
                    respond(std::move(answer));
                } else {
                    respond(std::move(answer.front()));
                }
            });
        } else if (op == "message") {
            MessageOptions message;
            message.message = request.args.value("message", std::string());
            message.title = optional_text(request.args, "title");
            message.kind = request.args.value("kind", std::string("info"));
            if (const auto b = request.args.find("buttons"); b != request.args.end() && b->is_array()) {
                message.buttons.clear();
                for (const auto& label : *b) {
                    if (label.is_string()) message.buttons.push_back(label.get<std::string>());
                }
                if (message.buttons.empty()) message.buttons = {"Ok"};
            }
            state_->desktop->message(message, [respond](std::optional<std::string> chosen) {
                respond(chosen ? nlohmann::json(*chosen) : nlohmann::json(nullptr));
            });
        } else {
            respond(unknown_operation(op));
        }
    }
};

}  // namespace

void restore_last_picked_folder(const HostState& state) {
    if (state.last_folder_file.empty()) return;
    std::ifstream in(state.last_folder_file, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json saved = nlohmann::json::parse(text.str(), nullptr, false);
    if (!saved.is_object() || !saved.contains("folder") || !saved["folder"].is_string()) return;
    const auto folder = decode_native_name(saved["folder"].get<std::string>());
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return;
    if (state.grants->grant_folder(*folder, false)) state.open_paths->allow_open_path(*folder);
}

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

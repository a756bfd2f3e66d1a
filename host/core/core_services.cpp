/*
 * Implements core services that answer page calls from the application's compiled context.
 * AppService reports identity and build facts. ResourcesService closes a resource id by asking
 * each registered closer in turn. WindowService checks window and webview queries before passing
 * them to a toolkit backend, which is installed later through set_backend and read under a mutex.
 * Until then a call sees no windows. find_window_service looks either service up by name among the
 * core services.
 */
#include "core_services.hpp"

#include <algorithm>
#include <limits>

namespace velorin {

using nlohmann::json;

void AppService::call(CallRequest request, Responder respond) {
    const CompiledContext& ctx = app_.context();
    const std::string& op = request.operation;
    if (op == "name") {
        respond(json(ctx.identity.name));
    } else if (op == "version") {
        respond(json(ctx.identity.version.to_string()));
    } else if (op == "identifier") {
        respond(json(ctx.configuration.identifier));
    } else if (op == "host_version") {
        respond(json(std::string(kHostVersion)));
    } else if (op == "bundle_type") {
        // Only a Debian package build reports a bundle type; every other package kind, rpm or
        // appimage included, answers null.
        const bool deb = updater_build_settings().package_kind == "deb";
        respond(deb ? json("deb") : json(nullptr));
    } else if (op == "supports_multiple_windows") {
        respond(json(false));  // the host makes its one window only
    } else if (op == "register_listener" || op == "remove_listener") {
        respond(json(nullptr));  // the application sends no events of its own here
    } else {
        respond(unknown_operation(op));
    }
}

void ResourcesService::call(CallRequest request, Responder respond) {
    if (request.operation != "close") return respond(unknown_operation(request.operation));
    const auto rid = request.args.find("rid");
    // The id must be a non-negative JSON integer: a negative value, a float or a missing rid is
    // refused.
    const bool whole =
        rid != request.args.end() &&
        (rid->is_number_unsigned() || (rid->is_number_integer() && rid->get<std::int64_t>() >= 0));
    // Values above the 32-bit maximum, such as 4294967296, are refused here rather than truncated
    // by the narrowing cast below.
    if (!whole || rid->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return respond(
            fail(ErrorKind::invalid_argument, "invalid args `rid`: expected a resource id"));
    }
    const auto id = static_cast<std::uint32_t>(rid->get<std::uint64_t>());
    // Holders are asked in registration order, and the first that closes the id ends the search.
    // An id no holder knows falls through to the invalid-id error.
    for (const ResourceCloser& holder : holders_) {
        if (holder(id)) return respond(json(nullptr));
    }
    respond(fail(ErrorKind::invalid_argument, "resource id " + std::to_string(id) + " is invalid"));
}

WindowService::WindowService(const Application& app, Kind kind)
    : Service(kind == Kind::window ? "window" : "webview"), app_(app), kind_(kind) {}

void WindowService::set_backend(std::shared_ptr<WindowBackend> backend) {
    // The mutex guards backend_ only. run copies the shared pointer under it, so a backend
    // replaced during a call stays alive until that call finishes.
    const std::lock_guard lock(mutex_);
    backend_ = std::move(backend);
}

const std::vector<std::string_view>& WindowService::toolkit_operations(Kind kind) {
    // Function-local statics build each list once, on first use, and the returned reference stays
    // valid for the program's life. Any operation that run neither handles before this check nor
    // finds here is an unknown operation.
    static const std::vector<std::string_view> window = {"available_monitors",
                                                         "current_monitor",
                                                         "cursor_position",
                                                         "inner_position",
                                                         "inner_size",
                                                         "internal_toggle_maximize",
                                                         "is_always_on_top",
                                                         "is_closable",
                                                         "is_decorated",
                                                         "is_enabled",
                                                         "is_focused",
                                                         "is_fullscreen",
                                                         "is_maximizable",
                                                         "is_maximized",
                                                         "is_minimizable",
                                                         "is_minimized",
                                                         "is_resizable",
                                                         "is_visible",
                                                         "monitor_from_point",
                                                         "outer_position",
                                                         "outer_size",
                                                         "primary_monitor",
                                                         "scale_factor",
                                                         "theme",
                                                         "title"};
    static const std::vector<std::string_view> webview = {"webview_position", "webview_size"};
    return kind == Kind::window ? window : webview;
}

void WindowService::call(CallRequest request, Responder respond) { respond(run(request)); }

CallOutcome WindowService::run(const CallRequest& request) {
    const std::string& op = request.operation;
    std::shared_ptr<WindowBackend> backend;
    {
        const std::lock_guard lock(mutex_);
        backend = backend_;
    }
    // One web view per window, labelled as its window.
    std::vector<std::string> labels;
    // With no backend the label list stays empty, so get_all_windows answers [] and every toolkit
    // query fails as not found before the null backend could be used.
    if (backend) {
        for (const MainWindowSettings& window : app_.context().configuration.windows) {
            labels.push_back(window.label);
        }
    }
    if (kind_ == Kind::window && op == "get_all_windows") return json(labels);
    if (kind_ == Kind::webview && op == "get_all_webviews") {
        json all = json::array();
        // Each entry pairs a webview with its window under the same label; a window "main" gives
        // {"label":"main","windowLabel":"main"}.
        for (const std::string& label : labels)
            all.push_back({{"label", label}, {"windowLabel", label}});
        return all;
    }
    if (kind_ == Kind::webview && op == "internal_toggle_devtools") return json(nullptr);

    const auto& ops = toolkit_operations(kind_);
    if (std::ranges::find(ops, op) == ops.end()) return unknown_operation(op);

    // The label defaults to the calling window's. An explicit null keeps that default, while a
    // non-string label is refused.
    std::string label = request.window_label;
    if (const auto arg = request.args.find("label"); arg != request.args.end() && !arg->is_null()) {
        if (!arg->is_string()) {
            return fail(ErrorKind::invalid_argument,
                        kind_ == Kind::window ? "invalid args `label`: expected a window label"
                                              : "invalid args `label`: expected a webview label");
        }
        label = arg->get<std::string>();
    }
    if (std::ranges::find(labels, label) == labels.end()) {
        return fail(ErrorKind::not_found,
                    kind_ == Kind::window ? "window not found" : "webview not found");
    }
    // Checked here, so that the toolkit reads only numbers.
    if (op == "monitor_from_point") {
        // Both coordinates must be present and numeric; integers and floats both pass.
        const auto x = request.args.find("x");
        const auto y = request.args.find("y");
        if (x == request.args.end() || y == request.args.end() || !x->is_number() ||
            !y->is_number()) {
            return fail(ErrorKind::invalid_argument, "invalid args `x`, `y`: expected a position");
        }
    }
    // The arguments reach the backend whole; only the label and, for monitor_from_point, the point
    // have been checked.
    return kind_ == Kind::window ? backend->window_query(op, request.args)
                                 : backend->webview_query(op, request.args);
}

// Returns null when no core service has that name, or when the one found is not a WindowService,
// since dynamic_cast yields null for a mismatched type.
WindowService* find_window_service(const Application& app, WindowService::Kind kind) {
    Service* service =
        app.core_services().find(kind == WindowService::Kind::window ? "window" : "webview");
    return dynamic_cast<WindowService*>(service);
}

}  // namespace velorin

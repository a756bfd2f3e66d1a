/*
 * Builds every service's permission catalogue, resolves the product's grant identifiers into a
 * table for one window, and answers per-call checks from that table. The helpers fill each
 * ServiceManifest with "allow-<op>"/"deny-<op>" permissions, grouped permissions, path scope
 * permissions, named sets and a default set. Resolver walks each grant through sets, and across
 * manifests when a member holds a colon. For each reached operation it appends a grant to the
 * allowed or denied map; a permission with no allowed operation adds its entries to the service's
 * global scope instead. build_permission_authority runs these steps in order and then adds one
 * grant; check only reads the table afterwards.
 */
#include "permissions.hpp"
#include "text.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <stdexcept>

namespace velorin {

namespace {

using Names = std::initializer_list<std::string_view>;

// Gives the identifier form of an operation, e.g. "read_text_file" becomes "read-text-file". The
// operation itself keeps its underscores.
std::string dashed(std::string_view op) {
    std::string out(op);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

std::vector<std::string> strings(Names names) { return {names.begin(), names.end()}; }

// A later permission with the same identifier replaces the earlier one. The identifier is copied
// before the entry is moved, so the key never depends on a moved-from entry.
void add_permission(ServiceManifest& m, PermissionEntry entry) {
    std::string id = entry.identifier;
    m.permissions.insert_or_assign(std::move(id), std::move(entry));
}

// A repeated identifier replaces the earlier set. The identifier serves both as the map key and as
// the set's own identifier.
void add_set(ServiceManifest& m, std::string identifier, std::vector<std::string> members) {
    m.permission_sets.insert_or_assign(identifier, PermissionSetEntry{identifier, std::move(members)});
}

// "allow-<op>" and "deny-<op>" for every operation, underscores written as dashes.
void add_operation_permissions(ServiceManifest& m, Names ops) {
    // For example, "read_dir" gives "allow-read-dir", which allows read_dir, and "deny-read-dir",
    // which denies it. Neither has scope entries.
    for (std::string_view op : ops) {
        add_permission(m, {"allow-" + dashed(op), {std::string(op)}, {}, {}, {}});
        add_permission(m, {"deny-" + dashed(op), {}, {std::string(op)}, {}, {}});
    }
}

// Builds identifiers only; the permissions they name must be added separately, as manifest_with
// and core_manifest do.
std::vector<std::string> allow_ids(Names ops) {
    std::vector<std::string> out;
    for (std::string_view op : ops) out.push_back("allow-" + dashed(op));
    return out;
}

ServiceManifest manifest_with(Names ops, std::vector<std::string> defaults) {
    ServiceManifest m;
    add_operation_permissions(m, ops);
    m.default_set = {"default", std::move(defaults)};
    return m;
}

// A core manifest whose default set allows only some of its operations.
ServiceManifest core_manifest(Names granted, Names others) {
    // For example, core:path passes eight operations and no others, so its default allows all
    // eight. The operations in "others" get permissions that only an explicit grant reaches.
    ServiceManifest m = manifest_with(granted, allow_ids(granted));
    add_operation_permissions(m, others);
    return m;
}

ServiceManifest fs_manifest() {
    ServiceManifest m;
    add_operation_permissions(
        m, {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
            "read_dir", "read_file", "read_text_file", "read_text_file_lines",
            "read_text_file_lines_next", "remove", "rename", "seek", "size",
            "start_accessing_security_scoped_resource", "stat",
            "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
            "write_file", "write_text_file"});
    // These lines replace allow lists created just above, so one permission covers several
    // operations. Reading lines also allows the "next" call, and allow-write-file also allows open
    // and write.
    m.permissions["allow-read-text-file-lines"].allow = {"read_text_file_lines",
                                                          "read_text_file_lines_next"};
    m.permissions["allow-write-file"].allow = {"write_file", "open", "write"};

    // Each group allows several operations with no scope. The three groups with empty lists allow
    // nothing, yet once reached they still create the fs global scope in Resolver::apply.
    const auto group = [&](std::string id, Names ops) {
        add_permission(m, {std::move(id), strings(ops), {}, {}, {}});
    };
    group("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                       "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
                       "lstat", "fstat", "exists", "watch", "unwatch"});
    group("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
    group("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                         "read_text_file_lines_next", "seek", "stat", "lstat", "fstat",
                         "exists"});
    group("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
    group("write-all", {"mkdir", "create", "copy_file", "remove", "rename", "truncate",
                        "ftruncate", "write", "write_file", "write_text_file"});
    group("write-files", {"create", "copy_file", "remove", "rename", "truncate", "ftruncate",
                          "write", "write_file", "write_text_file"});
    group("create-app-specific-dirs", {"mkdir"});
    group("read-app-specific-dirs-recursive", {"read_dir", "read_file", "read_text_file",
                                               "read_text_file_lines",
                                               "read_text_file_lines_next", "exists"});
    group("deny-webview-data-linux", {});
    group("deny-webview-data-windows", {});
    group("scope", {});

    // Three scope permissions and six sets per folder word.
    constexpr std::array<std::string_view, 5> kAppVariables = {
        "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    constexpr std::array<std::string_view, 24> kWords = {
        "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio",
        "cache", "config", "data", "desktop", "document", "download",
        "exe", "font", "home", "localdata", "log", "picture",
        "public", "resource", "runtime", "temp", "template", "video"};
    const auto scope_permissions = [&](std::string_view word,
                                       std::span<const std::string> variables) {
        std::vector<ScopeEntry> plain, index, recursive;
        for (const std::string& v : variables) {
            plain.push_back({{"path", v}});
            plain.push_back({{"path", v + "/*"}});
            index.push_back({{"path", v}});
            recursive.push_back({{"path", v}});
            recursive.push_back({{"path", v + "/**"}});
        }
        const std::string base = "scope-" + std::string(word);
        add_permission(m, {base, {}, {}, std::move(plain), {}});
        add_permission(m, {base + "-index", {}, {}, std::move(index), {}});
        add_permission(m, {base + "-recursive", {}, {}, std::move(recursive), {}});
        const std::string allow = "allow-" + std::string(word);
        add_set(m, allow + "-meta", {"read-meta", base + "-index"});
        add_set(m, allow + "-meta-recursive", {"read-meta", base + "-recursive"});
        add_set(m, allow + "-read", {"read-all", base});
        add_set(m, allow + "-read-recursive", {"read-all", base + "-recursive"});
        add_set(m, allow + "-write", {"write-all", base});
        add_set(m, allow + "-write-recursive", {"write-all", base + "-recursive"});
    };
    for (std::string_view word : kWords) {
        std::string variable = "$";
        // Subtracting 'a' and adding 'A' upper-cases only lowercase letters; every word here is
        // lowercase a to z, so "home" becomes "$HOME".
        for (char c : word) variable += static_cast<char>(c - 'a' + 'A');
        scope_permissions(word, std::span<const std::string>(&variable, 1));
    }
    const std::vector<std::string> app_variables(kAppVariables.begin(), kAppVariables.end());
    // "app" takes all five app variables at once, so scope-app allows each of them. It sits beside
    // the per-folder words such as "appdata", not in their place.
    scope_permissions("app", app_variables);

    add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
    // The default set grants no scope permission. It allows mkdir and the recursive reads, and
    // deny-default reaches only the two empty webview groups.
    m.default_set = {"default",
                     {"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                      "deny-default"}};
    return m;
}

// What resolving reaches, in the order it reaches it.
class Resolver {
public:
    Resolver(const PermissionCatalogue& catalogue, std::string_view window)
        : catalogue_(catalogue), window_(window) {}

    // The split is made at the last colon, so "core:path:default" names manifest "core:path" and
    // set "default", while "fs:allow-read-dir" names manifest "fs". Every failure throws and
    // abandons the whole resolution.
    void reach(std::string_view identifier, int depth = 0) {
        // The depth limit also stops sets that include one another: such a cycle throws once it
        // passes 16 levels instead of recursing without end.
        if (depth > 16) throw std::runtime_error("permission sets nest too deep at " + std::string(identifier));
        const std::size_t colon = identifier.rfind(':');
        if (colon == std::string_view::npos) {
            throw std::runtime_error("permission identifier without manifest: " + std::string(identifier));
        }
        const std::string manifest_name(identifier.substr(0, colon));
        const std::string name(identifier.substr(colon + 1));
        const auto manifest = catalogue_.manifests.find(manifest_name);
        if (manifest == catalogue_.manifests.end()) {
            throw std::runtime_error("unknown permission manifest: " + manifest_name);
        }
        const ServiceManifest& m = manifest->second;
        const PermissionSetEntry* set = nullptr;
        // "default" always means the default set. Otherwise a permission is looked up before a
        // set, so a permission wins over a set with the same name.
        if (name == "default") {
            set = &m.default_set;
        } else if (const auto p = m.permissions.find(name); p != m.permissions.end()) {
            apply(manifest_name, p->second);
            return;
        } else if (const auto s = m.permission_sets.find(name); s != m.permission_sets.end()) {
            set = &s->second;
        } else {
            throw std::runtime_error("unknown permission: " + std::string(identifier));
        }
        // Members are reached in listed order. A member without a colon stays in the current
        // manifest, e.g. fs's "deny-default" becomes "fs:deny-default". A member with a colon,
        // such as "core:path:default", is taken as written.
        for (const std::string& member : set->members) {
            if (member.find(':') != std::string::npos) {
                reach(member, depth + 1);
            } else {
                reach(manifest_name + ":" + member, depth + 1);
            }
        }
    }

    // Moves the table out, so call it once, after every reach.
    PermissionTable take() { return std::move(table_); }

private:
    void apply(const std::string& manifest, const PermissionEntry& entry) {
        // Manifest names become service names in addresses: "core:window" gives "window", so
        // operation "title" lands at "plugin:window|title". Other manifests keep their names.
        const std::string service = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
        // Every reached operation gets one local-context grant for the single window label, with
        // no web view patterns and no command scope. Reaching an operation twice adds a second
        // equal grant; process:allow-restart does this by being both in process:default and in the
        // grant list.
        const CommandGrant grant{ExecutionContext::local, {}, {window_}, {}, std::nullopt};
        for (const std::string& op : entry.allow) {
            table_.allowed["plugin:" + service + "|" + op].push_back(grant);
        }
        for (const std::string& op : entry.deny) {
            table_.denied["plugin:" + service + "|" + op].push_back(grant);
        }
        // Any permission with an empty allow list, including every deny-<op>, touches the
        // service's scope, even when it has no entries. Repeated reaches append the same entries
        // again.
        if (entry.allow.empty()) {
            // The scope exists once such a permission is reached, even without entries.
            ServiceScope& scope = table_.global_scopes[service];
            if (entry.scope_allow) {
                scope.allow.insert(scope.allow.end(), entry.scope_allow->begin(), entry.scope_allow->end());
            }
            if (entry.scope_deny) {
                scope.deny.insert(scope.deny.end(), entry.scope_deny->begin(), entry.scope_deny->end());
            }
        }
    }

    const PermissionCatalogue& catalogue_;
    std::string window_;
    PermissionTable table_;
};

}  // namespace

PermissionCatalogue build_permission_catalogue() {
    PermissionCatalogue c;
    auto& ms = c.manifests;

    // core has no permissions of its own. Its default only forwards to the nine core manifests'
    // defaults, each named in full.
    ServiceManifest core;
    core.default_set = {"default",
                        {"core:path:default", "core:event:default", "core:window:default",
                         "core:webview:default", "core:app:default", "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"}};
    ms["core"] = std::move(core);

    ms["core:app"] = core_manifest(
        {"version", "name", "identifier", "host_version", "bundle_type", "register_listener",
         "remove_listener", "supports_multiple_windows"},
        {"app_show", "app_hide", "default_window_icon", "fetch_data_store_identifiers",
         "remove_data_store", "set_app_theme", "set_dock_visibility"});
    // Here the default list is written out by hand, so its order sets the order in which these
    // grants are added.
    ms["core:event"] = manifest_with({"emit", "emit_to", "listen", "unlisten"},
                                     allow_ids({"listen", "unlisten", "emit", "emit_to"}));
    ms["core:image"] = manifest_with({"from_bytes", "from_path", "new", "rgba", "size"},
                                     allow_ids({"new", "from_bytes", "from_path", "rgba", "size"}));
    ms["core:menu"] = core_manifest(
        {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
         "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
         "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
         "set_checked", "set_enabled", "set_icon", "set_text", "text"},
        {});
    ms["core:path"] = core_manifest({"basename", "dirname", "extname", "is_absolute", "join",
                                     "normalize", "resolve", "resolve_directory"},
                                    {});
    ms["core:resources"] = core_manifest({"close"}, {});
    ms["core:tray"] = core_manifest(
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
         "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
         "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        {});
    ms["core:webview"] = core_manifest(
        {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "print",
         "reparent", "set_webview_auto_resize", "set_webview_background_color",
         "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom",
         "webview_close", "webview_hide", "webview_show"});
    ms["core:window"] = core_manifest(
        {"activity_name", "available_monitors", "current_monitor", "cursor_position",
         "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
         "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
         "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
         "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"},
        // No setter is granted.
        {"center", "close", "create", "destroy", "hide", "maximize", "minimize",
         "request_user_attention", "set_always_on_bottom", "set_always_on_top",
         "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
         "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
         "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus",
         "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events",
         "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
         "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
         "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar",
         "set_theme", "set_title", "set_title_bar_style", "set_visible_on_all_workspaces",
         "show", "start_dragging", "start_resize_dragging", "toggle_maximize", "unmaximize",
         "unminimize"});

    // ask and confirm are forms of message.
    ServiceManifest dialog = manifest_with({"message", "open", "save"},
                                           {"allow-message", "allow-save", "allow-open"});
    // ask and confirm have their own identifiers but both act on the message operation, so
    // allowing either adds a grant at "plugin:dialog|message".
    for (std::string_view form : {"ask", "confirm"}) {
        add_permission(dialog, {"allow-" + std::string(form), {"message"}, {}, {}, {}});
        add_permission(dialog, {"deny-" + std::string(form), {}, {"message"}, {}, {}});
    }
    ms["dialog"] = std::move(dialog);

    ms["fs"] = fs_manifest();

    ServiceManifest opener =
        manifest_with({"open_path", "open_url", "reveal_item_in_dir"},
                      {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    // Allows no operation, so reaching it through the opener default only adds these url patterns
    // to the opener's global scope.
    add_permission(opener, {"allow-default-urls",
                            {},
                            {},
                            std::vector<ScopeEntry>{{{"url", "mailto:*"}},
                                                    {{"url", "tel:*"}},
                                                    {{"url", "http://*"}},
                                                    {{"url", "https://*"}}},
                            {}});
    ms["opener"] = std::move(opener);

    ms["process"] = manifest_with({"exit", "restart"}, {"allow-exit", "allow-restart"});
    // The shell default allows only open; execute, kill, spawn and stdin_write need an explicit
    // grant.
    ms["shell"] = manifest_with({"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"});
    ms["updater"] = manifest_with({"check", "download", "install", "download_and_install"},
                                  {"allow-check", "allow-download", "allow-install",
                                   "allow-download-and-install"});
    return c;
}

std::span<const std::string_view> product_grants() {
    // The array is static, so the returned span stays valid for the whole program. Some entries
    // repeat what a default already reaches, such as shell:allow-open.
    static constexpr std::array<std::string_view, 12> kGrants = {
        "core:default",        "dialog:default",      "fs:default",
        "opener:default",      "process:default",     "shell:default",
        "updater:default",     "fs:allow-read-dir",   "fs:allow-read-file",
        "fs:allow-write-file", "process:allow-restart", "shell:allow-open"};
    return kGrants;
}

PermissionTable resolve_permissions(const PermissionCatalogue& catalogue,
                                    std::span<const std::string_view> grants,
                                    std::string_view window_label) {
    Resolver resolver(catalogue, window_label);
    // Grants are reached in list order. An exception from any one of them propagates, and no table
    // is returned.
    for (std::string_view grant : grants) resolver.reach(grant);
    return resolver.take();
}

bool label_matches(std::string_view pattern, std::string_view label) {
    return wildcard_match(pattern, label, true);
}

std::expected<void, CallError> PermissionAuthority::check(std::string_view address,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          bool local_page) const {
    const auto refused = [&] {
        return fail(ErrorKind::forbidden,
                    "Command " + std::string(address) + " not allowed by ACL");
    };
    // The denied map is checked first, so a denied address is refused even when a grant allows it.
    // With the product grants no deny-<op> permission is reached, so this map stays empty.
    if (table.denied.contains(address)) return refused();
    // The transparent comparator lets the string_view address be looked up without building a
    // string.
    const auto entry = table.allowed.find(address);
    if (entry == table.allowed.end()) return refused();
    // For example, "plugin:fs|read_dir" called from a local page in window "main" matches the
    // grant whose window pattern is "main". No grant built here has web view patterns, so the
    // window label decides.
    for (const CommandGrant& grant : entry->second) {
        // Remote grants would match the page's address; no remote page reaches this check.
        if (grant.context != ExecutionContext::local || !local_page) continue;
        const auto matches = [](std::string_view label) {
            return [label](const std::string& p) { return label_matches(p, label); };
        };
        if (std::ranges::any_of(grant.webview_patterns, matches(webview_label)) ||
            std::ranges::any_of(grant.window_patterns, matches(window_label))) {
            return {};
        }
    }
    return refused();
}

const ServiceScope* PermissionAuthority::global_scope(std::string_view service) const {
    // The returned pointer refers into the table and stays valid while the authority exists and
    // its table is unchanged.
    const auto it = table.global_scopes.find(service);
    return it == table.global_scopes.end() ? nullptr : &it->second;
}

PermissionAuthority build_permission_authority() {
    PermissionAuthority authority;
    // Resolution comes before the grant below, because assigning the resolved table would replace
    // anything added earlier. The resolver keeps its reference to authority.catalogue only for the
    // duration of the call.
    authority.catalogue = build_permission_catalogue();
    authority.table = resolve_permissions(authority.catalogue, product_grants(), "main");
    // Added by the team on top of the resolved grants: the main window may show a folder in the
    // file manager. The opener service limits it to folders picked during this run.
    authority.table.allowed["plugin:opener|open_path"].push_back(
        CommandGrant{ExecutionContext::local, {}, {"main"}, {}, std::nullopt});
    return authority;
}

}  // namespace velorin

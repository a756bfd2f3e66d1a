#pragma once
// The record the host runs with: everything fixed when the program was built.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_table.hpp"
#include "permissions.hpp"
#include "semver.hpp"
#include "url.hpp"

namespace velorin {

/// The settings record of one window; every key the product does not set keeps its default.
struct MainWindowSettings {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = "Velorin window";
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    enum class Theme { light, dark };
    std::optional<Theme> theme;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<std::array<std::uint8_t, 4>> background_color;
    bool javascript_disabled = false;
    std::optional<std::string> data_directory;
    enum class ScrollBarStyle { standard, fluent_overlay };
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::standard;
    // Keys that carry nothing for this window.
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<bool> background_throttling;
    bool disable_input_accessory_view = false;
};

struct BuildSettings {
    ParsedUrl dev_url;
    std::string frontend_dist;
    std::vector<std::string> installer_icons;
    std::optional<std::string> webview_fixed_runtime_folder;  // none: the installed runtime
};

struct AppConfiguration {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<MainWindowSettings> windows;
    std::optional<std::string> content_security_policy;  // none
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<std::pair<std::string, std::string>> extra_headers;
    bool with_global_api = true;
    bool tray_icon = false;
    std::map<std::string, nlohmann::json> service_settings;
    BuildSettings build;
};

struct ProductIdentity {
    std::string name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

/// 32 x 32 RGBA pixels, not premultiplied, rows top to bottom.
struct WindowIcon {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// The scripts run in every page of the main window before the page's own, in order.
using PageApiScripts = std::span<const std::string_view>;

struct CompiledContext {
    AppConfiguration configuration;
    AssetTable page_files;
    WindowIcon window_icon;
    std::optional<WindowIcon> application_icon;  // none
    ProductIdentity identity;
    bool page_isolation = false;  // none: calls reach the host directly
    PermissionAuthority permissions;
    PageApiScripts page_api_scripts;
};

/// The constants the build compiled in; the generated sources define them.
namespace generated {
AssetTableState asset_table_state();
WindowIcon window_icon();
PageApiScripts page_api_scripts();
}  // namespace generated

/// Makes the whole record from the page-file table state; throws on a malformed constant.
CompiledContext build_compiled_context(AssetTableState page_files);

/// The build-time update endpoint template, public key and package kind.
struct UpdaterBuildSettings {
    std::string_view endpoint;
    std::string_view pubkey;
    std::string_view package_kind;
};
UpdaterBuildSettings updater_build_settings();

}  // namespace velorin

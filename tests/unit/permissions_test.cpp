/*
 * Checks the authority returned by `build_permission_authority`: its allowed table against a
 * literal address list, grant shapes, global scopes and the manifest catalogue, then how `check`
 * decides. `authority()` builds it once and every test shares it. The last test builds a small
 * authority by hand to reach the denied map, pattern matching and remote grants.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "call_error_printing.hpp"
#include "compiled_context.hpp"
#include "permissions.hpp"

namespace velorin {
namespace {

// Every address the page's main window may call, as the product grants them.
const std::vector<std::string> kExpectedAddresses = {
    // app
    "plugin:app|bundle_type", "plugin:app|host_version", "plugin:app|identifier",
    "plugin:app|name", "plugin:app|register_listener", "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows", "plugin:app|version",
    // dialog
    "plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
    // event
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    // fs
    "plugin:fs|exists", "plugin:fs|mkdir", "plugin:fs|open", "plugin:fs|read_dir",
    "plugin:fs|read_file", "plugin:fs|read_text_file", "plugin:fs|read_text_file_lines",
    "plugin:fs|read_text_file_lines_next", "plugin:fs|write", "plugin:fs|write_file",
    // image
    "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
    "plugin:image|size",
    // menu
    "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
    "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
    "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
    "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp", "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
    "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
    // opener
    "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir",
    // path
    "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve",
    "plugin:path|resolve_directory",
    // process
    "plugin:process|exit", "plugin:process|restart",
    // resources
    "plugin:resources|close",
    // shell
    "plugin:shell|open",
    // tray
    "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path", "plugin:tray|set_title", "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    // updater
    "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
    "plugin:updater|install",
    // webview
    "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position", "plugin:webview|webview_size",
    // window
    "plugin:window|activity_name", "plugin:window|available_monitors",
    "plugin:window|current_monitor", "plugin:window|cursor_position",
    "plugin:window|get_all_windows", "plugin:window|inner_position", "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled",
    "plugin:window|is_focused", "plugin:window|is_fullscreen", "plugin:window|is_maximizable",
    "plugin:window|is_maximized", "plugin:window|is_minimizable", "plugin:window|is_minimized",
    "plugin:window|is_resizable", "plugin:window|is_visible", "plugin:window|monitor_from_point",
    "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|theme",
    "plugin:window|title",
};

// Addresses expected to carry two grants; every other address must carry exactly one.
const std::set<std::string> kDoubled = {"plugin:fs|read_dir", "plugin:fs|read_file",
                                        "plugin:process|restart", "plugin:shell|open"};

// A function-local static, built on first use and reused by all tests; a throw while building
// reaches the first test that calls it.
const PermissionAuthority& authority() {
    static const PermissionAuthority a = build_permission_authority();
    return a;
}

// The literal list's size is checked first, so an edit to the list fails apart from a table
// mismatch. open_path is granted without appearing in the list. The sorted comparison relies on
// the table yielding addresses in sorted order.
TEST(PermissionTable, HoldsExactlyTheGrantedAddressesPlusOpenPath) {
    std::vector<std::string> expected = kExpectedAddresses;
    ASSERT_EQ(expected.size(), 114u) << "the literal list itself";
    expected.push_back("plugin:opener|open_path");
    std::ranges::sort(expected);

    std::vector<std::string> actual;
    for (const auto& [address, grants] : authority().table.allowed) actual.push_back(address);
    EXPECT_EQ(actual, expected);
}

TEST(PermissionTable, EveryGrantIsLocalToMainAndOnlyTheFourAreDoubled) {
    // A local grant with an empty URL, window patterns {"main"}, no webview patterns and no final
    // value. Every grant must equal it, so both grants of a doubled address are identical.
    const CommandGrant main_only{ExecutionContext::local, {}, {"main"}, {}, std::nullopt};
    for (const auto& [address, grants] : authority().table.allowed) {
        SCOPED_TRACE(address);
        EXPECT_EQ(grants.size(), kDoubled.contains(address) ? 2u : 1u);
        for (const CommandGrant& g : grants) EXPECT_EQ(g, main_only);
    }
}

// Nothing is denied and no command has its own scope. Of the two global scopes, fs is empty and
// opener allows four URL patterns. A service without one, such as shell, gives nullptr.
TEST(PermissionTable, ScopesAndDeniedMap) {
    const PermissionTable& t = authority().table;
    EXPECT_TRUE(t.denied.empty());
    EXPECT_TRUE(t.command_scopes.empty());
    ASSERT_EQ(t.global_scopes.size(), 2u);
    ASSERT_NE(authority().global_scope("fs"), nullptr);
    EXPECT_EQ(*authority().global_scope("fs"), ServiceScope{});
    const ServiceScope* opener = authority().global_scope("opener");
    ASSERT_NE(opener, nullptr);
    const std::vector<ScopeEntry> urls = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    EXPECT_EQ(opener->allow, urls);
    EXPECT_TRUE(opener->deny.empty());
    EXPECT_EQ(authority().global_scope("shell"), nullptr);
}

// The context built from the generated asset table carries the same authority: 115 addresses (the
// 114 listed plus open_path) and 16 manifests.
TEST(PermissionTable, TheCompiledContextCarriesIt) {
    const CompiledContext ctx = build_compiled_context(generated::asset_table_state());
    EXPECT_EQ(ctx.permissions.table.allowed.size(), 115u);
    EXPECT_EQ(ctx.permissions.catalogue.manifests.size(), 16u);
}

// Expected shape of one manifest: counts of permissions and of sets, and its default members.
struct ManifestCounts {
    std::string name;
    std::size_t permissions;
    std::size_t sets;
    std::vector<std::string> default_members;
};

// Default members are compared in full only when listed. Manifests listed with none (menu, path,
// tray, window) are checked by count at the end.
TEST(PermissionCatalogue, SixteenManifestsWithTheirCountsAndDefaultSets) {
    const std::vector<ManifestCounts> expected = {
        {"core", 0, 0,
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app", 30, 0,
         {"allow-version", "allow-name", "allow-identifier", "allow-host-version",
          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
          "allow-supports-multiple-windows"}},
        {"core:event", 8, 0, {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
        {"core:image", 10, 0,
         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
        {"core:menu", 44, 0, {}},
        {"core:path", 16, 0, {}},
        {"core:resources", 2, 0, {"allow-close"}},
        {"core:tray", 24, 0, {}},
        {"core:webview", 36, 0,
         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
          "allow-internal-toggle-devtools"}},
        {"core:window", 156, 0, {}},
        {"dialog", 10, 0, {"allow-message", "allow-save", "allow-open"}},
        {"fs", 140, 151,
         {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
        {"opener", 7, 0, {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
        {"process", 4, 0, {"allow-exit", "allow-restart"}},
        {"shell", 10, 0, {"allow-open"}},
        {"updater", 8, 0,
         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
    };
    const PermissionCatalogue& c = authority().catalogue;
    // The size check comes first, so a missing or extra manifest fails before the lookups by name.
    ASSERT_EQ(c.manifests.size(), expected.size());
    for (const ManifestCounts& e : expected) {
        SCOPED_TRACE(e.name);
        const auto it = c.manifests.find(e.name);
        // ASSERT ends the test here, since `it->second` below would be invalid.
        ASSERT_NE(it, c.manifests.end());
        EXPECT_EQ(it->second.permissions.size(), e.permissions);
        EXPECT_EQ(it->second.permission_sets.size(), e.sets);
        EXPECT_EQ(it->second.default_set.identifier, "default");
        if (!e.default_members.empty()) EXPECT_EQ(it->second.default_set.members, e.default_members);
        // Every operation permission comes as a pair, and no entry carries a description.
        for (const auto& [id, p] : it->second.permissions) {
            EXPECT_EQ(id, p.identifier);
            // `substr(6)` drops the six letters of "allow-", so "allow-read-file" needs
            // "deny-read-file". Permissions with an empty allow list need no twin.
            if (id.starts_with("allow-") && !p.allow.empty()) {
                EXPECT_TRUE(it->second.permissions.contains("deny-" + id.substr(6))) << id;
            }
        }
    }
    // Counted defaults: every allow- permission of menu, path and tray; 28 window queries.
    EXPECT_EQ(c.manifests.at("core:menu").default_set.members.size(), 22u);
    EXPECT_EQ(c.manifests.at("core:path").default_set.members.size(), 8u);
    EXPECT_EQ(c.manifests.at("core:tray").default_set.members.size(), 12u);
    EXPECT_EQ(c.manifests.at("core:window").default_set.members.size(), 28u);
}

// A permission may allow several commands ("allow-write-file" covers three). A set lists other
// permissions and sets by name, and scope entries are paths written with `$` variables.
TEST(PermissionCatalogue, FsExceptionsGroupsAndScopeEntries) {
    const ServiceManifest& fs = authority().catalogue.manifests.at("fs");
    EXPECT_EQ(fs.permissions.at("allow-write-file").allow,
              (std::vector<std::string>{"write_file", "open", "write"}));
    EXPECT_EQ(fs.permissions.at("allow-read-text-file-lines").allow,
              (std::vector<std::string>{"read_text_file_lines", "read_text_file_lines_next"}));
    EXPECT_EQ(fs.permissions.at("write-files").allow.size(), 9u);
    EXPECT_EQ(fs.permissions.at("read-all").allow.size(), 14u);
    EXPECT_EQ(fs.permission_sets.at("allow-desktop-read-recursive").members,
              (std::vector<std::string>{"read-all", "scope-desktop-recursive"}));
    EXPECT_EQ(fs.permission_sets.at("deny-default").members,
              (std::vector<std::string>{"deny-webview-data-linux", "deny-webview-data-windows"}));

    // Counts allow-scope entries over all fs permissions; none may carry a deny scope.
    std::size_t entries = 0;
    for (const auto& [id, p] : fs.permissions) {
        if (p.scope_allow) entries += p.scope_allow->size();
        EXPECT_FALSE(p.scope_deny.has_value()) << id;
    }
    EXPECT_EQ(entries, 145u);
    EXPECT_EQ(*fs.permissions.at("scope-home-recursive").scope_allow,
              (std::vector<ScopeEntry>{{{"path", "$HOME"}}, {{"path", "$HOME/**"}}}));
    const auto& app = *fs.permissions.at("scope-app-index").scope_allow;
    EXPECT_EQ(app, (std::vector<ScopeEntry>{{{"path", "$APPCONFIG"}}, {{"path", "$APPDATA"}},
                                            {{"path", "$APPLOCALDATA"}}, {{"path", "$APPCACHE"}},
                                            {{"path", "$APPLOG"}}}));

    const ServiceManifest& dialog = authority().catalogue.manifests.at("dialog");
    // Three dialog permissions all map to the single "message" command.
    for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
        EXPECT_EQ(dialog.permissions.at(id).allow, std::vector<std::string>{"message"}) << id;
    }
}

TEST(PermissionCatalogue, AnUnknownGrantFailsTheResolution) {
    const std::array<std::string_view, 1> grants = {"fs:allow-teleport"};
    // An unknown permission name in the grant list throws rather than being skipped.
    EXPECT_THROW(resolve_permissions(authority().catalogue, grants, "main"), std::runtime_error);
}

struct CheckCase {
    std::string address;
    std::string window;
    bool local;
    bool allowed;
};

// The window label matches exactly and case-sensitively, and the page must be local. The address
// must match exactly too, trailing space and case included, and a bare service name is refused.
// Every refusal gives the same `forbidden` message with the address in it.
TEST(PermissionCheck, AllowsOnlyListedAddressesFromTheMainWindowsLocalPage) {
    const std::vector<CheckCase> cases = {
        {"plugin:fs|read_file", "main", true, true},
        {"plugin:fs|read_dir", "main", true, true},  // two grants, one answer
        {"plugin:opener|open_path", "main", true, true},
        {"plugin:tray|new", "main", true, true},  // passes; no tray service answers it
        {"plugin:fs|read_file", "second", true, false},
        {"plugin:fs|read_file", "mainx", true, false},
        {"plugin:fs|read_file", "Main", true, false},
        {"plugin:fs|read_file", "", true, false},
        {"plugin:fs|read_file", "main", false, false},
        {"plugin:fs|remove", "main", true, false},
        {"plugin:FS|read_file", "main", true, false},
        {"plugin:fs|read_file ", "main", true, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:shell|execute", "main", true, false},
        {"plugin:fs", "main", true, false},
        {"", "main", true, false},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.address + " from " + c.window);
        // The same label serves as both window and webview label here.
        const auto result = authority().check(c.address, c.window, c.window, c.local);
        if (c.allowed) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), (CallError{ErrorKind::forbidden,
                                                 "Command " + c.address + " not allowed by ACL"}));
        }
    }
}

// "*" matches any run, the empty one too ("ma*" takes "main" and "maison" but not "xmain"). "?"
// matches exactly one character. A denied entry overrides a matching allowed grant for the same
// address.
TEST(PermissionCheck, DeniedMapWinsAndWebviewPatternsMatchToo) {
    PermissionAuthority a;
    const CommandGrant by_window{ExecutionContext::local, {}, {"ma*"}, {}, std::nullopt};
    const CommandGrant by_webview{ExecutionContext::local, {}, {}, {"pane-?"}, std::nullopt};
    const CommandGrant remote{ExecutionContext::remote, "https://*", {"*"}, {}, std::nullopt};
    a.table.allowed["plugin:x|a"] = {by_window};
    a.table.allowed["plugin:x|b"] = {by_webview};
    a.table.allowed["plugin:x|c"] = {by_window};
    a.table.allowed["plugin:x|r"] = {remote};
    a.table.denied["plugin:x|c"] = {by_window};

    EXPECT_TRUE(a.check("plugin:x|a", "main", "other", true));
    EXPECT_TRUE(a.check("plugin:x|a", "maison", "other", true));
    EXPECT_FALSE(a.check("plugin:x|a", "xmain", "other", true));
    EXPECT_TRUE(a.check("plugin:x|b", "w", "pane-1", true));
    EXPECT_FALSE(a.check("plugin:x|b", "w", "pane-12", true));
    // Read with `error()` directly, since this call must fail.
    EXPECT_EQ(a.check("plugin:x|c", "main", "main", true).error(),
              (CallError{ErrorKind::forbidden, "Command plugin:x|c not allowed by ACL"}));
    // Neither a local page nor an unknown remote address satisfies a remote grant.
    EXPECT_FALSE(a.check("plugin:x|r", "main", "main", true));
    EXPECT_FALSE(a.check("plugin:x|r", "main", "main", false));
}

}  // namespace
}  // namespace velorin

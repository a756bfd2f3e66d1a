/*
 * Checks that the compiled context built from the generated asset table holds the expected
 * configuration, identity, main window and service settings. It then exercises the updater
 * settings reader, command dispatch through an Application, service list ordering and semantic
 * version parsing and precedence. Each test builds its own context through real_context, so no
 * state passes between tests. The dispatch test reads its outcome right after dispatch returns, so
 * it relies on the services it calls answering synchronously.
 */
#include <gtest/gtest.h>

#include "application.hpp"
#include "call_error_printing.hpp"
#include "compiled_context.hpp"
#include "native_services.hpp"
#include "updater_settings.hpp"

namespace velorin {
namespace {

// Builds a new context from the generated asset table on every call, so each test owns its copy.
CompiledContext real_context() { return build_compiled_context(generated::asset_table_state()); }

TEST(CompiledContext, ConfigurationAndIdentityHoldTheProductValues) {
    const CompiledContext ctx = real_context();
    const AppConfiguration& c = ctx.configuration;
    EXPECT_EQ(c.product_name, "Velorin");
    EXPECT_EQ(c.version, "2.1.2");
    EXPECT_EQ(c.identifier, "fr.marvessa.velorin");
    EXPECT_FALSE(c.content_security_policy.has_value());
    EXPECT_FALSE(c.freeze_prototype);
    EXPECT_FALSE(c.asset_protocol_enabled);
    EXPECT_TRUE(c.extra_headers.empty());
    EXPECT_TRUE(c.with_global_api);
    EXPECT_FALSE(c.tray_icon);
    // The dev URL is stored split into scheme, host and port, each as a string, so the port is
    // compared as text.
    EXPECT_EQ(c.build.dev_url.scheme, "http");
    EXPECT_EQ(c.build.dev_url.host, "localhost");
    EXPECT_EQ(c.build.dev_url.port, "1420");
    EXPECT_EQ(c.build.frontend_dist, "../dist");
    // Vector equality compares element by element, so the installer icon paths must also keep this
    // order.
    EXPECT_EQ(c.build.installer_icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                        "icons/128x128@2x.png", "icons/icon.icns",
                                        "icons/icon.ico"}));
    EXPECT_FALSE(c.build.webview_fixed_runtime_folder.has_value());

    // The identity's version is the parsed form of the configured version text. For example, 2.1.2
    // gives major 2, minor 1 and patch 2, with empty prerelease and build parts, and to_string
    // gives the same text back.
    EXPECT_EQ(ctx.identity.name, "Velorin");
    EXPECT_EQ(ctx.identity.version.major, 2u);
    EXPECT_EQ(ctx.identity.version.minor, 1u);
    EXPECT_EQ(ctx.identity.version.patch, 2u);
    EXPECT_TRUE(ctx.identity.version.pre.empty());
    EXPECT_TRUE(ctx.identity.version.build.empty());
    EXPECT_EQ(ctx.identity.version.to_string(), "2.1.2");
    EXPECT_EQ(ctx.identity.authors, "you");
    EXPECT_EQ(ctx.identity.package_name, "velorin-v2");
    // page_files is checked only by looking up the root page, so the asset table must hold an
    // entry for that path.
    EXPECT_FALSE(ctx.application_icon.has_value());
    EXPECT_FALSE(ctx.page_isolation);
    EXPECT_TRUE(ctx.page_files.find_asset("/index.html").has_value());
}

TEST(CompiledContext, OneMainWindowWithTheFiveSetKeysAndDefaultsElsewhere) {
    const CompiledContext ctx = real_context();
    // ASSERT rather than EXPECT, so front() is never called on an empty window list.
    ASSERT_EQ(ctx.configuration.windows.size(), 1u);
    const MainWindowSettings& w = ctx.configuration.windows.front();
    EXPECT_EQ(w.title, "Velorin");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 720);
    EXPECT_EQ(w.min_width, 860);
    EXPECT_EQ(w.min_height, 580);
    // Everything else is the record's default.
    MainWindowSettings defaults;
    defaults.title = w.title;
    defaults.width = w.width;
    defaults.height = w.height;
    defaults.min_width = w.min_width;
    defaults.min_height = w.min_height;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    // The flags are checked as one conjunction, so a failure shows only that some flag in the
    // group differs, not which one.
    EXPECT_TRUE(w.create && w.drag_drop_enabled && w.resizable && w.maximizable &&
                w.minimizable && w.closable && w.focus && w.focusable && w.visible &&
                w.decorations && w.shadow);
    EXPECT_FALSE(w.center || w.fullscreen || w.transparent || w.maximized ||
                 w.always_on_bottom || w.always_on_top || w.visible_on_all_workspaces ||
                 w.content_protected || w.skip_taskbar || w.incognito ||
                 w.zoom_hotkeys_enabled || w.browser_extensions_enabled ||
                 w.use_https_scheme || w.javascript_disabled);
    // Every field here must convert to false; any one that converts to true fails the whole check.
    EXPECT_FALSE(w.x || w.y || w.max_width || w.max_height || w.user_agent || w.theme ||
                 w.devtools || w.data_directory || w.proxy_url || w.parent ||
                 w.additional_browser_args || w.background_color || w.window_classname);
    EXPECT_EQ(w.scroll_bar_style, MainWindowSettings::ScrollBarStyle::standard);
}

TEST(CompiledContext, UpdaterSettingsAreTheOnlyServiceEntry) {
    const CompiledContext ctx = real_context();
    const auto& settings = ctx.configuration.service_settings;
    ASSERT_EQ(settings.size(), 1u);
    const nlohmann::json& updater = settings.at("updater");
    EXPECT_EQ(updater.at("active"), true);
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    const std::string endpoint = updater.at("endpoints")[0];
    // Only the scheme and the placeholder tail are checked, and the endpoint is streamed so a
    // failure shows its actual value.
    EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
    EXPECT_TRUE(endpoint.ends_with("/updater/{{target}}/{{arch}}/{{current_version}}")) << endpoint;
    // Only the key's length, 152 characters, is checked, not its content.
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
    // The reader takes a pointer to the entry and returns a result whose error() is a message
    // string.
    auto read = read_updater_settings(&updater);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->endpoints.size(), 1u);
}

// A JSON settings entry paired with the message prefix its reading must fail with.
struct UpdaterCase {
    const char* json;
    const char* error;  // null: accepted
};

TEST(UpdaterSettings, ReadingRefusesWhatTheUpdaterCannotUse) {
    // Extra keys such as x are accepted, and so is a missing endpoints list; a missing pubkey is
    // refused. The scheme check ignores case, so HTTPS passes, while http and ftp fail. An
    // unparsable URL and a non-string endpoint each fail with their own message.
    const UpdaterCase cases[] = {
        {R"({"pubkey":"k","endpoints":["https://u.example/{{target}}"],"active":true,"x":1})",
         nullptr},
        {R"({"pubkey":"k"})", nullptr},
        {R"({"endpoints":["https://u.example/"]})",
         "invalid settings entry `updater`: missing field `pubkey`"},
        {R"({"pubkey":"k","endpoints":["http://u.example/"]})",
         "invalid settings entry `updater`: The configured updater endpoint must use a secure "
         "protocol like `https`."},
        {R"({"pubkey":"k","endpoints":["HTTPS://u.example/"]})", nullptr},
        {R"({"pubkey":"k","endpoints":["ftp://u.example/"]})",
         "invalid settings entry `updater`: The configured updater endpoint must use a secure "
         "protocol like `https`."},
        {R"({"pubkey":"k","endpoints":["not a url"]})", "invalid settings entry `updater`: invalid URL"},
        {R"({"pubkey":"k","endpoints":[3]})", "invalid settings entry `updater`: every endpoint"},
    };
    for (const UpdaterCase& c : cases) {
        // Attaches the case's JSON to any failure raised in this iteration.
        SCOPED_TRACE(c.json);
        const nlohmann::json entry = nlohmann::json::parse(c.json);
        auto result = read_updater_settings(&entry);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value()) << result.error();
        } else {
            // Stops the test here so error() is never read from a successful result.
            ASSERT_FALSE(result.has_value());
            // starts_with lets the reader append detail after the expected prefix.
            EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
        }
    }
    // A null pointer, meaning no updater entry at all, is refused too.
    EXPECT_FALSE(read_updater_settings(nullptr).has_value());
}

class NullHost final : public HostControl {
public:
    void request_exit(int code) override { exit_code = code; }
    void request_restart() override { restarted = true; }
    int exit_code = -1;
    bool restarted = false;
};

// Dispatches one call and returns whatever the responder received. The preset internal failure is
// returned if the responder has not run by the time dispatch returns, so this helper only suits
// services that answer synchronously.
CallOutcome call_now(Application& app, std::string_view address, nlohmann::json args = {}) {
    CallOutcome result = fail(ErrorKind::internal, "no answer");
    CallRequest request;
    // The default argument is a null json, so when no arguments are given the request keeps its
    // own default args.
    if (!args.is_null()) request.args = std::move(args);
    // The parsed address is dereferenced without a check, so every address passed in must be well
    // formed.
    app.dispatch(*parse_command_address(address), std::move(request),
                 [&](CallOutcome outcome) { result = std::move(outcome); });
    return result;
}

TEST(AppService, AnswersNameVersionIdentifier) {
    ServiceList services;
    // Native services go into the list first, core services are registered after the Application
    // is built, and initialise_native_services runs last. Each step must succeed.
    for (auto& s : make_native_services()) services.add(std::move(s));
    Application app(real_context(), std::move(services));
    for (auto& s : make_core_services(app)) ASSERT_TRUE(app.register_core_service(std::move(s)));
    ASSERT_TRUE(app.initialise_native_services());

    const std::pair<std::string_view, std::string_view> answers[] = {
        {"plugin:app|name", "Velorin"},
        {"plugin:app|version", "2.1.2"},
        {"plugin:app|identifier", "fr.marvessa.velorin"},
    };
    for (const auto& [address, expected] : answers) {
        const CallOutcome out = call_now(app, address);
        ASSERT_TRUE(out.has_value()) << address;
        EXPECT_EQ(std::get<nlohmann::json>(*out), expected) << address;
    }
    // tray is not a registered service, so the error names the plugin. fs is registered but has no
    // copy_file, so the error names the command instead.
    EXPECT_EQ(call_now(app, "plugin:tray|new").error(),
              (CallError{ErrorKind::unknown_command, "plugin tray not found"}));
    EXPECT_EQ(call_now(app, "plugin:fs|copy_file").error(),
              (CallError{ErrorKind::unknown_command, "Command copy_file not found"}));
}

TEST(ServiceList, RegistrationOrderAndReplaceAndAppend) {
    ServiceList list;
    for (auto& s : make_native_services()) list.add(std::move(s));
    // add keeps insertion order.
    EXPECT_EQ(list.names(), (std::vector<std::string>{"opener", "dialog", "fs", "shell",
                                                      "updater", "process"}));
    // Adding a name that is already present removes the old entry and appends the new one at the
    // end, so dialog moves from second place to last.
    list.add(std::make_unique<Service>("dialog"));
    EXPECT_EQ(list.names(), (std::vector<std::string>{"opener", "fs", "shell", "updater",
                                                      "process", "dialog"}));
    // find returns null for a name that was never added.
    EXPECT_EQ(list.find("nope"), nullptr);
}

// Core services register into an application with no native services, and tray is not among them.
TEST(CoreServices, RegisteredInTheirOrderWithoutTray) {
    Application app(real_context(), ServiceList{});
    for (auto& s : make_core_services(app)) ASSERT_TRUE(app.register_core_service(std::move(s)));
    EXPECT_EQ(app.core_services().names(),
              (std::vector<std::string>{"path", "event", "window", "webview", "app", "resources",
                                        "image", "menu", "channel"}));
}

TEST(Semver, ParsesAndOrders) {
    // Refused in turn: a missing patch part, a leading zero, an empty prerelease after the hyphen
    // and a leading v.
    EXPECT_FALSE(parse_semver("2.1").has_value());
    EXPECT_FALSE(parse_semver("02.1.2").has_value());
    EXPECT_FALSE(parse_semver("2.1.2-").has_value());
    EXPECT_FALSE(parse_semver("v2.1.2").has_value());
    // Each string must rank strictly below the next. A prerelease ranks below its release, numeric
    // identifiers rank below alphanumeric ones, and numbers compare by value, so beta.2 comes
    // before beta.11 and 2.1.2 before 2.1.10.
    const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                               "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                               "1.1.0", "2.1.2", "2.1.10", "10.0.0"};
    // Writing the bound as i + 1 < size visits each adjacent pair once without underflow.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = parse_semver(ascending[i]);
        const auto b = parse_semver(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
    }
    const auto with_build = parse_semver("2.1.2+build.7");
    ASSERT_TRUE(with_build);
    // Build metadata leaves precedence unchanged, but to_string keeps it.
    EXPECT_EQ(compare_precedence(*with_build, *parse_semver("2.1.2")), std::strong_ordering::equal);
    EXPECT_EQ(with_build->to_string(), "2.1.2+build.7");
}

}  // namespace
}  // namespace velorin

/*
 * Assembles the CompiledContext record from compiled-in constants in a fixed order: configuration,
 * page files, identity, permission authority, then the generated icon and page scripts. Two
 * constants are parsed on the way, the development address and the product version. Either failing
 * throws std::runtime_error, so a malformed one stops construction here.
 */
#include "compiled_context.hpp"

#include <stdexcept>

#include "build_config.hpp"

namespace velorin {

namespace {

// These are constexpr string_views over literals with static storage, so the views ProductIdentity
// holds stay valid for the program's whole life.
constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "A Velorin application";
constexpr std::string_view kPackageName = "velorin-v2";

// Sets only the title, size and minimum size; every other window key keeps its declared default.
MainWindowSettings main_window_settings() {
    MainWindowSettings window;
    window.title = "Velorin";
    window.width = 1100;
    window.height = 720;
    window.min_width = 860;
    window.min_height = 580;
    return window;
}

}  // namespace

UpdaterBuildSettings updater_build_settings() {
    return {VELORIN_BUILD_UPDATE_ENDPOINT, VELORIN_BUILD_UPDATE_PUBKEY,
            VELORIN_BUILD_PACKAGE_KIND};
}

CompiledContext build_compiled_context(AssetTableState page_files) {
    CompiledContext context;

    // 1. Configuration.
    AppConfiguration& config = context.configuration;
    config.product_name = "Velorin";
    config.version = "2.1.2";
    config.identifier = "fr.marvessa.velorin";
    config.windows.push_back(main_window_settings());
    config.with_global_api = true;
    auto dev_url = parse_url("http://localhost:1420/");
    if (!dev_url) throw std::runtime_error("development server address: " + dev_url.error());
    config.build.dev_url = std::move(*dev_url);
    config.build.frontend_dist = "../dist";
    config.build.installer_icons = {"icons/32x32.png", "icons/128x128.png",
                                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
    // The endpoint and public key come from build macros and go into the "updater" entry, with the
    // endpoint wrapped as a one-element array.
    const UpdaterBuildSettings updater = updater_build_settings();
    config.service_settings.emplace(
        "updater", nlohmann::json{{"active", true},
                                  {"endpoints", nlohmann::json::array({std::string(updater.endpoint)})},
                                  {"pubkey", std::string(updater.pubkey)}});

    // 2. Page files.
    context.page_files = AssetTable(page_files);

    // 3. Identity.
    context.identity.name = config.product_name;
    // The identity version is parsed from config.version, so the two always agree; if "2.1.2"
    // failed to parse, construction would throw.
    auto version = parse_semver(config.version);
    if (!version) throw std::runtime_error("product version: " + version.error());
    context.identity.version = std::move(*version);
    context.identity.authors = kAuthors;
    context.identity.description = kDescription;
    context.identity.package_name = kPackageName;

    // 4. Permission authority.
    context.permissions = build_permission_authority();

    // 5. Assembly of the constants held in place.
    context.window_icon = generated::window_icon();
    context.page_api_scripts = generated::page_api_scripts();
    return context;
}

}  // namespace velorin

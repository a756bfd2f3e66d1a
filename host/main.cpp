// Process entry of Velorin.

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include <filesystem>

#include "compiled_context.hpp"
#include "desktop_gtk.hpp"
#include "gtk_runtime.hpp"
#include "native_services.hpp"
#include "run.hpp"

namespace {

int host_main(int argc, char** argv) {
    velorin::RunParts parts;
    parts.assets = velorin::generated::asset_table_state();
    parts.arguments.assign(argv + 1, argv + argc);
    velorin::gtk::RuntimeOptions options;
    for (const std::string& arg : parts.arguments) {
        if (arg == "--automation") options.automation = true;
    }
    auto desktop = std::make_shared<velorin::gtk::GtkDesktop>();
    options.desktop = desktop;
    auto state = std::make_shared<velorin::HostState>();
    state->desktop = desktop;
    const auto data_folder = std::filesystem::path(g_get_user_data_dir()) / "fr.marvessa.velorin";
    state->last_folder_file = data_folder / "last-picked-folder.json";
    state->pending_writes_file = data_folder / "pending-writes";
    parts.native_services = [state] { return velorin::make_native_services(state); };
    parts.core_services = [state](velorin::Application& app) {
        // Registration only makes the services; reading the disk waits until the start-up
        // thread has run and the services come to life.
        velorin::restore_last_picked_folder(*state);
        app.on_files_dropped = [state](const std::vector<std::string>& paths) {
            // A dropped file as a file; a folder (or anything unreadable) with all below it.
            for (const std::string& path : paths) {
                std::error_code ec;
                if (std::filesystem::is_regular_file(path, ec)) {
                    state->grants->grant_file(path);
                } else {
                    state->grants->grant_folder(path, true);
                }
            }
        };
        return velorin::make_core_services(app);
    };
    parts.make_runtime = [options] { return velorin::gtk::make_gtk_runtime(options); };
    return velorin::run(std::move(parts));
}

}  // namespace

int main(int argc, char** argv) { return host_main(argc, argv); }

// Process entry of Velorin.

#include <cstring>
#include <string>
#include <vector>

#include "compiled_context.hpp"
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
    parts.native_services = velorin::make_native_services;
    parts.core_services = velorin::make_core_services;
    parts.make_runtime = [options] { return velorin::gtk::make_gtk_runtime(options); };
    return velorin::run(std::move(parts));
}

}  // namespace

int main(int argc, char** argv) { return host_main(argc, argv); }

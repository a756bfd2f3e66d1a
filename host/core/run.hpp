#pragma once
// Process start: services, the start-up thread that builds the context, the event loop, the stops.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application.hpp"

namespace velorin {

/// Exit code of every stop that prevents the start.
inline constexpr int kFatalExitCode = 101;
inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;
inline constexpr const char* kStartupThreadName = "build-context";
/// Set for the program a restart starts: the process id of the one that asked, to be waited for.
inline constexpr const char* kRestartedFromVariable = "VELORIN_RESTARTED_FROM";

/// Writes the line to standard error and ends the process with exit code 101.
[[noreturn]] void fatal_stop(std::string_view line);

/// How the event loop ended.
struct LoopOutcome {
    std::expected<void, std::string> setup = {};  // a failure to create the windows
};

/// The windowing layer as the start-up sees it.
class Runtime {
public:
    virtual ~Runtime() = default;
    /// Creates the windowing runtime and its event loop; decides whether the web view can run.
    virtual std::expected<void, std::string> create() = 0;
    /// Runs the event loop, making the configured windows once it is ready; returns when it ends.
    virtual LoopOutcome run_event_loop(Application& app) = 0;
};

/// Everything `run` depends on; the executable passes the real pieces, tests their own.
struct RunParts {
    AssetTableState assets;
    std::function<CompiledContext(AssetTableState)> build_context = build_compiled_context;
    std::function<std::vector<std::unique_ptr<Service>>()> native_services;
    std::function<std::vector<std::unique_ptr<Service>>(Application&)> core_services;
    std::function<std::unique_ptr<Runtime>()> make_runtime;
    /// Command-line arguments without the program name, passed on by a restart.
    std::vector<std::string> arguments;
    std::size_t startup_stack_size = kStartupStackSize;
};

/// The start-up thread's body: builds the context from the captured table state.
CompiledContext context_builder_task(const RunParts& parts);

/// Builds the context on a thread of its own with the configured stack and waits for it.
/// Any failure is a fatal stop.
CompiledContext build_context_on_startup_thread(const RunParts& parts);

/// The whole start and run of the application; returns the process exit code after the loop.
int run(RunParts parts);

/// Starts this executable again with the given arguments, without waiting for it.
bool start_new_instance(const std::vector<std::string>& arguments);

}  // namespace velorin

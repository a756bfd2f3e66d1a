/*
 * Drives run() end to end with the real assets and services but a scripted event loop, checking
 * how startup fails and how the loop's end, exit and restart turn into the process result. Fatal
 * paths run as death tests in a child process and are told apart by exit code: kFatalExitCode for
 * a fatal stop, kReachedTheLoop when startup got as far as the loop. The other tests let the loop
 * send commands through the running Application and then inspect the code run() returns.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "native_services.hpp"
#include "run.hpp"

namespace velorin {
namespace {

// A windowing layer that records what the start reached, with a scripted event loop.
class ScriptedRuntime final : public Runtime {
public:
    // Whatever this returns is handed back as the loop's outcome.
    std::function<LoopOutcome(Application&)> loop;
    // Window creation succeeds here without doing anything.
    std::expected<void, std::string> create() override { return {}; }
    LoopOutcome run_event_loop(Application& app) override { return loop(app); }
};

// Builds RunParts from the generated asset table and the normal service factories; each runtime it
// makes holds a copy of loop.
RunParts parts_with_loop(std::function<LoopOutcome(Application&)> loop) {
    RunParts parts;
    parts.assets = generated::asset_table_state();
    parts.native_services = [] { return make_native_services(); };
    parts.core_services = make_core_services;
    parts.make_runtime = [loop] {
        auto runtime = std::make_unique<ScriptedRuntime>();
        runtime->loop = loop;
        return runtime;
    };
    return parts;
}

constexpr int kReachedTheLoop = 55;

// _Exit ends the child at once, skipping destructors and atexit handlers, so the exit code alone
// shows the loop was entered.
LoopOutcome must_not_run(Application&) { std::_Exit(kReachedTheLoop); }

using FatalStop = ::testing::ExitedWithCode;

TEST(RunDeathTest, ContextFailureStopsBeforeAnyWindow) {
    RunParts parts = parts_with_loop(must_not_run);
    // Runtime creation also exits with kReachedTheLoop, so any step past the failed context would
    // show up as the wrong exit code.
    parts.make_runtime = []() -> std::unique_ptr<Runtime> { std::_Exit(kReachedTheLoop); };
    parts.build_context = [](AssetTableState) -> CompiledContext {
        throw std::runtime_error("version text is not a semantic version");
    };
    // Stderr must name the thread, carry the thrown message, and then give the context failure
    // line.
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kFatalExitCode),
                "thread 'build-context' failed: version text is not a semantic version\n"
                "the generated context failed during its creation");
}

TEST(RunDeathTest, StartupThreadThatCannotBeCreatedIsAFatalStop) {
    RunParts parts = parts_with_loop(must_not_run);
    // Asking for 2^46 bytes of stack makes thread creation fail, which must end with the fatal
    // code and the thread message.
    parts.startup_stack_size = std::size_t{1} << 46;  // no machine maps 64 TiB of stack
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kFatalExitCode),
                "^unable to create thread with 8MiB stack: .+");
}

TEST(RunDeathTest, StartupThreadHasItsNameAndStack) {
    RunParts parts = parts_with_loop(must_not_run);
    // The builder checks that it runs on a thread named kStartupThreadName with at least
    // kStartupStackSize of stack; a mismatch throws, giving kFatalExitCode instead of
    // kReachedTheLoop.
    parts.build_context = [](AssetTableState state) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        std::size_t stack = 0;
        // pthread_getattr_np fills attr for the running thread, stack size included, and attr must
        // be destroyed after use.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        if (std::string(name) != kStartupThreadName || stack < kStartupStackSize) {
            throw std::runtime_error("wrong thread: " + std::string(name));
        }
        return build_compiled_context(state);
    };
    // The loop is reached only when the context was built on the right thread.
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kReachedTheLoop), "");
}

TEST(RunDeathTest, FailingServiceInitialisationNamesTheService) {
    RunParts parts = parts_with_loop(must_not_run);
    parts.build_context = [](AssetTableState state) {
        CompiledContext ctx = build_compiled_context(state);
        // A plain http endpoint must make the updater's initialisation fail, with the service
        // named in the message.
        ctx.configuration.service_settings["updater"]["endpoints"] = {"http://updates.example/"};
        return ctx;
    };
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kFatalExitCode),
                "failed to initialise service `updater`: .*The configured updater endpoint must "
                "use a secure protocol like `https`\\.");
}

TEST(RunDeathTest, MissingPubkeyIsAFatalStop) {
    RunParts parts = parts_with_loop(must_not_run);
    parts.build_context = [](AssetTableState state) {
        CompiledContext ctx = build_compiled_context(state);
        // Removing the pubkey setting must make reading the updater's settings fail.
        ctx.configuration.service_settings["updater"].erase("pubkey");
        return ctx;
    };
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kFatalExitCode),
                "failed to initialise service `updater`: .*missing field `pubkey`");
}

TEST(RunDeathTest, WindowSetupFailureIsAFatalStop) {
    RunParts parts = parts_with_loop([](Application&) {
        LoopOutcome out;
        // The loop reports a failed setup, and run must print it after "Failed to setup app:" and
        // stop with the fatal code.
        out.setup = std::unexpected(
            std::string("Could not find the webview runtime, make sure it is installed"));
        return out;
    });
    EXPECT_EXIT(run(std::move(parts)), FatalStop(kFatalExitCode),
                "Failed to setup app: Could not find the webview runtime, make sure it is "
                "installed");
}

TEST(Run, ServicesAreInitialisedBeforeTheLoopAndClosingExitsZero) {
    std::vector<std::string> seen;
    // Reading the names inside the loop shows the services already exist once the loop starts.
    RunParts parts = parts_with_loop([&](Application& app) {
        seen = app.native_services().names();
        for (const auto& name : app.core_services().names()) seen.push_back(name);
        return LoopOutcome{};
    });
    EXPECT_EQ(run(std::move(parts)), 0);
    // The expected list is the native names followed by the core names, each in the order names()
    // gives them.
    EXPECT_EQ(seen, (std::vector<std::string>{"opener", "dialog", "fs", "shell", "updater",
                                              "process", "path", "event", "window", "webview",
                                              "app", "resources", "image", "menu", "channel"}));
}

// Sends one command to app and returns its answer; the preset internal failure comes back if the
// callback has not run by the time dispatch returns. The parsed address is dereferenced unchecked,
// so it must be valid.
CallOutcome call(Application& app, std::string_view address, nlohmann::json args) {
    CallOutcome result = fail(ErrorKind::internal, "no answer");
    CallRequest request;
    request.args = std::move(args);
    app.dispatch(*parse_command_address(address), std::move(request),
                 [&](CallOutcome o) { result = std::move(o); });
    return result;
}

TEST(Run, ProcessExitEndsTheLoopWithItsCode) {
    const struct {
        nlohmann::json args;
        int code;
    } cases[] = {{nlohmann::json::object(), 0}, {{{"code", 3}}, 3}};
    // Without a code argument the exit code is 0; with {"code": 3} run must return 3.
    for (const auto& c : cases) {
        bool loop_told_to_end = false;
        RunParts parts = parts_with_loop([&](Application& app) {
            // The hook is set before the call so that the exit command can tell the loop to end.
            app.on_exit_requested = [&] { loop_told_to_end = true; };
            EXPECT_TRUE(call(app, "plugin:process|exit", c.args).has_value());
            return LoopOutcome{};
        });
        EXPECT_EQ(run(std::move(parts)), c.code);
        EXPECT_TRUE(loop_told_to_end);
    }
}

// Started again by the restart test below: leaves a marker with its arguments.
TEST(RestartProbe, WritesMarker) {
    const char* marker = std::getenv("VELORIN_TEST_RESTART_MARKER");
    // Without the marker variable this is an ordinary run of the suite, so the probe skips.
    if (marker == nullptr) GTEST_SKIP() << "only run as the restarted instance";
    std::ofstream(marker) << "restarted";
}

TEST(Run, RestartStartsTheExecutableAgainWithTheSameArguments) {
    // The process id keeps the marker unique to this run, and any old one is removed first so only
    // the restarted instance can create it.
    const auto marker = std::filesystem::temp_directory_path() /
                        ("velorin-restart-" + std::to_string(getpid()));
    std::filesystem::remove(marker);
    // Set before the restart so that the new instance inherits it.
    setenv("VELORIN_TEST_RESTART_MARKER", marker.c_str(), 1);
    RunParts parts = parts_with_loop([&](Application& app) {
        EXPECT_TRUE(call(app, "plugin:process|restart", nlohmann::json::object()).has_value());
        return LoopOutcome{};
    });
    // The restarted executable gets this filter, so it runs only RestartProbe.WritesMarker.
    parts.arguments = {"--gtest_filter=RestartProbe.WritesMarker"};
    EXPECT_EQ(run(std::move(parts)), 0);
    unsetenv("VELORIN_TEST_RESTART_MARKER");
    // The new instance is not waited for; give it a moment to write its marker.
    for (int i = 0; i < 100 && !std::filesystem::exists(marker); ++i) {
        // Up to 100 checks of the marker with 100 ms between them, about ten seconds in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);
}

}  // namespace
}  // namespace velorin

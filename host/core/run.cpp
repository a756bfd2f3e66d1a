/*
 * Starts and runs the application process: native services are registered, the compiled context is
 * built on a separate start-up thread while the caller waits, then the application, the windowing
 * runtime and the core services are made and the native services initialised, in that order. Any
 * failure up to the end of loop setup ends the process through fatal_stop. After the loop, a
 * requested restart records this process id in the environment and spawns the same executable with
 * the saved arguments.
 */
#include "run.hpp"

#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

// Handed to posix_spawn so that a restarted instance inherits this environment, including the
// restart variable that run sets.
extern char** environ;

namespace velorin {

// "%.*s" prints exactly the view's length, as a string_view need not end in a null byte;
// std::_Exit runs no exit handlers, so standard error is flushed first.
void fatal_stop(std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
}

CompiledContext context_builder_task(const RunParts& parts) {
    return parts.build_context(parts.assets);
}

namespace {

// Shared with the start-up thread without a lock: the caller reads it only after pthread_join,
// which orders the thread's writes before those reads.
struct StartupJob {
    const RunParts* parts;
    std::optional<CompiledContext> result;
    std::string failure;
};

void* startup_thread_main(void* raw) {
    auto* job = static_cast<StartupJob*>(raw);
    // Named by the thread itself, so the name holds before the body starts.
    pthread_setname_np(pthread_self(), kStartupThreadName);
    // An exception leaving the start routine would end the process without its text, so each one
    // is kept for the caller to print.
    try {
        job->result.emplace(context_builder_task(*job->parts));
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

}  // namespace

CompiledContext build_context_on_startup_thread(const RunParts& parts) {
    StartupJob job{&parts, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A stack size the system refuses leaves rc non-zero, so no thread is made and the stop
    // reports that code.
    int rc = pthread_attr_setstacksize(&attr, parts.startup_stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, startup_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fatal_stop("unable to create thread with 8MiB stack: " + errno_text(rc));
    }
    pthread_join(thread, nullptr);
    if (!job.result) {
        std::fprintf(stderr, "thread '%s' failed: %s\n", kStartupThreadName, job.failure.c_str());
        fatal_stop("the generated context failed during its creation");
    }
    return std::move(*job.result);
}

bool start_new_instance(const std::vector<std::string>& arguments) {
    char self[4096];
    // readlink writes no terminating null, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::vector<std::string> owned;
    owned.emplace_back(self);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The argv pointers point into owned, which is not changed again before posix_spawn reads
    // them.
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    return posix_spawn(&pid, self, nullptr, nullptr, argv.data(), environ) == 0;
}

int run(RunParts parts) {
    // 1-2. Register the native services in their fixed order; none is initialised yet.
    ServiceList services;
    for (auto& service : parts.native_services()) services.add(std::move(service));

    // 3-4. The context is complete before any service or window exists.
    CompiledContext context = build_context_on_startup_thread(parts);

    // 5. Build the application.
    Application app(std::move(context), std::move(services));
    std::unique_ptr<Runtime> runtime = parts.make_runtime();
    if (auto ok = runtime->create(); !ok) {
        fatal_stop("error while running the application: " + ok.error());
    }
    for (auto& service : parts.core_services(app)) {
        if (auto ok = app.register_core_service(std::move(service)); !ok) {
            fatal_stop("error while running the application: " + ok.error());
        }
    }
    if (auto ok = app.initialise_native_services(); !ok) {
        fatal_stop("error while running the application: " + ok.error());
    }

    // 6-7. The loop runs until the last window has closed.
    LoopOutcome outcome = runtime->run_event_loop(app);
    if (!outcome.setup) fatal_stop("Failed to setup app: " + outcome.setup.error());
    runtime.reset();
    // The runtime is destroyed before the new instance starts, and the variable tells that
    // instance which process asked.
    if (app.restart_requested()) {
        setenv(kRestartedFromVariable, std::to_string(getpid()).c_str(), 1);
        start_new_instance(parts.arguments);  // without a new instance the process still ends
        return 0;
    }
    return app.exit_code();
}

}  // namespace velorin

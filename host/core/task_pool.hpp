#pragma once
// A few worker threads for service operations that wait on the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velorin {

class TaskPool {
public:
    // Workers are started by the first tasks, not by the pool's making: a service is made at
    // registration, before the program may fail cleanly for want of threads.
    struct Limits {
        std::size_t threads = 4;      // kept once started
        std::size_t max_threads = 4;  // more are started while every worker is busy
        std::size_t per_key = 0;      // tasks of one key running at once; 0: no limit
        // When set, the pool going away drops the tasks not started and waits this long for
        // the running ones; a worker still stuck in a system call is left to the process's end.
        std::optional<std::chrono::milliseconds> abandon_after;
    };

    explicit TaskPool(std::size_t threads);
    explicit TaskPool(Limits limits);
    /// Runs every task already queued, then joins the workers (unless abandon_after is set).
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    /// Queues a task; tasks run in queue order on whichever worker is free, except that a
    /// task whose key already has per_key tasks running waits behind later ones. False when
    /// no worker runs and none could be started (the system is out of threads): the task is
    /// then dropped unrun, and the caller answers for it.
    [[nodiscard]] bool post(std::function<void()> task) { return post({}, std::move(task)); }
    [[nodiscard]] bool post(std::string key, std::function<void()> task);

    /// Workers started so far.
    [[nodiscard]] std::size_t thread_count() const;

    struct Shared;

private:
    bool start_worker();

    Limits limits_;
    // Held by every worker too, so that one left behind never touches a pool that is gone.
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> workers_;
};

}  // namespace velorin

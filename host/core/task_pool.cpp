#include "task_pool.hpp"

#include <algorithm>
#include <system_error>

namespace velorin {

struct TaskPool::Shared {
    struct Task {
        std::string key;
        std::function<void()> run;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable gone;  // a worker has ended
    std::deque<Task> queue;
    std::map<std::string, std::size_t> running;  // per key, the tasks running
    std::size_t per_key = 0;
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
    bool drop_queued = false;

    // The first queued task whose key is below its limit.
    std::deque<Task>::iterator runnable() {
        if (per_key == 0) return queue.begin();
        return std::ranges::find_if(queue, [this](const Task& t) {
            const auto it = running.find(t.key);
            return it == running.end() || it->second < per_key;
        });
    }

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            ++idle;
            wake.wait(lock, [this] {
                return (stopping && (drop_queued || queue.empty())) || runnable() != queue.end();
            });
            --idle;
            if (stopping && (drop_queued || queue.empty())) break;
            auto it = runnable();
            Task task = std::move(*it);
            queue.erase(it);
            ++running[task.key];
            lock.unlock();
            task.run();
            task.run = nullptr;  // its captures go before the next task
            lock.lock();
            if (--running[task.key] == 0) running.erase(task.key);
            // A task waiting for this key's limit may run now.
            if (per_key != 0) wake.notify_all();
        }
        --alive;
        gone.notify_all();
    }
};

TaskPool::TaskPool(std::size_t threads) : TaskPool(Limits{threads, threads, 0, std::nullopt}) {}

TaskPool::TaskPool(Limits limits) : limits_(limits), shared_(std::make_shared<Shared>()) {
    limits_.threads = std::max<std::size_t>(limits_.threads, 1);
    limits_.max_threads = std::max(limits_.max_threads, limits_.threads);
    shared_->per_key = limits_.per_key;
}

bool TaskPool::start_worker() {
    ++shared_->alive;
    try {
        workers_.emplace_back([shared = shared_] { shared->work(); });
    } catch (const std::system_error&) {
        --shared_->alive;
        return false;
    }
    return true;
}

TaskPool::~TaskPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->drop_queued = limits_.abandon_after.has_value();
    std::deque<Shared::Task> dropped;
    if (shared_->drop_queued) dropped.swap(shared_->queue);
    shared_->wake.notify_all();
    bool all_ended = true;
    if (limits_.abandon_after) {
        all_ended = shared_->gone.wait_for(lock, *limits_.abandon_after,
                                           [this] { return shared_->alive == 0; });
    }
    lock.unlock();
    dropped.clear();  // outside the lock: a task's captures may answer a call
    for (std::thread& worker : workers_) {
        if (all_ended) {
            worker.join();
        } else {
            worker.detach();
        }
    }
}

bool TaskPool::post(std::string key, std::function<void()> task) {
    std::function<void()> refused;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back({std::move(key), std::move(task)});
        // Workers up to the base count, then more while tasks wait for a free one (some may
        // be held back by a key's limit).
        const bool wanted = workers_.size() < limits_.threads ||
                            (shared_->idle < shared_->queue.size() &&
                             workers_.size() < limits_.max_threads);
        if (wanted && !start_worker() && workers_.empty()) {
            refused = std::move(shared_->queue.back().run);
            shared_->queue.pop_back();
        }
    }
    if (refused) return false;  // its captures go outside the lock
    shared_->wake.notify_all();
    return true;
}

std::size_t TaskPool::thread_count() const {
    const std::lock_guard lock(shared_->mutex);
    return workers_.size();
}

}  // namespace velorin

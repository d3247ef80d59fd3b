#pragma once
// One run of a slow job at a time, shared by everyone who asks while it runs, and its result
// reused for a while after it ended.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane::web {

template <class T> class SingleFlight {
  public:
    using Clock = std::chrono::steady_clock;

    SingleFlight(std::function<T()> job, Clock::duration reuse)
        : job_(std::move(job)), reuse_(reuse) {}

    // Calls `done` with a result younger than the reuse time: at once when there is one, else when
    // the run under way (or one started now through `run`, which must call its argument on a
    // thread where blocking is fine) ends; then on that run's thread.
    void get(const std::function<void(std::function<void()>)>& run, std::function<void(T)> done) {
        std::unique_lock lock(mutex_);
        if (result_ && Clock::now() - finished_ < reuse_) {
            T copy = *result_;
            lock.unlock();
            done(std::move(copy));
            return;
        }
        waiters_.push_back(std::move(done));
        if (running_)
            return;
        running_ = true;
        lock.unlock();
        run([this] { finish(job_()); });
    }

  private:
    void finish(T result) {
        std::vector<std::function<void(T)>> waiters;
        {
            std::lock_guard lock(mutex_);
            result_ = result;
            finished_ = Clock::now();
            running_ = false;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters)
            w(result);
    }

    std::function<T()> job_;
    Clock::duration reuse_;
    std::mutex mutex_;
    bool running_ = false;
    std::optional<T> result_;
    Clock::time_point finished_;
    std::vector<std::function<void(T)>> waiters_;
};

} // namespace corvane::web

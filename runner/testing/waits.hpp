#pragma once

// Waits between the threads of a test, on a mutex and a condition variable.
//
// The tests do not use std::atomic<T>::wait, std::latch or the semaphores:
// the MinGW-w64 libstdc++ 12 has no futex to build them on, and its fallback
// reads the value before it takes its lock, so a change notified between the
// two is lost and the waiter sleeps for ever. Under load that hung the
// Windows tests.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace runner::test_support {

// A value that threads change and wait on. Every change wakes every waiter.
template <typename T>
class Watched {
public:
    explicit Watched(T value = T{}) : value_(value) {}

    T load() const {
        const std::lock_guard lock(mutex_);
        return value_;
    }

    void store(T value) {
        change([value](T& held) { held = value; });
    }

    void add(T step) {
        change([step](T& held) { held += step; });
    }

    // Returns once `done(value)` holds.
    template <typename Done>
    void wait_until(Done done) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done(value_); });
    }

private:
    template <typename Change>
    void change(Change apply) {
        {
            const std::lock_guard lock(mutex_);
            apply(value_);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    T value_;
};

// Holds `count` threads until all of them have arrived, so that they go on
// at once.
class StartLine {
public:
    explicit StartLine(std::ptrdiff_t count) : waiting_for_(count) {}

    void arrive_and_wait() {
        waiting_for_.add(-1);
        waiting_for_.wait_until([](std::ptrdiff_t left) { return left <= 0; });
    }

private:
    Watched<std::ptrdiff_t> waiting_for_;
};

}  // namespace runner::test_support

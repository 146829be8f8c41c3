#pragma once

// Runs an action when the scope ends, unless dismissed: the one idiom for
// undoing a step on every way out of a function.
//
//     auto remove_on_failure = runner::ScopeGuard([&] { remove(path); });
//     ...
//     remove_on_failure.dismiss();

#include <concepts>
#include <type_traits>
#include <utility>

namespace runner {

template <std::invocable F>
class [[nodiscard]] ScopeGuard {
public:
    explicit ScopeGuard(F action) noexcept(std::is_nothrow_move_constructible_v<F>) : action_(std::move(action)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;
    // The action must not throw: it may run while an exception unwinds.
    ~ScopeGuard() {
        if (armed_) action_();
    }
    void dismiss() noexcept { armed_ = false; }

private:
    F action_;
    bool armed_ = true;
};

}  // namespace runner

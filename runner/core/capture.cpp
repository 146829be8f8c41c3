#include "runner/core/capture.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string_view>
#include <utility>

namespace runner {

namespace {

// What the runner keeps per thread. A test thread's buffer is filled only by
// that thread and handed over by end_thread_capture, so no lock guards it.
struct ThreadState {
    std::optional<std::string> capture;
    // A failure report that belongs in `capture` at `at`, not put there yet.
    struct HeldReport {
        std::size_t at = 0;
        HeldFailureReport report;
    };
    std::optional<HeldReport> held;
    std::string notes;  // add_failure_notes
    bool timeout = false;  // mark_failure_timeout
    std::string name;
};

ThreadState& this_thread() {
    thread_local ThreadState state;
    return state;
}

// Puts the held report into the capture. When nothing else shares its
// message and the message's buffer has the room, the captured output is
// made around the message in that buffer; otherwise in a new one of the
// exact size.
void put_held_report(ThreadState& state) {
    if (!state.held) {
        return;
    }
    ThreadState::HeldReport held = std::move(*state.held);
    state.held.reset();
    if (!state.capture) {
        return;
    }
    std::string& capture = *state.capture;
    std::string& message = *held.report.message;
    const std::string_view before = std::string_view(capture).substr(0, held.at);
    const std::string_view after = std::string_view(capture).substr(held.at);
    const std::size_t size = capture.size() + held.report.head.size() + message.size() + held.report.tail.size();
    if (held.report.message.use_count() == 1 && message.capacity() >= size) {
        std::string opening(before);
        opening += held.report.head;
        message.insert(0, opening);
        message += held.report.tail;
        message += after;
        capture = std::move(message);
        return;
    }
    std::string output;
    output.reserve(size);
    output += before;
    output += held.report.head;
    output += message;
    output += held.report.tail;
    output += after;
    capture = std::move(output);
}

// A streambuf without a put area: the stream hands every write straight to
// xsputn/overflow, where the writing thread is known, so bytes of threads
// writing at the same time never share a buffer. It keeps no state of its
// own beyond the stream it stands in for, so concurrent writers need no lock.
class RoutingBuf final : public std::streambuf {
public:
    explicit RoutingBuf(std::streambuf* original) : original_(original) {}

    std::streambuf* original() const { return original_; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (auto& capture = this_thread().capture) {
            capture->append(data, static_cast<std::size_t>(count));
            return count;
        }
        return original_->sputn(data, count);
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (auto& capture = this_thread().capture) {
            capture->push_back(traits_type::to_char_type(c));
            return c;
        }
        return original_->sputc(traits_type::to_char_type(c));
    }

    int sync() override {
        if (this_thread().capture) {
            return 0;
        }
        return original_->pubsync();
    }

private:
    std::streambuf* original_;
};

// The handler that was in place before the capture's own. A terminate
// handler is a plain function pointer, so this is the one place it can be
// found; it is set and cleared on the main thread while no test runs, and
// read by whichever thread terminates.
std::atomic<std::terminate_handler> previous_terminate_handler{nullptr};

// The process is about to die: what the dying thread printed would be lost
// with its buffer, so it goes to standard output before the usual report.
[[noreturn]] void terminate_with_captured_output() {
    const ThreadState& state = this_thread();
    if (const auto& capture = state.capture; capture && (!capture->empty() || state.held)) {
        // A held report is written where it belongs, without making the
        // captured output anew.
        const std::string_view text = *capture;
        const std::size_t at = state.held ? state.held->at : text.size();
        std::fflush(stdout);
        std::fwrite(text.data(), 1, at, stdout);
        if (state.held) {
            const HeldFailureReport& report = state.held->report;
            for (const std::string_view part :
                 {std::string_view(report.head), std::string_view(*report.message), std::string_view(report.tail)}) {
                std::fwrite(part.data(), 1, part.size(), stdout);
            }
        }
        std::fwrite(text.data() + at, 1, text.size() - at, stdout);
        std::fflush(stdout);
    }
    if (const auto previous = previous_terminate_handler.load()) {
        previous();
    }
    std::abort();
}

}  // namespace

struct OutputCapture::Impl {
    RoutingBuf out{std::cout.rdbuf()};
    RoutingBuf err{std::cerr.rdbuf()};
    RoutingBuf log{std::clog.rdbuf()};
    std::terminate_handler replaced_handler = nullptr;
};

OutputCapture::OutputCapture() : impl_(std::make_unique<Impl>()) {
    std::cout.rdbuf(&impl_->out);
    std::cerr.rdbuf(&impl_->err);
    std::clog.rdbuf(&impl_->log);
    impl_->replaced_handler = std::set_terminate(terminate_with_captured_output);
    // A capture inside another one keeps the outer one's handler to call.
    if (impl_->replaced_handler != terminate_with_captured_output) {
        previous_terminate_handler.store(impl_->replaced_handler);
    }
}

OutputCapture::~OutputCapture() {
    std::set_terminate(impl_->replaced_handler);
    if (impl_->replaced_handler != terminate_with_captured_output) {
        previous_terminate_handler.store(nullptr);
    }
    std::cout.rdbuf(impl_->out.original());
    std::cerr.rdbuf(impl_->err.original());
    std::clog.rdbuf(impl_->log.original());
}

bool hold_back_failure_report(HeldFailureReport report) {
    ThreadState& state = this_thread();
    if (!state.capture) {
        return false;
    }
    put_held_report(state);
    state.held.emplace(ThreadState::HeldReport{state.capture->size(), std::move(report)});
    return true;
}

void begin_thread_capture() {
    ThreadState& state = this_thread();
    state.held.reset();
    state.capture.emplace();
}

std::string end_thread_capture() {
    ThreadState& state = this_thread();
    put_held_report(state);
    std::string bytes = state.capture ? std::move(*state.capture) : std::string();
    state.capture.reset();
    return bytes;
}

std::string_view thread_captured_output() {
    ThreadState& state = this_thread();
    put_held_report(state);
    return state.capture ? std::string_view(*state.capture) : std::string_view();
}

void add_failure_notes(std::string_view notes) {
    if (notes.empty()) {
        return;
    }
    std::string& kept = this_thread().notes;
    kept += notes;
    if (!notes.ends_with('\n')) {
        kept += '\n';
    }
}

std::string take_failure_notes() { return std::exchange(this_thread().notes, std::string()); }

void mark_failure_timeout() { this_thread().timeout = true; }

bool take_failure_timeout() { return std::exchange(this_thread().timeout, false); }

void set_current_thread_name(std::string name) { this_thread().name = std::move(name); }

std::string_view current_thread_name() {
    const std::string& name = this_thread().name;
    return name.empty() ? std::string_view("<unnamed>") : std::string_view(name);
}

}  // namespace runner

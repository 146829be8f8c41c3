#include "runner/platform/signal_source.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "runner/platform/pipe.hpp"
#include "runner/platform/unique_fd.hpp"

// Plain POSIX has no signalfd: the signals come through a pipe, where a
// thread of its own writes the number of each one it takes with sigwait. It
// ends when told to and then woken by a signal of the set directed at it
// alone.

namespace runner::platform::detail {

namespace {

class SignalPipe final : public SignalSource {
public:
    ~SignalPipe() override {
        if (reader_.joinable()) {
            reader_ends_.store(true);
            ::pthread_kill(reader_.native_handle(), SIGHUP);
            reader_.join();
        }
    }

    Expected<void, std::error_code> start() {
        auto pipe = make_pipe();
        if (!pipe) {
            return runner::unexpected(pipe.error());
        }
        signals_ = std::move(pipe->read_end);
        signals_write_ = std::move(pipe->write_end);
        try {
            reader_ = std::thread([this] {
                const sigset_t set = stop_signal_set();
                for (;;) {
                    int signal = 0;
                    if (::sigwait(&set, &signal) != 0) {
                        continue;
                    }
                    if (reader_ends_.load()) {
                        return;
                    }
                    while (::write(signals_write_.get(), &signal, sizeof signal) < 0 && errno == EINTR) {
                    }
                }
            });
        } catch (const std::system_error& error) {
            return runner::unexpected(error.code());
        }
        return {};
    }

    int fd() const noexcept override { return signals_.get(); }

    int read_signal() const noexcept override {
        int signal = 0;
        return ::read(signals_.get(), &signal, sizeof signal) == static_cast<ssize_t>(sizeof signal) ? signal : 0;
    }

private:
    UniqueFd signals_;  // the read end of the reader's pipe
    UniqueFd signals_write_;
    std::atomic<bool> reader_ends_{false};
    std::thread reader_;
};

}  // namespace

Expected<std::unique_ptr<SignalSource>, std::error_code> SignalSource::open() {
    auto source = std::make_unique<SignalPipe>();
    if (auto started = source->start(); !started) {
        return runner::unexpected(started.error());
    }
    return std::unique_ptr<SignalSource>(std::move(source));
}

}  // namespace runner::platform::detail

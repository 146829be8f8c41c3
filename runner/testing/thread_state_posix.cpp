/*
 * Asks pthreads for the calling thread's name and signal mask, and blocks SIGUSR2 there on
 * request.
 */
#include "runner/testing/thread_state.hpp"

#include <pthread.h>

#include <csignal>

namespace runner::test_support {

std::optional<SystemThreadState> system_thread_state() {
    SystemThreadState state;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    state.name = name;
    sigset_t mask;
    // A null new set leaves the mask as it is, so SIG_SETMASK has no effect here.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    state.signal_blocked = sigismember(&mask, SIGUSR2) == 1;
    return state;
}

void change_system_thread_state() {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
}

}  // namespace runner::test_support

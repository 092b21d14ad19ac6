#include "cli/Interrupt.h"

#include "convert/NewFile.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace monodar::cli {
namespace {

// Never destroyed: a signal may come while the program exits.
struct Stopping {
    std::mutex Handler;  // held while the handler is changed or runs
    std::function<void()> Print;
    std::mutex Once;  // taken by the first stop, never given back
};
Stopping& TheStopping() {
    static Stopping* stopping = new Stopping;
    return *stopping;
}

sigset_t WatchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void WatchInterrupts() {
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
        std::thread([set] {
            int signal = 0;
            while (sigwait(&set, &signal) != 0) {}
            StopRun(signal, true);
        }).detach();
    } catch (const std::exception&) {
        // No thread: the signals keep their default action, and stop the run as they always did.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
}

void SetInterruptHandler(std::function<void()> handler) {
    Stopping& s = TheStopping();
    std::lock_guard lock(s.Handler);
    s.Print = std::move(handler);
}

void StopRun(int signal, bool print) {
    Stopping& s = TheStopping();
    s.Once.lock();
    convert::DiscardAllTemporaryFiles();
    if (print) {
        std::lock_guard lock(s.Handler);
        if (s.Print) s.Print();
    }
    std::fflush(stdout);
    const char* name = signal == SIGINT    ? "SIGINT"
                       : signal == SIGTERM ? "SIGTERM"
                       : signal == SIGHUP  ? "SIGHUP"
                       : signal == SIGPIPE ? "a closed output (SIGPIPE)"
                                           : "a signal";
    std::fprintf(stderr, "monodar-cli: stopped by %s; copies not yet complete were removed%s\n", name,
                 print ? ", the results finished so far were printed" : "");
    std::fflush(stderr);
    ::_exit(128 + signal);
}

}  // namespace monodar::cli

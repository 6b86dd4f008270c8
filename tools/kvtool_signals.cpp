// SIGINT, SIGTERM and SIGHUP (a closed terminal) in kvtool.
#include "tools/kvtool.h"

#include <csignal>
#include <unistd.h>

std::atomic<int> stopSignal{0};

namespace {

volatile std::sig_atomic_t watched = 0;

void onStopSignal(int signal)
{
    stopSignal = signal;
    // A verb that does not watch has nothing to leave behind: it ends here.
    if (!watched) ::_exit(128 + signal);
}

}  // namespace

void handleStopSignals()
{
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void watchStopSignals() { watched = 1; }

int stoppedStatus() { return 128 + stopSignal; }

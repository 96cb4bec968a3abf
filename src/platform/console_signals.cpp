// The quit and stop signals: ignored by the board program, at their defaults in what it starts.
#include "platform/console_signals.h"

#include <csignal>

namespace {

constexpr int kQuitAndStop[] = {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

}  // namespace

int ignore_quit_and_stop_signals() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    int result = 0;
    for (int sig : kQuitAndStop)
        if (sigaction(sig, &ignore, nullptr) != 0) result = -1;
    return result;
}

void default_quit_and_stop_signals() {
    for (int sig : kQuitAndStop) signal(sig, SIG_DFL);
}

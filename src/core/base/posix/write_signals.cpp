#include "core/base/write_signals.h"

#include <signal.h>

#include <initializer_list>

void ignore_write_signals()
{
    // The TCP backend's sends carry MSG_NOSIGNAL already; a write to a pipe (standard output
    // read by a program that has quit) or to a file past the limit has no such flag.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    for (const int signal_number : {SIGXFSZ, SIGPIPE})
        ::sigaction(signal_number, &ignore, nullptr);
}

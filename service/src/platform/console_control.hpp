// Console control events (Ctrl-C, closing the terminal, a service stop) as SIGINT, SIGHUP
// and SIGTERM, delivered to one thread.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace corvane {

// The first call of main, before any other thread exists: blocks SIGINT, SIGHUP and SIGTERM
// in every thread, ignores SIGPIPE, and starts the thread that waits for the three. Until a
// handler is installed, such a signal ends the process as it would by default.
void init_process_signals();

// From now on each of the three signals runs `handler` on that thread instead.
Result<void> install_console_handler(std::function<void()> handler);

}  // namespace corvane

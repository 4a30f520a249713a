// SIGTERM, SIGINT and SIGHUP as stop requests, and ending by the signal.
#pragma once

#include <string>

#include "pg/stop.h"

namespace billing::cmd {

// From now on SIGTERM, SIGINT and SIGHUP are recorded in the process's stop
// requests (which wake every database wait) instead of ending the process,
// and SIGPIPE is ignored: a failed write is reported where it happens. The
// requests live as long as the process, never destroyed: a signal may come
// at any moment until it ends. Calling it again returns the same object.
pg::StopSignal& HandleStopSignals();

// "SIGTERM" and the like.
std::string SignalName(int signal_number);

// Ends the process by the signal, with its default action, so that whoever
// started the command (a shell, systemd) sees a stop by that signal.
[[noreturn]] void EndBySignal(int signal_number);

}  // namespace billing::cmd

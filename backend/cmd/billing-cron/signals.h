// SIGTERM, SIGINT and SIGHUP as stop requests, and ending by the signal.
#pragma once

#include <string>

#include "pg/stop.h"

namespace billing::cmd {

// From now on SIGTERM, SIGINT and SIGHUP are recorded in stop (which wakes
// every database wait) instead of ending the process, and SIGPIPE is
// ignored: a failed write is reported where it happens.
void HandleStopSignals(pg::StopSignal& stop);

// "SIGTERM" and the like.
std::string SignalName(int signal_number);

// Ends the process by the signal, with its default action, so that whoever
// started the command (a shell, systemd) sees a stop by that signal.
[[noreturn]] void EndBySignal(int signal_number);

}  // namespace billing::cmd

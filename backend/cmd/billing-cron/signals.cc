#include "cmd/billing-cron/signals.h"

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace billing::cmd {
namespace {

// Static storage the requests are built in once, and never destroyed.
alignas(pg::StopSignal) unsigned char stop_storage[sizeof(pg::StopSignal)];
pg::StopSignal* stop_requests = nullptr;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void OnStopSignal(int signal_number) {
  if (stop_requests != nullptr) stop_requests->Notify(signal_number);
}

}  // namespace

pg::StopSignal& HandleStopSignals() {
  if (stop_requests != nullptr) return *stop_requests;
  stop_requests = new (stop_storage) pg::StopSignal();
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: the second request waits for the first to be recorded.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  for (int s : kStopSignals) sigaction(s, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return *stop_requests;
}

std::string SignalName(int signal_number) {
  const char* abbrev = sigabbrev_np(signal_number);
  if (abbrev == nullptr) return "signal " + std::to_string(signal_number);
  return std::string("SIG") + abbrev;
}

void EndBySignal(int signal_number) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  std::_Exit(128 + signal_number);  // should the default action not end the process
}

}  // namespace billing::cmd

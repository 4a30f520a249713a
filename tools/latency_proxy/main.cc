// billing-latency-proxy: the tests' latency proxy as a command, for scripts/bench.
//
//   billing-latency-proxy --target TARGET [--port N] [--rtt-ms X]
//
// TARGET is HOST:PORT, [IPV6]:PORT or the path of a Unix socket (for a
// PostgreSQL cluster, "<socket dir>/.s.PGSQL.<port>"). The proxy listens on
// 127.0.0.1:N (0, the default, takes a free port), prints that port on a line
// of its own on standard output, and relays every connection to TARGET with X
// milliseconds (default 0, fractions allowed) added to each round trip, half
// each way. It runs until SIGTERM or SIGINT, then writes its counters as one
// line of name=value pairs to standard error, closes what is still open, and
// exits 0. Wrong arguments exit 2, a failure to start 1.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "latency_proxy/latency_proxy.h"

namespace {

constexpr const char* kUsage =
    "usage: billing-latency-proxy --target HOST:PORT|SOCKET_PATH"
    " [--port N] [--rtt-ms MILLISECONDS]\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "billing-latency-proxy: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::chrono::microseconds> ParseMilliseconds(const std::string& text) {
  char* end = nullptr;
  const double ms = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms > 60'000) {
    return std::nullopt;
  }
  return std::chrono::microseconds(std::llround(ms * 1000));
}

}  // namespace

int main(int argc, char** argv) {
  using billing::proxy::LatencyProxy;
  using billing::proxy::LatencyProxyOptions;
  using billing::proxy::ProxyTarget;

  LatencyProxyOptions options;
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (arg == "--target" || arg == "--port" || arg == "--rtt-ms") {
      if (i + 1 == argc) return Usage(arg + " needs a value");
      value = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--target") {
      auto target = ProxyTarget::Parse(value);
      if (!target) return Usage(target.error());
      options.target = *std::move(target);
      have_target = true;
    } else if (arg == "--port") {
      auto port = ParsePort(value);
      if (!port) return Usage("bad port: " + value);
      options.listen_port = *port;
    } else if (arg == "--rtt-ms") {
      auto round_trip = ParseMilliseconds(value);
      if (!round_trip) return Usage("bad round trip: " + value);
      options.round_trip = *round_trip;
    } else {
      return Usage("unknown argument: " + arg);
    }
  }
  if (!have_target) return Usage("--target is required");

  // Blocked here, so that the proxy's thread inherits the mask and sigwait
  // below takes them. A shell starts a background command with SIGINT
  // ignored, and an ignored signal never reaches sigwait: take it back.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto proxy = LatencyProxy::Start(options);
  if (!proxy) {
    std::fprintf(stderr, "billing-latency-proxy: %s\n", proxy.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(proxy->port()));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);

  const billing::proxy::ProxyStats stats = proxy->Stats();
  using std::chrono::microseconds;
  const auto late_us = [](std::chrono::nanoseconds late) {
    return static_cast<long long>(std::chrono::duration_cast<microseconds>(late).count());
  };
  std::fprintf(
      stderr,
      "billing-latency-proxy: target=%s rtt_us=%lld connections=%llu round_trips=%llu "
      "bytes_to_server=%llu bytes_to_client=%llu chunks=%llu late_avg_us=%lld "
      "late_max_us=%lld\n",
      options.target.ToString().c_str(), static_cast<long long>(options.round_trip.count()),
      static_cast<unsigned long long>(stats.accepted),
      static_cast<unsigned long long>(stats.round_trips),
      static_cast<unsigned long long>(stats.bytes_to_server),
      static_cast<unsigned long long>(stats.bytes_to_client),
      static_cast<unsigned long long>(stats.chunks),
      late_us(stats.late_total / std::max<long long>(1, stats.chunks)), late_us(stats.late_max));
  return 0;
}

// A loopback TCP relay that puts distance and faults between a client and its
// server, for tests and for the benchmark.
//
// The proxy listens on 127.0.0.1 and forwards every connection it accepts to
// one target: a TCP address, or a Unix socket. Relaying to a PostgreSQL
// cluster's Unix socket ("<socket dir>/.s.PGSQL.<port>") lets a client reach it
// over TCP while the server sees a local connection (trusted by the test
// clusters, so the superuser needs no password).
//
// Distance: each direction holds every chunk it reads for half of the set
// round trip before writing it on, so a request and its answer take one round
// trip longer than they would directly. Bytes keep their order, and a chunk is
// written as soon as its time comes: nothing waits for more data. Only bytes
// (and a connection's end) are delayed; the TCP handshake with the proxy is not.
//
// Faults: a cut closes both sockets of a connection at once, with SO_LINGER 0,
// so the client gets a TCP reset, as after a broken network path (a server
// reached over a Unix socket sees its socket close with its unread data
// dropped). Whatever the proxy still held for either side is lost. A side
// that fails by itself (a reset, or a write to its closed socket) is passed on
// the same way, one way only: what it sent before still reaches the other
// side, after its delay, and then the other side is cut. An orderly end (a
// FIN) is passed on as one, after its delay.
//
// Counters, per connection and in total: bytes delivered each way, and round
// trips. A round trip is counted each time the proxy reads bytes from the
// client after it has written the client something from the server since the
// client's previous bytes; a connection's first bytes count too. So a client
// that waits for each answer before its next request counts one per request
// (plus one for the start-up and one more for an SSL request), and a batch of
// pipelined requests sent together counts one. The message that ends a
// session, read alone, waits for nothing and is not counted: a client may
// send it before or after the last answer has reached it. A client that keeps
// sending while answers arrive counts one more each time an answer reached it
// between two of its writes.
//
// The proxy runs one thread of its own (epoll, a timerfd and an eventfd). Every
// method is safe to call from any thread, and each one has taken effect on that
// thread before it returns: counters read after a client received an answer
// include that answer, and a connection cut on demand is closed already.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace billing::proxy {

// Where the proxy forwards its connections.
struct ProxyTarget {
  // A TCP address: a numeric IPv4 or IPv6 address or a host name, and a port.
  static ProxyTarget Tcp(std::string host, std::uint16_t port);
  // A Unix stream socket, such as a PostgreSQL cluster's "<dir>/.s.PGSQL.<port>".
  static ProxyTarget Unix(std::string path);
  // "HOST:PORT", "[IPV6]:PORT", or a path (anything holding a '/') of a Unix socket.
  static std::expected<ProxyTarget, std::string> Parse(std::string_view text);

  std::string ToString() const;

  std::string host;  // empty for a Unix socket
  std::uint16_t port = 0;
  std::string unix_path;  // empty for a TCP address
};

struct LatencyProxyOptions {
  ProxyTarget target;
  // The whole round trip added: each direction is delayed by half of it.
  std::chrono::microseconds round_trip{0};
  // The port to listen on, on 127.0.0.1; 0 takes a free one.
  std::uint16_t listen_port = 0;
};

// Which bytes a cut after so many bytes counts.
enum class Direction {
  kToServer,  // what the client sends
  kToClient,  // what the server sends
  kEither,    // both, added together
};

using ConnectionId = std::uint64_t;

struct ConnectionStats {
  ConnectionId id = 0;  // 1, 2, ... in the order the proxy accepted the connections
  std::uint64_t bytes_to_server = 0;
  std::uint64_t bytes_to_client = 0;
  std::uint64_t round_trips = 0;
  bool open = true;
  // Ended abruptly: cut on demand or after its bytes, or reset because a side
  // failed (the target refused it, or a socket error).
  bool cut = false;
};

struct ProxyStats {
  std::uint64_t accepted = 0;  // connections accepted
  std::uint64_t bytes_to_server = 0;
  std::uint64_t bytes_to_client = 0;
  std::uint64_t round_trips = 0;
  // How punctual the delay is: each chunk read is written on once its delay
  // is over, as soon as the proxy's thread wakes and the destination takes it.
  // The time from the end of the delay to its first byte's write, summed
  // over the chunks written, and the longest.
  std::uint64_t chunks = 0;
  std::chrono::nanoseconds late_total{0};
  std::chrono::nanoseconds late_max{0};
  // Every connection open now or accepted since the counters were last reset, by id.
  std::vector<ConnectionStats> connections;

  // The connection with this id, or nullptr.
  const ConnectionStats* Find(ConnectionId id) const;
};

class LatencyProxy {
 public:
  // Resolves the target, listens, and starts the proxy's thread.
  static std::expected<LatencyProxy, std::string> Start(const LatencyProxyOptions& options);

  // A moved-from proxy may only be destroyed or assigned to.
  LatencyProxy(LatencyProxy&&) noexcept;
  LatencyProxy& operator=(LatencyProxy&&) noexcept;
  // Cuts every open connection, stops the thread and closes every socket.
  ~LatencyProxy();

  // The port it listens on, on 127.0.0.1.
  std::uint16_t port() const;

  std::chrono::microseconds round_trip() const;
  // Applies to the bytes read from now on (bytes already held keep their time).
  void SetRoundTrip(std::chrono::microseconds round_trip);

  // Cuts every open connection now; returns how many.
  int CutAll();
  // Cuts one connection now; false when no open connection has that id.
  bool Cut(ConnectionId id);

  // Lets exactly `bytes` more bytes pass in `direction`, then cuts the
  // connection as soon as one more would pass (the bytes that passed are
  // delivered first; 0 cuts at the next byte, which never arrives). These
  // cover every connection open now and every one accepted later, until
  // ClearFaults; the next call replaces the rule for later connections.
  void CutAfter(Direction direction, std::uint64_t bytes);
  // The same for one open connection only; false when no open connection has that id.
  bool CutAfter(ConnectionId id, Direction direction, std::uint64_t bytes);
  // Disarms every cut after bytes not yet triggered, for open and later connections.
  void ClearFaults();

  // A snapshot of the counters.
  ProxyStats Stats() const;
  // A snapshot of the counters, which then start again from zero: closed
  // connections are forgotten, open ones keep their ids.
  ProxyStats TakeStats();

 private:
  class Loop;
  explicit LatencyProxy(std::unique_ptr<Loop> loop);
  std::unique_ptr<Loop> loop_;
};

}  // namespace billing::proxy

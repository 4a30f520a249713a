/*
 * Relays connections from a loopback port to a TCP or Unix target, delivering each chunk half a
 * round trip after it was read, and cuts connections on request or after a number of bytes. One
 * thread runs an epoll loop and alone touches the connections; public methods that need its state
 * hand it a closure and block until it has run. What is read from one socket joins a queue with a
 * due time, and a timer set to the earliest due wakes the loop to write it to the other socket.
 * Ends of stream and failures pass through the same queues, so they arrive behind the bytes sent
 * before them.
 */
#include "latency_proxy/latency_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace billing::proxy {
namespace {

using Clock = std::chrono::steady_clock;

// The most one read takes from a socket.
constexpr std::size_t kReadSize = 64 * 1024;
// A direction stops reading while it holds this much for its destination.
constexpr std::size_t kMaxHeld = 1024 * 1024;

// epoll_event.data.u64 holds one of these, or id * 4 + side for a connection's socket.
constexpr std::uint64_t kListenToken = 0;
// Connection ids start at 1, so the smallest socket token is 1 * 4 + 0 = 4 and cannot collide with
// these.
constexpr std::uint64_t kWakeToken = 1;
constexpr std::uint64_t kTimerToken = 2;

// The two sockets of a connection; a connection's flow number is the side it reads.
constexpr int kClient = 0;
// The sides index the arrays in Connection, and 1 - side is the opposite socket: flow 0 reads
// fds[0] and writes fds[1].
constexpr int kServer = 1;
constexpr int kToServer = kClient;
constexpr int kToClient = kServer;

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with SO_LINGER 0: a TCP peer gets a reset rather than an orderly end.
  void ResetAbruptly() {
    if (fd_ < 0) return;
    const linger no_linger{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    Reset();
  }

 private:
  int fd_ = -1;
};

// errno is read at each call, as the default argument, so call this straight after the system call
// that failed.
std::string ErrnoText(std::string_view what, int err = errno) {
  return std::string(what) + ": " + std::strerror(err);
}

// Nagle's algorithm could hold small writes back until earlier ones are acknowledged, adding delay
// to the one being simulated.
void SetNoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// A Unix path takes precedence over host and port. Of the addresses a host name has, only the
// first is kept; later connections do not fall back to the others.
std::expected<Address, std::string> Resolve(const ProxyTarget& target) {
  Address address;
  if (!target.unix_path.empty()) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // The >= leaves room for the terminating null, which the zeroed struct supplies: an array of
    // 108 bytes takes a path of at most 107.
    if (target.unix_path.size() >= sizeof un.sun_path) {
      return std::unexpected("socket path too long: " + target.unix_path);
    }
    std::memcpy(un.sun_path, target.unix_path.data(), target.unix_path.size());
    std::memcpy(&address.storage, &un, sizeof un);
    address.length = sizeof un;
    address.family = AF_UNIX;
    return address;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found);
  if (rc != 0) return std::unexpected("cannot resolve " + target.host + ": " + ::gai_strerror(rc));
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  address.family = found->ai_family;
  ::freeaddrinfo(found);
  return address;
}

// What a flow holds for its destination, in order.
struct Segment {
  enum class Kind {
    kData,  // bytes to write
    kEnd,   // the source ended its side: shut the destination's writing down
    kCut,   // cut the connection
  };
  Kind kind = Kind::kData;
  Clock::time_point due;
  std::string bytes;
};

// One direction of a connection: it reads one socket and writes the other.
struct Flow {
  // Dues never decrease from front to back, so looking at the front segment is enough to know when
  // the flow next has work.
  std::deque<Segment> held;
  // Counts whole segments: one that is partly written counts in full until its last byte is gone.
  std::size_t held_bytes = 0;
  std::size_t written = 0;       // of the first segment
  Clock::time_point last_due{};  // keeps dues in order when the round trip changes
  bool read_ended = false;       // the source ended its side
  bool end_delivered = false;
  bool write_blocked = false;  // the destination took less than offered; wait for EPOLLOUT
};

// Bytes that may still be read before the cut. With kEither both flows draw on the same count: of
// 100 bytes, 60 read from the client leave 40 for the two together.
struct Budget {
  Direction direction;
  std::uint64_t remaining;
};

// For a direction that is neither kEither nor kToServer the left comparison is false, so it
// matches flow 1 alone.
bool Counts(Direction direction, int flow) {
  return direction == Direction::kEither ||
         (direction == Direction::kToServer) == (flow == kToServer);
}

struct Connection {
  ConnectionId id = 0;
  std::array<Fd, 2> fds;                      // by side
  // Mirrors what the kernel holds, so that UpdateInterest can choose between add, modify and
  // delete and skip calls that change nothing.
  std::array<std::uint32_t, 2> registered{};  // epoll events per side; 0: not in the set
  std::array<Flow, 2> flows;                  // by the side each reads
  bool connecting = false;                    // the server side's connect is under way
  std::optional<Budget> budget;
  bool cutting = false;  // a cut is queued: nothing more is read
  bool closed = false;
  // Whether the client was delivered anything since its last send; a
  // connection starts so, and the client's first send counts as a round trip.
  bool delivered_since_send = true;
  // Points into Loop::stats_. Map nodes stay in place while others come and go, and ResetCounters
  // keeps the entries of open connections.
  ConnectionStats* stats = nullptr;
};

}  // namespace

class LatencyProxy::Loop {
 public:
  static std::expected<std::unique_ptr<Loop>, std::string> Create(
      const LatencyProxyOptions& options);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Needs no Call: port_ is set in Create before the thread starts and does not change afterwards.
  std::uint16_t port() const { return port_; }

  // Runs fn on the loop's thread, between events, and waits until it is done.
  void Call(const std::function<void()>& fn) const;

  // The rest runs on the loop's thread only.
  std::chrono::microseconds round_trip() const { return round_trip_; }
  void SetRoundTrip(std::chrono::microseconds round_trip);
  int CutAll();
  bool Cut(ConnectionId id);
  void CutAfter(Direction direction, std::uint64_t bytes);
  bool CutAfter(ConnectionId id, Direction direction, std::uint64_t bytes);
  void ClearFaults();
  ProxyStats Snapshot() const;
  void ResetCounters();

 private:
  Loop() = default;
  void Run();
  void RunCommands();
  void Dispatch(const epoll_event& event);
  void AcceptAll();
  // These two return false once the connection is closed.
  bool HandleSocket(Connection& c, int side, std::uint32_t events);
  bool Flush(Connection& c, int flow);
  void Read(Connection& c, int side);
  void Hold(Connection& c, int flow, Segment segment);
  void SideFailed(Connection& c, int side);
  void Close(Connection& c, bool abruptly);
  static bool CanRead(const Connection& c, int side);
  void UpdateInterest(Connection& c);
  void FlushAll();
  void ArmTimer();

  Address target_;
  std::uint16_t port_ = 0;
  Fd listen_, epoll_, wake_, timer_;
  std::thread thread_;

  // Guards commands_ and the done flag of each Command. Connection state needs no lock, because it
  // is used on one thread.
  mutable std::mutex mu_;
  mutable std::condition_variable done_;
  struct Command {
    const std::function<void()>* fn;
    bool done = false;
  };
  mutable std::deque<Command*> commands_;  // guarded by mu_

  // Owned by the loop's thread.
  std::chrono::microseconds round_trip_{0};
  Clock::duration half_{0};
  // Set through Call, hence on the thread that reads it; no atomic is needed.
  bool stopping_ = false;
  std::map<ConnectionId, std::unique_ptr<Connection>> connections_;
  ConnectionId last_id_ = 0;
  std::optional<Budget> rule_;  // for connections accepted later
  // Entries outlive their connections, so closed ones are still reported until ResetCounters drops
  // them.
  std::map<ConnectionId, ConnectionStats> stats_;
  ProxyStats totals_;  // without its connections
  // One buffer serves all connections, since Read copies the bytes into a segment before the next
  // read.
  std::vector<char> buffer_ = std::vector<char>(kReadSize);
};

// Sets everything up on the caller's thread and starts the loop's thread last. On an early return
// the half-built Loop is destroyed, which closes whatever descriptors it had opened.
std::expected<std::unique_ptr<LatencyProxy::Loop>, std::string> LatencyProxy::Loop::Create(
    const LatencyProxyOptions& options) {
  std::unique_ptr<Loop> loop(new Loop);
  auto target = Resolve(options.target);
  if (!target) return std::unexpected(target.error());
  loop->target_ = *target;
  loop->SetRoundTrip(options.round_trip);

  loop->listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!loop->listen_) return std::unexpected(ErrnoText("socket"));
  // Lets a restarted proxy bind the same port while connections of the previous run are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(loop->listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.listen_port);
  socklen_t length = sizeof address;
  if (::bind(loop->listen_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return std::unexpected(
        ErrnoText("cannot listen on 127.0.0.1:" + std::to_string(options.listen_port)));
  }
  if (::listen(loop->listen_.get(), SOMAXCONN) != 0) return std::unexpected(ErrnoText("listen"));
  // With a listen_port of 0 the kernel picks a free port; this finds out which.
  if (::getsockname(loop->listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(ErrnoText("getsockname"));
  }
  loop->port_ = ntohs(address.sin_port);

  loop->epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  loop->wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  loop->timer_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!loop->epoll_ || !loop->wake_ || !loop->timer_) {
    return std::unexpected(ErrnoText("epoll, eventfd or timerfd"));
  }
  for (const auto& [fd, token] :
       {std::pair{loop->listen_.get(), kListenToken}, std::pair{loop->wake_.get(), kWakeToken},
        std::pair{loop->timer_.get(), kTimerToken}}) {
    // Level-triggered: whatever a handler leaves unread is reported again. Read relies on this, as
    // it takes one chunk per event.
    epoll_event event{.events = EPOLLIN, .data = {.u64 = token}};
    if (::epoll_ctl(loop->epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      return std::unexpected(ErrnoText("epoll_ctl"));
    }
  }
  try {
    // The raw pointer stays valid when the proxy object is moved, since only the unique_ptr moves
    // and the Loop stays where it is on the heap.
    loop->thread_ = std::thread([raw = loop.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the proxy's thread: ") + e.what());
  }
  return loop;
}

LatencyProxy::Loop::~Loop() {
  // There is no thread when Create failed before starting one, and a Call would then wait forever.
  if (!thread_.joinable()) return;
  Call([this] { stopping_ = true; });
  thread_.join();
}

// The command lives on this stack frame, so the function must not return before the loop is
// finished with it; closures may therefore capture the caller's locals by reference. Calling this
// from the loop's own thread would deadlock, as the loop would wait for itself.
void LatencyProxy::Loop::Call(const std::function<void()>& fn) const {
  Command command{.fn = &fn};
  std::unique_lock lock(mu_);
  commands_.push_back(&command);
  const std::uint64_t one = 1;
  // The eventfd's counter cannot overflow here; a failed write would only mean it is set.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  // The predicate is needed because notify_all wakes all waiting callers, and a wake-up may also
  // be spurious.
  done_.wait(lock, [&] { return command.done; });
}

void LatencyProxy::Loop::RunCommands() {
  std::deque<Command*> batch;
  {
    std::lock_guard lock(mu_);
    // Taking the whole queue at once lets the closures run without the lock, so other threads can
    // queue more meanwhile; those wait for the next turn.
    batch.swap(commands_);
  }
  if (batch.empty()) return;
  for (Command* command : batch) {
    (*command->fn)();
    std::lock_guard lock(mu_);
    command->done = true;  // the caller may return (and free the command) from here on
  }
  // Sent once per batch: of three queued callers, the first is normally released only after the
  // third closure has run.
  done_.notify_all();
}

void LatencyProxy::Loop::Run() {
  std::array<epoll_event, 64> events;
  while (true) {
    // The order matters. Commands come first because they can change connections; due writes
    // follow; the timer is armed last, from what is still held. A command queued after this point
    // has written the eventfd, so epoll_wait returns at once and it is not missed.
    RunCommands();
    if (stopping_) break;
    FlushAll();
    ArmTimer();
    const int n = ::epoll_wait(epoll_.get(), events.data(), events.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("latency proxy: epoll_wait");
      std::abort();
    }
    for (int i = 0; i < n; ++i) Dispatch(events[i]);
  }
  // Runs on the loop's thread, so connections still open at shutdown are reset before the
  // destructor's join returns.
  CutAll();
}

void LatencyProxy::Loop::Dispatch(const epoll_event& event) {
  // Eight bytes, the size that reads of both an eventfd and a timerfd require.
  std::uint64_t counter = 0;
  switch (event.data.u64) {
    case kListenToken:
      AcceptAll();
      return;
    case kWakeToken:
    case kTimerToken: {
      // Only resets the descriptor: the loop runs its commands and due writes on every turn.
      const int fd = event.data.u64 == kWakeToken ? wake_.get() : timer_.get();
      [[maybe_unused]] const ssize_t n = ::read(fd, &counter, sizeof counter);
      return;
    }
  }
  // Undoes id * 4 + side: token 21 is connection 5, side 1.
  const auto it = connections_.find(event.data.u64 / 4);
  if (it == connections_.end()) return;  // closed by an earlier event of this batch
  if (!HandleSocket(*it->second, static_cast<int>(event.data.u64 % 4), event.events)) {
    // HandleSocket only closes the connection; it is freed here, once no reference to it is in
    // use.
    connections_.erase(it);
  }
}

void LatencyProxy::Loop::AcceptAll() {
  while (true) {
    Fd client(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none left (or out of descriptors: the next event tries again)
    }
    SetNoDelay(client.get());
    auto c = std::make_unique<Connection>();
    // Ids are not reused, so a stale event in the same batch cannot reach a newer connection that
    // was given the same descriptor number.
    c->id = ++last_id_;
    c->fds[kClient] = std::move(client);
    // Each connection gets its own copy of the rule and counts down separately.
    c->budget = rule_;
    c->stats = &stats_[c->id];
    c->stats->id = c->id;
    ++totals_.accepted;

    Fd server(::socket(target_.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    bool connected = false;
    if (server) {
      if (target_.family != AF_UNIX) SetNoDelay(server.get());
      if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&target_.storage),
                    target_.length) == 0) {
        connected = true;
      } else if (errno == EINPROGRESS) {
        // Treated as connected for now; HandleSocket learns the outcome later. Until then the
        // client is read as usual and Flush keeps its bytes queued.
        connected = c->connecting = true;
      }
    }
    c->fds[kServer] = std::move(server);
    if (!connected) {
      // The connection is not in the map yet, so it is freed at the end of this pass; its stats
      // entry stays, marked as cut.
      Close(*c, /*abruptly=*/true);  // the client sees a reset, as from a refused server
      continue;
    }
    UpdateInterest(*c);
    connections_.emplace(c->id, std::move(c));
  }
}

// Settles a pending connect first, then clears a write block, reads, and finally flushes both
// flows. Flushing here lets a chunk whose delay is zero pass through in the same turn, without the
// timer.
bool LatencyProxy::Loop::HandleSocket(Connection& c, int side, std::uint32_t events) {
  if (side == kServer && c.connecting) {
    int error = 0;
    // A non-blocking connect reports its result through SO_ERROR: zero means it succeeded, or is
    // still going on if the socket is not writable yet.
    socklen_t length = sizeof error;
    ::getsockopt(c.fds[kServer].get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & (EPOLLERR | EPOLLHUP)) != 0) {
      Close(c, /*abruptly=*/true);
      return false;
    }
    if ((events & EPOLLOUT) == 0) return true;
    c.connecting = false;
  }
  // Writable, or failed: either way the next write to it tells.
  if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) c.flows[1 - side].write_blocked = false;
  // A hang-up or an error counts as readable, because recv returns the remaining bytes before it
  // reports the end or the failure.
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) {
    if (CanRead(c, side)) {
      Read(c, side);  // what it sent before the failure, then the failure
    } else if ((events & EPOLLERR) != 0) {
      // Reading is paused or over here, so no recv would report the error.
      SideFailed(c, side);
    }
  }
  if (!Flush(c, kToServer) || !Flush(c, kToClient)) return false;
  UpdateInterest(c);
  return true;
}

void LatencyProxy::Loop::SideFailed(Connection& c, int side) {
  // Like a reset on the wire: it reaches the other side after what this side
  // sent before it, and nothing more reaches this side.
  c.cutting = true;
  // The flow towards the failed side is emptied; the flow from it keeps its segments and gets the
  // cut behind them.
  Flow& to_failed = c.flows[1 - side];
  to_failed.held.clear();
  to_failed.held_bytes = 0;
  to_failed.written = 0;
  to_failed.write_blocked = false;
  Hold(c, side, Segment{.kind = Segment::Kind::kCut});
}

void LatencyProxy::Loop::Read(Connection& c, int side) {
  Flow& flow = c.flows[side];
  if (c.cutting || flow.read_ended) return;
  const int fd = c.fds[side].get();
  std::size_t want = kReadSize;
  if (c.budget && Counts(c.budget->direction, side)) {
    // With a budget of 10, the tenth byte is still delivered and an eleventh triggers the cut.
    // Peeking leaves that byte in the socket, so it is neither delivered nor counted.
    if (c.budget->remaining == 0) {
      // One more byte would pass: cut. An orderly end still passes.
      char probe = 0;
      const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK);
      if (n > 0) {
        c.cutting = true;
        Hold(c, side, Segment{.kind = Segment::Kind::kCut});
        return;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // No byte was waiting, so the recv below is there to take the end of the stream.
      want = 1;
    } else {
      // Reads stop exactly at the budget: with 100000 bytes left the largest reads are 65536 and
      // then 34464, and the next byte leads to the cut.
      want = std::min<std::uint64_t>(want, c.budget->remaining);
    }
  }
  const ssize_t n = ::recv(fd, buffer_.data(), want, 0);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) SideFailed(c, side);
    return;
  }
  // want is at least 1, so zero can only mean that the source ended its side.
  if (n == 0) {
    flow.read_ended = true;
    Hold(c, side, Segment{.kind = Segment::Kind::kEnd});
    return;
  }
  // The protocol's Terminate message: 'X' and its length, 4.
  static constexpr std::string_view kTerminate("X\0\0\0\4", 5);
  // A round trip is counted when the client sends after something was delivered to it; several
  // sends in a row count once. Send, send, reply, send makes 2. A read that is exactly the
  // Terminate message is left out, since the client awaits no answer to it.
  if (side == kClient && c.delivered_since_send &&
      std::string_view(buffer_.data(), static_cast<std::size_t>(n)) != kTerminate) {
    c.delivered_since_send = false;
    ++c.stats->round_trips;
    ++totals_.round_trips;
  }
  // Cannot go below zero, because want was capped at what remained. Bytes count when read, not
  // when delivered.
  if (c.budget && Counts(c.budget->direction, side)) c.budget->remaining -= n;
  Hold(c, side, Segment{.kind = Segment::Kind::kData, .bytes = std::string(buffer_.data(), n)});
}

void LatencyProxy::Loop::Hold(Connection& c, int flow, Segment segment) {
  Flow& f = c.flows[flow];
  // The max keeps order when the round trip shrinks. At 100 ms, a chunk read at 0 ms is due at 50;
  // if the round trip then drops to 20 ms, a chunk read at 10 ms would be due at 20 but is given
  // 50, behind the first.
  f.last_due = std::max(Clock::now() + half_, f.last_due);
  segment.due = f.last_due;
  f.held_bytes += segment.bytes.size();
  f.held.push_back(std::move(segment));
}

// Writes the segments that are due, in order, until one is not due yet or the socket takes no
// more. Returns false only after closing the connection, which the caller must then remove from
// the map.
bool LatencyProxy::Loop::Flush(Connection& c, int flow) {
  Flow& f = c.flows[flow];
  const int destination = 1 - flow;
  if (destination == kServer && c.connecting) return true;
  const Clock::time_point now = Clock::now();
  while (!f.held.empty() && !f.write_blocked && f.held.front().due <= now) {
    Segment& segment = f.held.front();
    switch (segment.kind) {
      case Segment::Kind::kCut:
        // Segments ahead of the cut have already been written, as the queue is worked from the
        // front.
        Close(c, /*abruptly=*/true);
        return false;
      case Segment::Kind::kEnd:
        ::shutdown(c.fds[destination].get(), SHUT_WR);
        f.end_delivered = true;
        f.held.pop_front();
        break;
      case Segment::Kind::kData: {
        const ssize_t n = ::send(c.fds[destination].get(), segment.bytes.data() + f.written,
                                 segment.bytes.size() - f.written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          // Goes back to the while loop and tries the same segment again.
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            f.write_blocked = true;
            // Leaves the switch only; write_blocked then ends the while loop.
            break;
          }
          // This clears the queue that segment refers into, so segment must not be used
          // afterwards. The cut is now in the opposite flow.
          SideFailed(c, destination);  // drops what this flow held
          return true;
        }
        // Lateness is taken at a segment's first write, so one that needs several writes still
        // counts as one chunk.
        if (f.written == 0) {
          const Clock::duration late = now - segment.due;
          ++totals_.chunks;
          totals_.late_total += late;
          totals_.late_max = std::max<std::chrono::nanoseconds>(totals_.late_max, late);
        }
        if (flow == kToServer) {
          c.stats->bytes_to_server += n;
          totals_.bytes_to_server += n;
        } else {
          c.stats->bytes_to_client += n;
          totals_.bytes_to_client += n;
          c.delivered_since_send = true;
        }
        f.written += n;
        if (f.written < segment.bytes.size()) {
          f.write_blocked = true;  // the socket's buffer is full
          break;
        }
        // Only now does the segment stop counting towards kMaxHeld, which may let the source be
        // read again.
        f.held_bytes -= segment.bytes.size();
        f.written = 0;
        f.held.pop_front();
        break;
      }
    }
  }
  // Each end is queued behind its flow's data, so once both are delivered nothing is left to write
  // and an orderly close loses nothing.
  if (c.flows[kToServer].end_delivered && c.flows[kToClient].end_delivered) {
    Close(c, /*abruptly=*/false);
    return false;
  }
  return true;
}

// Leaves the connection in the map, so that callers can close while iterating and erase it
// themselves. Anything still held is never sent.
void LatencyProxy::Loop::Close(Connection& c, bool abruptly) {
  if (c.closed) return;
  c.closed = true;
  for (Fd& fd : c.fds) {
    // Closing a socket also takes it out of the epoll set.
    if (abruptly) {
      fd.ResetAbruptly();
    } else {
      fd.Reset();
    }
  }
  c.registered = {};
  c.stats->open = false;
  c.stats->cut = abruptly;
}

// The limit is tested before a read, so a flow can exceed kMaxHeld by just under one kReadSize.
// While reading is paused the kernel's receive buffer fills up, which slows the sender.
bool LatencyProxy::Loop::CanRead(const Connection& c, int side) {
  const Flow& from = c.flows[side];
  return !c.cutting && !from.read_ended && from.held_bytes < kMaxHeld &&
         !(side == kServer && c.connecting);
}

void LatencyProxy::Loop::UpdateInterest(Connection& c) {
  for (int side : {kClient, kServer}) {
    const bool server_connecting = side == kServer && c.connecting;
    std::uint32_t want = 0;
    if (CanRead(c, side)) want |= EPOLLIN;
    // EPOLLOUT is asked for only while a connect or a blocked write waits for it; a writable
    // socket would otherwise wake the loop on every turn.
    if (server_connecting || c.flows[1 - side].write_blocked) want |= EPOLLOUT;
    if (want == c.registered[side]) continue;
    // A socket with nothing to wait for leaves the set, so that a hang-up it
    // reports cannot wake the loop over and over.
    const int op = c.registered[side] == 0 ? EPOLL_CTL_ADD
                   : want == 0             ? EPOLL_CTL_DEL
                                           : EPOLL_CTL_MOD;
    epoll_event event{.events = want, .data = {.u64 = c.id * 4 + side}};
    if (::epoll_ctl(epoll_.get(), op, c.fds[side].get(), &event) != 0) {
      std::perror("latency proxy: epoll_ctl");
      std::abort();
    }
    c.registered[side] = want;
  }
}

void LatencyProxy::Loop::FlushAll() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    Connection& c = *it->second;
    // The && keeps the second flow from being flushed on a connection that the first has just
    // closed.
    if (Flush(c, kToServer) && Flush(c, kToClient)) {
      UpdateInterest(c);
      ++it;
    } else {
      it = connections_.erase(it);
    }
  }
}

void LatencyProxy::Loop::ArmTimer() {
  std::optional<Clock::time_point> next;
  for (const auto& [id, c] : connections_) {
    for (int flow : {kToServer, kToClient}) {
      const Flow& f = c->flows[flow];
      // These flows wait for EPOLLOUT, not for time. Counting their overdue segments would make
      // the timer fire at once on every turn.
      if (f.held.empty() || f.write_blocked || (flow == kToServer && c->connecting)) continue;
      if (!next || f.held.front().due < *next) next = f.held.front().due;
    }
  }
  // Left all zero when nothing is held, which disarms the timer.
  itimerspec when{};
  if (next) {
    // steady_clock is CLOCK_MONOTONIC; a time already past fires at once (zero would disarm).
    const auto ns = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(next->time_since_epoch()).count());
    // Splits the nanoseconds: 2500000000 becomes 2 s and 500000000 ns.
    when.it_value.tv_sec = ns / 1'000'000'000;
    when.it_value.tv_nsec = ns % 1'000'000'000;
  }
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

// Negative values become zero. Halving happens in the clock's finer unit, so with nanosecond ticks
// 5 us gives 2500 ns rather than 2 us. Segments already held keep their due times.
void LatencyProxy::Loop::SetRoundTrip(std::chrono::microseconds round_trip) {
  round_trip_ = std::max(round_trip, std::chrono::microseconds(0));
  half_ = std::chrono::duration_cast<Clock::duration>(round_trip_) / 2;
}

int LatencyProxy::Loop::CutAll() {
  int cut = 0;
  for (auto& [id, c] : connections_) {
    Close(*c, /*abruptly=*/true);
    ++cut;
  }
  connections_.clear();
  return cut;
}

// Returns false for an id that was never given out and for a connection that has already closed.
bool LatencyProxy::Loop::Cut(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  Close(*it->second, /*abruptly=*/true);
  connections_.erase(it);
  return true;
}

// Replaces whatever was left of earlier budgets. Counting starts now, so bytes already held pass
// uncounted, and 0 cuts at the next byte read in that direction.
void LatencyProxy::Loop::CutAfter(Direction direction, std::uint64_t bytes) {
  rule_ = Budget{direction, bytes};
  for (auto& [id, c] : connections_) c->budget = rule_;
}

// Leaves rule_ alone, so connections accepted later are not affected.
bool LatencyProxy::Loop::CutAfter(ConnectionId id, Direction direction, std::uint64_t bytes) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  it->second->budget = Budget{direction, bytes};
  return true;
}

// A cut that is already queued still happens, since cutting stays set.
void LatencyProxy::Loop::ClearFaults() {
  rule_.reset();
  for (auto& [id, c] : connections_) c->budget.reset();
}

ProxyStats LatencyProxy::Loop::Snapshot() const {
  ProxyStats out = totals_;
  out.connections.reserve(stats_.size());
  for (const auto& [id, s] : stats_) out.connections.push_back(s);
  return out;
}

void LatencyProxy::Loop::ResetCounters() {
  totals_ = ProxyStats{};
  // The map cannot simply be cleared: open connections point to their entries, so those are
  // overwritten in place.
  for (auto it = stats_.begin(); it != stats_.end();) {
    if (!it->second.open) {
      it = stats_.erase(it);
    } else {
      it->second = ConnectionStats{.id = it->first};
      ++it;
    }
  }
}

ProxyTarget ProxyTarget::Tcp(std::string host, std::uint16_t port) {
  return ProxyTarget{.host = std::move(host), .port = port};
}

ProxyTarget ProxyTarget::Unix(std::string path) {
  return ProxyTarget{.unix_path = std::move(path)};
}

// Any slash makes the text a Unix path. Otherwise the last colon splits host from port:
// "[::1]:5432" gives ::1 and 5432, while "::1:5432" is refused because the split would be
// ambiguous.
std::expected<ProxyTarget, std::string> ProxyTarget::Parse(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return Unix(std::string(text));
  const auto refuse = [&](std::string_view why) {
    return std::unexpected("target \"" + std::string(text) + "\": " + std::string(why) +
                           " (want HOST:PORT, [IPV6]:PORT or the path of a Unix socket)");
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return refuse("an IPv6 address needs brackets");
  }
  if (host.empty()) return refuse("no host");
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Comparing end refuses trailing characters, as in "80x"; an empty port already fails in
  // from_chars, and 70000 parses but is out of range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return refuse("bad port");
  }
  return Tcp(std::string(host), static_cast<std::uint16_t>(port));
}

std::string ProxyTarget::ToString() const {
  if (!unix_path.empty()) return unix_path;
  // Only an IPv6 address has a colon in the host; the brackets give back the form that Parse
  // accepts.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The pointer refers into this object's own vector, so it lasts no longer than that; null means no
// such id.
const ConnectionStats* ProxyStats::Find(ConnectionId id) const {
  for (const ConnectionStats& c : connections) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

std::expected<LatencyProxy, std::string> LatencyProxy::Start(const LatencyProxyOptions& options) {
  auto loop = Loop::Create(options);
  if (!loop) return std::unexpected(loop.error());
  return LatencyProxy(*std::move(loop));
}

LatencyProxy::LatencyProxy(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}
// Defaulted here because Loop must be a complete type where the unique_ptr may delete it. A
// moved-from proxy has no loop, so it may only be destroyed or assigned to.
LatencyProxy::LatencyProxy(LatencyProxy&&) noexcept = default;
// Assigning destroys the loop held before, which resets its connections and joins its thread.
LatencyProxy& LatencyProxy::operator=(LatencyProxy&&) noexcept = default;
LatencyProxy::~LatencyProxy() = default;

std::uint16_t LatencyProxy::port() const { return loop_->port(); }

std::chrono::microseconds LatencyProxy::round_trip() const {
  std::chrono::microseconds out{};
  loop_->Call([&] { out = loop_->round_trip(); });
  return out;
}

void LatencyProxy::SetRoundTrip(std::chrono::microseconds round_trip) {
  loop_->Call([&] { loop_->SetRoundTrip(round_trip); });
}

int LatencyProxy::CutAll() {
  int out = 0;
  loop_->Call([&] { out = loop_->CutAll(); });
  return out;
}

bool LatencyProxy::Cut(ConnectionId id) {
  bool out = false;
  loop_->Call([&] { out = loop_->Cut(id); });
  return out;
}

void LatencyProxy::CutAfter(Direction direction, std::uint64_t bytes) {
  loop_->Call([&] { loop_->CutAfter(direction, bytes); });
}

bool LatencyProxy::CutAfter(ConnectionId id, Direction direction, std::uint64_t bytes) {
  bool out = false;
  loop_->Call([&] { out = loop_->CutAfter(id, direction, bytes); });
  return out;
}

void LatencyProxy::ClearFaults() {
  loop_->Call([&] { loop_->ClearFaults(); });
}

ProxyStats LatencyProxy::Stats() const {
  ProxyStats out;
  loop_->Call([&] { out = loop_->Snapshot(); });
  return out;
}

ProxyStats LatencyProxy::TakeStats() {
  ProxyStats out;
  // Both steps share one Call, so no event can fall between the copy and the reset and go
  // uncounted.
  loop_->Call([&] {
    out = loop_->Snapshot();
    loop_->ResetCounters();
  });
  return out;
}

}  // namespace billing::proxy

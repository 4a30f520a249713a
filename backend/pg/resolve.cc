#include "pg/resolve.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/text.h"

namespace billing::pg {
namespace {

// Ends an answer on the pipe; no address or reason holds a line of its own
// reading ".".
constexpr std::string_view kEnd = "\n.\n";

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// The rules of the test hook: separated by ';'.
std::vector<std::string> SplitRules(std::string_view rules) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t semicolon = rules.find(';');
    out.emplace_back(rules.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return out;
    rules.remove_prefix(semicolon + 1);
  }
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.push_back(',');
    out += item;
  }
  return out;
}

// As libpq tells them apart: an absolute path or an abstract socket name.
bool IsSocketPath(std::string_view host) { return host.starts_with('/') || host.starts_with('@'); }

bool IsNumericAddress(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

bool NeedsLookup(const std::string& host) {
  return !host.empty() && !IsSocketPath(host) && !IsNumericAddress(host);
}

// The ports of the hosts, as libpq pairs them: none given, one for all, or
// one each; nullopt when the counts do not match.
std::optional<std::vector<std::string>> PortsOf(const HostSettings& settings, std::size_t hosts) {
  if (settings.port.empty()) return std::vector<std::string>(hosts);
  std::vector<std::string> ports = SplitList(settings.port);
  if (ports.size() == 1) return std::vector<std::string>(hosts, ports.front());
  if (ports.size() != hosts) return std::nullopt;
  return ports;
}

std::string OneLineOf(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// The answer as the helper writes it: "ok" and an address a line, or
// "failed" and the reason; then kEnd.
std::string AnswerText(const LookupResult& result) {
  std::string text;
  if (result) {
    text = "ok\n";
    for (const std::string& address : *result) text += OneLineOf(address) + "\n";
  } else {
    text = "failed " + OneLineOf(result.error()) + "\n";
  }
  text += kEnd.substr(1);
  return text;
}

// The answer read back, kEnd taken off (each line still ends with "\n").
LookupResult ParseAnswer(std::string_view text) {
  if (text.starts_with("failed ")) {
    text.remove_prefix(7);
    if (text.ends_with('\n')) text.remove_suffix(1);
    return std::unexpected(std::string(text));
  }
  if (!text.starts_with("ok\n")) return std::unexpected("the lookup gave no answer");
  text.remove_prefix(3);
  std::vector<std::string> addresses;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    addresses.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  if (addresses.empty()) return std::unexpected("no address");
  return addresses;
}

// What the test hook's rules say of the name: an answer, or nullopt for the
// resolver (after the wait a rule may ask for).
std::optional<LookupResult> TestHookAnswer(std::string_view rules, std::string_view name) {
  for (const std::string& rule : SplitRules(rules)) {
    const std::size_t eq = rule.find('=');
    if (eq == std::string::npos || std::string_view(rule).substr(0, eq) != name) continue;
    const std::string_view answer = std::string_view(rule).substr(eq + 1);
    if (answer.starts_with('~')) {
      int ms = 0;
      std::from_chars(answer.data() + 1, answer.data() + answer.size(), ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return std::nullopt;
    }
    if (answer.starts_with('!')) return std::unexpected(std::string(answer.substr(1)));
    return SplitList(answer);
  }
  return std::nullopt;
}

std::mutex& HelperMutex() {
  static std::mutex mu;
  return mu;
}

LookupHelper& HelperSetting() {
  static LookupHelper helper;
  return helper;
}

LookupHelper CurrentHelper() {
  std::lock_guard lock(HelperMutex());
  return HelperSetting();
}

// The environment the helper gets: this process's, less the test hook unless
// the helper is set to take it, and less the passwords, which a name lookup
// has no use for.
std::vector<std::string> HelperEnvironment(bool test_hooks) {
  const std::string hook = std::string(kLookupTestHookVar) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!test_hooks && entry.starts_with(hook)) continue;
    if (entry.starts_with("DB_PASSWORD=") || entry.starts_with("PGPASSWORD=")) continue;
    env.emplace_back(entry);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// How the helper is started: its standard output is the answer pipe and its
// input and error /dev/null; every other descriptor is closed, whether or not
// it was opened close-on-exec; every signal has its default action and none
// is blocked; and it has a process group of its own, so that a signal sent to
// the command's group (a terminal's Ctrl-C) reaches the command, which ends
// its helpers itself.
class SpawnSettings {
 public:
  explicit SpawnSettings(int answer_fd) {
    ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    if (!ok_) return;
    actions_ready_ = true;
    ok_ = posix_spawnattr_init(&attr_) == 0;
    if (!ok_) return;
    attr_ready_ = true;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The pipe first, whatever its number: 0 and 2 are opened after it.
    ok_ =
        posix_spawn_file_actions_adddup2(&actions_, answer_fd, STDOUT_FILENO) == 0 &&
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1) == 0 &&
        posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
        posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
        posix_spawnattr_setpgroup(&attr_, 0) == 0 &&
        posix_spawnattr_setflags(
            &attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;
  }
  ~SpawnSettings() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  bool ok() const { return ok_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ready_ = false;
  bool attr_ready_ = false;
  bool ok_ = false;
};

// One lookup in a helper process. Ending the object ends the process, if it
// still runs, and reaps it.
class LookupProcess {
 public:
  LookupProcess(const std::string& name, const LookupHelper& helper) {
    if (helper.path.empty()) {
      Fail("no program to look names up with is set");
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      Fail(std::string("cannot look it up: ") + std::strerror(errno));
      return;
    }
    std::vector<std::string> args = {helper.path, std::string(kLookupHelperArg),
                                     std::to_string(::getpid()), name};
    std::vector<std::string> env = HelperEnvironment(helper.test_hooks);
    std::vector<char*> argv = CStrings(args);
    std::vector<char*> envp = CStrings(env);
    const SpawnSettings settings(fds[1]);
    int rc = settings.ok() ? 0 : ENOMEM;
    if (rc == 0) {
      rc = ::posix_spawn(&pid_, helper.path.c_str(), settings.actions(), settings.attr(),
                         argv.data(), envp.data());
    }
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      Fail(std::string("cannot start the lookup: ") + std::strerror(rc));
      return;
    }
    fd_ = fds[0];
  }

  ~LookupProcess() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // our own child, not yet reaped: its id is still ours
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  LookupProcess(const LookupProcess&) = delete;
  LookupProcess& operator=(const LookupProcess&) = delete;

  // The pipe to poll while the answer is still to come, else -1.
  int fd() const { return answer_ ? -1 : fd_; }
  const std::optional<LookupResult>& answer() const { return answer_; }

  // Reads what the pipe holds, after poll() said it could.
  void Read() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) {
        Fail(std::string("reading the answer: ") + std::strerror(errno));
      }
      return;
    }
    if (n == 0) {
      Fail("the lookup ended without an answer");
      return;
    }
    text_.append(buf, static_cast<std::size_t>(n));
    if (text_.ends_with(kEnd)) {
      // Constructed in place: g++ 12 leaves the optional holding the
      // temporary's error text when it is assigned an expected instead.
      answer_.emplace(ParseAnswer(text_.substr(0, text_.size() - kEnd.size() + 1)));
    }
  }

 private:
  void Fail(std::string why) { answer_.emplace(std::unexpect, std::move(why)); }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string text_;
  std::optional<LookupResult> answer_;
};

}  // namespace

void SetLookupHelper(LookupHelper helper) {
  std::lock_guard lock(HelperMutex());
  HelperSetting() = std::move(helper);
}

bool IsLookupHelperCall(int argc, const char* const* argv) {
  return argc >= 2 && argv[1] != nullptr && argv[1] == kLookupHelperArg;
}

int LookupHelperMain(int argc, const char* const* argv) {
  if (argc != 4) return 2;
  // Killed when the process that started it ends; if that one is gone
  // already, there is no one to answer.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::string_view parent_text = argv[2];
  pid_t parent = 0;
  if (std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent).ec !=
          std::errc() ||
      ::getppid() != parent) {
    return 1;
  }
  const std::string name = argv[3];
  std::optional<LookupResult> answer;
  if (const char* rules = std::getenv(kLookupTestHookVar)) answer = TestHookAnswer(rules, name);
  const std::string text = AnswerText(answer ? *answer : SystemLookup(name));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<std::optional<std::chrono::seconds>, std::string> ParseConnectTimeout(
    std::string_view text) {
  if (text.empty()) return std::nullopt;
  // As strtol reads it in the C locale, then only white space after it.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto refused = [&] {
    return std::unexpected("invalid integer value \"" + CutForLog(text) +
                           "\" for connection option \"connect_timeout\"");
  };
  std::string_view rest = text;
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() < '0' || rest.front() > '9') return refused();
  long long value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return refused();
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (!rest.empty()) return refused();
  if (negative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return refused();
  if (value <= 0) return std::nullopt;
  // libpq waits at least 2 seconds, so that rounding cannot leave hardly any.
  return std::chrono::seconds(std::max(value, 2LL));
}

LookupResult SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    return std::unexpected(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                            : std::string(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
        0) {
      continue;
    }
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) return std::unexpected("no address");
  return addresses;
}

std::vector<std::optional<LookupResult>> LookUpNames(const std::vector<std::string>& names,
                                                     const Deadline& deadline,
                                                     Deadline::Clock::time_point cap) {
  const LookupHelper helper = CurrentHelper();
  std::vector<std::unique_ptr<LookupProcess>> lookups;
  for (const std::string& name : names) {
    lookups.push_back(std::make_unique<LookupProcess>(name, helper));
  }
  for (;;) {
    std::vector<pollfd> waiting;
    std::vector<LookupProcess*> owners;
    for (const auto& l : lookups) {
      if (l->fd() < 0) continue;
      waiting.push_back(pollfd{.fd = l->fd(), .events = POLLIN, .revents = 0});
      owners.push_back(l.get());
    }
    const auto now = Deadline::Clock::now();
    // A stop request brings the end forward: its descriptor wakes the wait.
    const auto until = std::min(deadline.EndOfWait(), cap);
    if (waiting.empty() || now >= until) break;
    const std::size_t lookups_waiting = waiting.size();
    if (deadline.WakeFd() >= 0) {
      waiting.push_back(pollfd{.fd = deadline.WakeFd(), .events = POLLIN, .revents = 0});
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    const int n =
        ::poll(waiting.data(), waiting.size(), static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (n < 0 && errno != EINTR) break;
    for (std::size_t i = 0; n > 0 && i < lookups_waiting; ++i) {
      if (waiting[i].revents != 0) owners[i]->Read();
    }
  }
  std::vector<std::optional<LookupResult>> answers;
  for (const auto& l : lookups) answers.push_back(l->answer());
  return answers;  // the lookups still running end here
}

std::optional<HostSettings> ReadHostSettings(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* given = PQconninfoParse(conninfo.c_str(), &err);
  PQfreemem(err);
  if (given == nullptr) return std::nullopt;
  std::map<std::string, std::string, std::less<>> values;
  for (const PQconninfoOption* o = given; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) values.emplace(o->keyword, o->val);
  }
  PQconninfoFree(given);
  if (values.contains("service")) return std::nullopt;
  // What the string leaves out, libpq takes from the service named by
  // PGSERVICE, then from the environment.
  if (PQconninfoOption* defaults = PQconndefaults()) {
    for (const PQconninfoOption* o = defaults; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) values.emplace(o->keyword, o->val);  // never over a given value
    }
    PQconninfoFree(defaults);
  }
  auto value = [&](std::string_view key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  return HostSettings{.host = value("host"),
                      .hostaddr = value("hostaddr"),
                      .port = value("port"),
                      .connect_timeout = value("connect_timeout"),
                      .target_session_attrs = value("target_session_attrs")};
}

std::vector<std::string> NamesToLookUp(const HostSettings& settings) {
  std::vector<std::string> names;
  if (!settings.hostaddr.empty() || settings.host.empty()) return names;
  const std::vector<std::string> hosts = SplitList(settings.host);
  if (!PortsOf(settings, hosts.size())) return names;
  for (const std::string& host : hosts) {
    if (NeedsLookup(host) && std::find(names.begin(), names.end(), host) == names.end()) {
      names.push_back(host);
    }
  }
  return names;
}

std::expected<ResolvedHosts, std::string> AddressOptions(
    const HostSettings& settings,
    const std::vector<std::pair<std::string, LookupResult>>& answers) {
  const std::vector<std::string> hosts = SplitList(settings.host);
  const std::vector<std::string> ports =
      PortsOf(settings, hosts.size()).value_or(std::vector<std::string>(hosts.size()));
  std::vector<std::string> out_hosts, out_addresses, out_ports;
  std::string failures;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    const auto answer = std::find_if(answers.begin(), answers.end(),
                                     [&](const auto& a) { return a.first == host; });
    if (answer == answers.end()) {  // a socket, a numeric address or the default
      out_hosts.push_back(host);
      out_addresses.emplace_back();
      out_ports.push_back(ports[i]);
      continue;
    }
    if (!answer->second) {
      if (!failures.empty()) failures += "; ";
      failures += "could not translate host name \"" + CutForLog(host) +
                  "\" to address: " + CutForLog(answer->second.error());
      continue;
    }
    for (const std::string& address : *answer->second) {
      out_hosts.push_back(host);
      out_addresses.push_back(address);
      out_ports.push_back(ports[i]);
    }
  }
  if (out_hosts.empty()) return std::unexpected(failures);
  ResolvedHosts resolved{
      .options = {{"host", JoinList(out_hosts)}, {"hostaddr", JoinList(out_addresses)}},
      .failures = std::move(failures)};
  // One port, or none, serves every entry as it stands.
  if (SplitList(settings.port).size() > 1)
    resolved.options.emplace_back("port", JoinList(out_ports));
  return resolved;
}

Error WithHostNames(Error error, const ResolvedHosts& resolved) {
  std::vector<std::string> hosts, addresses, ports;
  for (const auto& [key, value] : resolved.options) {
    if (key == "host") hosts = SplitList(value);
    if (key == "hostaddr") addresses = SplitList(value);
    if (key == "port") ports = SplitList(value);
  }
  std::string& text = error.message;
  for (std::size_t i = 0; i < hosts.size() && i < addresses.size(); ++i) {
    if (addresses[i].empty()) continue;
    // With one port for all, an address given as such reads the same.
    const std::string port = i < ports.size() ? " " + ports[i] + " " : " ";
    const std::string bare = "server at \"" + addresses[i] + "\", port" + port;
    const std::string named =
        "server at \"" + CutForLog(hosts[i]) + "\" (" + addresses[i] + "), port" + port;
    for (std::size_t at = text.find(bare); at != std::string::npos;
         at = text.find(bare, at + named.size())) {
      text.replace(at, bare.size(), named);
    }
  }
  if (!resolved.failures.empty()) text = resolved.failures + "; " + text;
  return error;
}

std::expected<ResolvedHosts, Error> ResolveHosts(const HostSettings& settings,
                                                 const Deadline& deadline) {
  const std::vector<std::string> names = NamesToLookUp(settings);
  if (names.empty()) return ResolvedHosts{};
  Deadline::Clock::time_point cap = Deadline::Clock::time_point::max();
  if (const auto timeout = ParseConnectTimeout(settings.connect_timeout); timeout && *timeout) {
    cap = Deadline::Clock::now() + **timeout;
  }
  const std::vector<std::optional<LookupResult>> found = LookUpNames(names, deadline, cap);
  std::vector<std::pair<std::string, LookupResult>> answers;
  for (std::size_t i = 0; i < names.size(); ++i) {
    answers.emplace_back(
        names[i], found[i].value_or(std::unexpected(deadline.Expired() ? "deadline exceeded"
                                                                       : "timeout expired")));
  }
  auto options = AddressOptions(settings, answers);
  if (!options) {
    if (deadline.Expired()) {
      Error e = deadline.Expiry();
      e.message = options.error();
      return std::unexpected(std::move(e));
    }
    return std::unexpected(Error::Lost(options.error()));
  }
  return *std::move(options);
}

std::optional<std::vector<ConnOptions>> ConnectAttempts(const HostSettings& settings,
                                                        const ResolvedHosts& resolved) {
  HostSettings lists = settings;
  for (const auto& [key, value] : resolved.options) {
    if (key == "host") lists.host = value;
    if (key == "hostaddr") lists.hostaddr = value;
    if (key == "port") lists.port = value;
  }
  const std::vector<std::string> hosts =
      lists.host.empty() ? std::vector<std::string>() : SplitList(lists.host);
  const std::vector<std::string> addresses =
      lists.hostaddr.empty() ? std::vector<std::string>() : SplitList(lists.hostaddr);
  if (!hosts.empty() && !addresses.empty() && hosts.size() != addresses.size()) {
    return std::nullopt;
  }
  const std::size_t count = std::max({hosts.size(), addresses.size(), std::size_t{1}});
  const std::optional<std::vector<std::string>> ports = PortsOf(lists, count);
  if (!ports) return std::nullopt;
  std::vector<ConnOptions> attempts;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string host = hosts.empty() ? "" : hosts[i];
    const std::string address = addresses.empty() ? "" : addresses[i];
    const std::string& port = (*ports)[i];
    // libpq ignores an empty value given after the connection string, which
    // would leave the string's own list in place.
    if ((host.empty() && !settings.host.empty()) ||
        (address.empty() && !settings.hostaddr.empty()) ||
        (port.empty() && !settings.port.empty())) {
      return std::nullopt;
    }
    ConnOptions attempt;
    if (!host.empty()) attempt.emplace_back("host", host);
    if (!address.empty()) attempt.emplace_back("hostaddr", address);
    if (!port.empty()) attempt.emplace_back("port", port);
    attempts.push_back(std::move(attempt));
  }
  return attempts;
}

}  // namespace billing::pg

#include "pg/resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace billing::pg {
namespace {

using Clock = Deadline::Clock;
using namespace std::chrono_literals;

// The longest pause between two looks at the answers. gai_suspend is not
// used: glibc 2.36 sets a lookup's answer before it takes its lock, and a
// wait that times out in between stays linked to that lookup, whose thread
// then writes into the waiter's stack frame.
constexpr auto kLongestPause = std::chrono::milliseconds(20);

// A lookup handed to glibc, which writes its answer into `cb` from a thread
// of its own: on the heap, never moved, and freed only once glibc is done.
struct Request {
  explicit Request(std::string n) : name(std::move(n)) {
    hints.ai_family = AF_UNSPEC;  // what libpq asks for
    hints.ai_socktype = SOCK_STREAM;
    cb.ar_name = name.c_str();
    cb.ar_request = &hints;
  }
  ~Request() {
    if (cb.ar_result != nullptr) ::freeaddrinfo(cb.ar_result);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  int Send() {
    gaicb* list[] = {&cb};
    return ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
  }

  const std::string name;
  addrinfo hints{};
  gaicb cb{};
};

// The lookups given up before glibc had finished them, kept until it has.
// gai_cancel is not called: glibc 2.36 never frees the table entry, nor the
// block getaddrinfo_a allocates, of a request that it cancels; a request not
// yet begun is left to run. No completion notice frees them either: glibc
// would start a thread for each. Never destroyed, as glibc may write into one
// while the process exits.
struct AbandonedRequests {
  std::mutex mu;
  std::vector<std::unique_ptr<Request>> requests;
};
AbandonedRequests& Abandoned() {
  static auto* abandoned = new AbandonedRequests;
  return *abandoned;
}

LookupResult Answer(const gaicb& cb, int error) {
  if (error != 0) return std::unexpected(std::string(::gai_strerror(error)));
  std::vector<std::string> addresses;
  for (const addrinfo* a = cb.ar_result; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0 &&
        std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.emplace_back(text);
    }
  }
  if (addresses.empty()) return std::unexpected("no address");
  return addresses;
}

struct TestRules {
  std::mutex mu;
  std::string rules;
};
TestRules& Rules() {
  static TestRules rules;
  return rules;
}

// A name's lookup: answered, waiting to be sent (a test rule's wait), or sent.
struct Lookup {
  std::string name;
  Clock::time_point send_at;
  std::optional<LookupResult> answer;
  std::unique_ptr<Request> request;
};

// What the test rules say of the name: its answer, or how long it waits
// before the resolver is asked.
void ApplyTestRules(std::string_view rules, Lookup& lookup) {
  if (rules.empty()) return;
  for (const std::string& rule : SplitList(rules, ';')) {
    const std::size_t eq = rule.find('=');
    if (eq == std::string::npos || std::string_view(rule).substr(0, eq) != lookup.name) continue;
    const std::string_view answer = std::string_view(rule).substr(eq + 1);
    if (answer.starts_with('~')) {
      int ms = 0;
      std::from_chars(answer.data() + 1, answer.data() + answer.size(), ms);
      lookup.send_at += std::chrono::milliseconds(ms);
    } else if (answer.starts_with('!')) {
      lookup.answer.emplace(std::unexpect, answer.substr(1));
    } else {
      lookup.answer.emplace(SplitList(answer));
    }
    return;
  }
}

}  // namespace

void SetLookupTestRules(std::string rules) {
  std::lock_guard lock(Rules().mu);
  Rules().rules = std::move(rules);
}

std::size_t LookupsStillRunning() {
  std::lock_guard lock(Abandoned().mu);
  std::erase_if(Abandoned().requests,
                [](const auto& r) { return ::gai_error(&r->cb) != EAI_INPROGRESS; });
  return Abandoned().requests.size();
}

std::vector<std::optional<LookupResult>> LookUpNames(const std::vector<std::string>& names,
                                                     const Deadline& deadline,
                                                     Clock::time_point cap) {
  LookupsStillRunning();  // frees those that glibc has finished since
  std::string rules;
  {
    std::lock_guard lock(Rules().mu);
    rules = Rules().rules;
  }
  const Clock::time_point start = Clock::now();
  std::vector<Lookup> lookups;
  for (const std::string& name : names) {
    lookups.push_back(Lookup{.name = name, .send_at = start});
    ApplyTestRules(rules, lookups.back());
  }
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point end = std::min(deadline.EndOfWait(), cap);
    // Short pauses first: most answers come within a few milliseconds.
    const auto pause = std::clamp<Clock::duration>((now - start) / 4, 1ms, kLongestPause);
    Clock::time_point wake = std::min(end, now + pause);
    for (Lookup& l : lookups) {
      if (l.answer) continue;
      if (!l.request) {
        if (now < l.send_at || now >= end) {
          wake = std::min(wake, l.send_at);
          continue;
        }
        l.request = std::make_unique<Request>(l.name);
        if (const int rc = l.request->Send(); rc != 0) {  // not taken: ours to free
          l.answer.emplace(Answer(l.request->cb, rc));
          l.request.reset();
          continue;
        }
      }
      if (const int rc = ::gai_error(&l.request->cb); rc != EAI_INPROGRESS) {
        l.answer.emplace(Answer(l.request->cb, rc));
        l.request.reset();
      }
    }
    const bool answered = std::all_of(lookups.begin(), lookups.end(),
                                      [](const Lookup& l) { return l.answer.has_value(); });
    if (answered || now >= end) break;
    Pause(deadline, wake - Clock::now());  // a stop request ends it at once
  }
  std::vector<std::optional<LookupResult>> answers;
  for (Lookup& l : lookups) {
    if (l.request) {
      std::lock_guard lock(Abandoned().mu);
      Abandoned().requests.push_back(std::move(l.request));
    }
    answers.push_back(std::move(l.answer));
  }
  return answers;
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

}  // namespace billing::pg

// Feeds arbitrary bytes to the dotenv reader and checks what must hold for any
// input: what gets set is a variable a real environment accepts, trimmed and
// taken from one line; variables present before are never changed; the result
// does not depend on where the reader's chunks or the line length limit fall.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "config/dotenv.h"
#include "config/env.h"

namespace {

using billing::TrimSpace;
using billing::config::kMaxDotEnvLine;
using billing::config::MapEnvironment;
using Vars = std::map<std::string, std::string, std::less<>>;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_dotenv: broken invariant: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

// Present before every parse: an input may name them but must never change them.
// Their values are not what the reader would produce, so a change shows.
const Vars& Preset() {
  static const Vars vars{{"DB_HOST", " preset "}, {"EMPTY", ""}, {"A", "\tx\n"}};
  return vars;
}

struct Result {
  bool ok;
  Vars vars;
};

// A stream over the text itself, without the copies a string stream makes.
class ViewBuf : public std::streambuf {
 public:
  explicit ViewBuf(std::string_view text) {
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

Result Load(std::string_view text, Vars start = Preset()) {
  MapEnvironment env(std::move(start));
  ViewBuf buf(text);
  std::istream in(&buf);
  const bool ok = billing::config::LoadDotEnvFromReader(in, env).has_value();
  return {ok, env.vars()};
}

// Whether the reader must take the whole text: no line, its line feed
// excluded, reaches the limit.
bool FitsLineLimit(std::string_view text) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    if (text.substr(0, nl).size() >= kMaxDotEnvLine) return false;
    if (nl == std::string_view::npos) return true;
    text.remove_prefix(nl + 1);
  }
}

// A comment line of n bytes, its line ending excluded, then the text. The
// buffer is kept from one input to the next: large fresh allocations each
// time would cost more than the parsing.
std::string_view CommentThen(std::size_t n, std::string_view ending, std::string_view text) {
  static std::string buf;
  buf.assign(1, '#').append(n - 1, 'x').append(ending).append(text);
  return buf;
}

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void CheckVariables(std::string_view input, const Vars& vars) {
  for (const auto& [name, value] : Preset()) {
    auto it = vars.find(name);
    CHECK(it != vars.end() && it->second == value);
  }
  for (const auto& [name, value] : vars) {
    if (Preset().contains(name)) continue;
    CHECK(!name.empty());
    CHECK(name.find('=') == std::string::npos);
    CHECK(name.find('\0') == std::string::npos);
    CHECK(name.find('\n') == std::string::npos);
    CHECK(value.find('\0') == std::string::npos);
    CHECK(value.find('\n') == std::string::npos);
    CHECK(TrimSpace(name) == name);
    CHECK(TrimSpace(value) == value);
    CHECK(value.empty() || (!IsAsciiSpace(value.front()) && !IsAsciiSpace(value.back())));
    CHECK(input.find(name) != std::string_view::npos);
    CHECK(input.find(value) != std::string_view::npos);
  }
}

}  // namespace

// Each input allocates a few 64 KiB buffers; with AddressSanitizer's default
// 256 MiB quarantine of freed memory nearly every one of them is fresh pages,
// and page faults, not parsing, set the pace. 64 MiB still holds far more than
// one input ever frees.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Result plain = Load(input);
  CHECK(plain.ok == FitsLineLimit(input));
  CHECK(plain.vars.size() >= Preset().size());
  CheckVariables(input, plain.vars);

  // The first setting wins, so reading the text again over its own result changes nothing.
  const Result again = Load(input, plain.vars);
  CHECK(again.ok == plain.ok);
  CHECK(again.vars == plain.vars);

  if (size == 0) return 0;

  // A comment line in front changes nothing, and moves the reader's 16 KiB
  // chunk boundary to a place in the text that the last byte chooses.
  const std::size_t boundary = static_cast<unsigned char>(input.back()) % size;
  const Result shifted = Load(CommentThen(16 * 1024 - 1 - boundary, "\n", input));
  CHECK(shifted.ok == plain.ok);
  CHECK(shifted.vars == plain.vars);

  // The first line commented out and lengthened to one byte under the limit or
  // exactly to it, as the size's parity chooses: the rest reads as it does
  // alone, or the reader stops there having set nothing.
  const std::size_t nl = input.find('\n');
  const std::size_t first = input.substr(0, nl).size();
  if (first + 2 < kMaxDotEnvLine) {
    const std::string_view padded = CommentThen(kMaxDotEnvLine - 1 - first + (size & 1), "", input);
    const Result longer = Load(padded);
    CHECK(longer.ok == FitsLineLimit(padded));
    if (longer.ok) {
      const Result rest = Load(nl == std::string_view::npos ? "" : input.substr(nl + 1));
      CHECK(longer.vars == rest.vars);
    } else {
      CHECK(longer.vars == Preset());
    }
  }
  return 0;
}

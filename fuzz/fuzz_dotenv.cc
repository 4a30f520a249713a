// Feeds arbitrary bytes to the dotenv reader and checks what must hold for any
// input: what gets set is a variable a real environment accepts, trimmed and
// taken from one line; variables present before are never changed; the result
// does not depend on where the reader's chunks or the line length limit fall;
// under limits on lines and bytes, the reader takes exactly the whole lines
// that fit them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <limits>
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
using billing::config::DotEnvLimits;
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

constexpr DotEnvLimits kUnlimited{.max_bytes = std::numeric_limits<std::size_t>::max(),
                                  .max_lines = std::numeric_limits<std::size_t>::max()};

Result Load(std::string_view text, Vars start = Preset(), const DotEnvLimits& limits = {}) {
  MapEnvironment env(std::move(start));
  ViewBuf buf(text);
  std::istream in(&buf);
  const bool ok = billing::config::LoadDotEnvFromReader(in, env, limits).has_value();
  return {ok, env.vars()};
}

// The front of the text that the reader applies under the limits: the whole
// lines before the first one that is too long, past max_lines, or not ended
// within the first max_bytes bytes. A line's length leaves out its line feed.
std::string_view Taken(std::string_view text, const DotEnvLimits& limits) {
  const bool cut = text.size() > limits.max_bytes;
  if (cut) text = text.substr(0, limits.max_bytes);
  std::size_t taken = 0;
  for (std::size_t lines = 0;; ++lines) {
    const std::string_view rest = text.substr(taken);
    const std::size_t nl = rest.find('\n');
    if (rest.empty() || rest.substr(0, nl).size() >= kMaxDotEnvLine || lines == limits.max_lines) {
      break;
    }
    if (nl == std::string_view::npos) {
      if (!cut) taken = text.size();  // the last line, without a line feed
      break;
    }
    taken += nl + 1;
  }
  return text.substr(0, taken);
}

// Whether the reader must take the whole text.
bool Fits(std::string_view text, const DotEnvLimits& limits) {
  return text.size() <= limits.max_bytes && Taken(text, limits).size() == text.size();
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
  CHECK(plain.ok == Fits(input, {}));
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
  const Result whole = Load(input, Preset(), kUnlimited);
  const Result shifted =
      Load(CommentThen(16 * 1024 - 1 - boundary, "\n", input), Preset(), kUnlimited);
  CHECK(shifted.ok == whole.ok);
  CHECK(shifted.vars == whole.vars);

  // Small limits, chosen by the first bytes: the reader applies the lines
  // that fit them, as if it read only those.
  const DotEnvLimits small{
      .max_bytes = static_cast<std::size_t>(static_cast<unsigned char>(input[0])) % (size + 2),
      .max_lines = static_cast<std::size_t>(static_cast<unsigned char>(input[size / 2]) % 16)};
  const Result limited = Load(input, Preset(), small);
  CHECK(limited.ok == Fits(input, small));
  CHECK(limited.vars == Load(Taken(input, small), Preset(), kUnlimited).vars);

  // The first line commented out and lengthened to one byte under the limit or
  // exactly to it, as the size's parity chooses: the rest reads as it does
  // alone, or the reader stops there having set nothing.
  const std::size_t nl = input.find('\n');
  const std::size_t first = input.substr(0, nl).size();
  if (first + 2 < kMaxDotEnvLine) {
    const std::string_view padded = CommentThen(kMaxDotEnvLine - 1 - first + (size & 1), "", input);
    const Result longer = Load(padded, Preset(), kUnlimited);
    CHECK(longer.ok == Fits(padded, kUnlimited));
    if ((size & 1) == 0) {
      const Result rest =
          Load(nl == std::string_view::npos ? "" : input.substr(nl + 1), Preset(), kUnlimited);
      CHECK(longer.ok == rest.ok);
      CHECK(longer.vars == rest.vars);
    } else {
      CHECK(!longer.ok);
      CHECK(longer.vars == Preset());
    }
  }
  return 0;
}

#include "base/text.h"

#include <array>
#include <cstdio>

namespace billing {
namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Multi-byte white space, as complete UTF-8 sequences.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the white-space sequence at the front (or back) of s, 0 if none.
template <bool kFront>
std::size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  if (IsAsciiSpace(static_cast<unsigned char>(kFront ? s.front() : s.back()))) return 1;
  auto matches = [&](std::string_view seq) {
    return kFront ? s.starts_with(seq) : s.ends_with(seq);
  };
  for (std::string_view seq : kWideSpaces) {
    if (matches(seq)) return seq.size();
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = SpaceAt<true>(s)) s.remove_prefix(n);
  while (std::size_t n = SpaceAt<false>(s)) s.remove_suffix(n);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string CutForLog(std::string_view value, std::size_t max_bytes) {
  if (value.size() <= max_bytes) return std::string(value);
  // Back off over the continuation bytes of a character that the cut would
  // split; a UTF-8 character has at most three of them.
  std::size_t end = max_bytes;
  for (int i = 0; i < 3 && end > 0 && IsContinuationByte(value[end]); ++i) --end;
  if (IsContinuationByte(value[end])) end = max_bytes;  // not UTF-8 there: cut where asked
  std::string out(value.substr(0, end));
  out += kCutMark;
  return out;
}

std::string QuoteEscaped(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string QuoteForLog(std::string_view value) { return QuoteEscaped(CutForLog(value)); }

std::string JoinWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace billing

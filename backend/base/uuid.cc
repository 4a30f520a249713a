/*
 * Reads the text as sixteen bytes of two hex digits each, taken off the front of a shrinking view,
 * and writes them out again in one fixed spelling.
 */
#include "base/uuid.h"

namespace billing {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> CanonicalUuid(std::string_view text) {
  std::string_view s = text;
  const bool braces = s.starts_with('{');
  if (braces) s.remove_prefix(1);
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int byte = 0; byte < 16; ++byte) {
    if (s.size() < 2) return std::nullopt;
    const int high = HexValue(s[0]);
    const int low = HexValue(s[1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(kDigits[static_cast<std::size_t>(high)]);
    out.push_back(kDigits[static_cast<std::size_t>(low)]);
    s.remove_prefix(2);
    // A hyphen may follow any second byte but the last.
    if (byte % 2 == 1 && byte < 15 && s.starts_with('-')) s.remove_prefix(1);
    // These hyphens depend on the byte count alone, not on those in the input: after bytes 3, 5, 7
    // and 9, the output has 8, 12, 16 and 20 digits.
    if (byte == 3 || byte == 5 || byte == 7 || byte == 9) out.push_back('-');
  }
  if (braces) {
    if (!s.starts_with('}')) return std::nullopt;
    s.remove_prefix(1);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

}  // namespace billing

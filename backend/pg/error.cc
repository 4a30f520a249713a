/*
 * Sorts errors by SQLSTATE and tidies text that may be logged or shown. The functions keep no
 * state; MaskSecret builds on QuoteConnValue, because it looks for the secret in its quoted form.
 */
#include "pg/error.h"

#include "base/text.h"
#include "pg/conninfo.h"

namespace billing::pg {

bool IsConnectionSqlState(std::string_view s) {
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

bool IsStalePlan(const Error& e) {
  if (e.kind != ErrorKind::kServer) return false;
  // 0A000 covers any unsupported feature, so the message must match too; 26000 (no such prepared
  // statement) is enough alone.
  return e.sqlstate == "26000" ||
         (e.sqlstate == "0A000" &&
          e.message.find("cached plan must not change result type") != std::string::npos);
}

bool IsRetryableTransaction(const Error& e) {
  return e.sqlstate == "40001" || e.sqlstate == "40P01";
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      // A run of breaks becomes one space, and none at the start: "\nA\n\tB" gives "A B".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space && c != ' ' && out.back() != ' ') out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string CutEchoes(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t quote = text.find('"');
    // Each stretch between double quotes is cut on its own; after the last quote, npos takes the
    // rest.
    out += CutForLog(text.substr(0, quote));
    if (quote == std::string_view::npos) return out;
    out.push_back('"');
    text.remove_prefix(quote + 1);
  }
}

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether text[0, at) ends with the password keyword and "=", as a connection
// string writes them (white space allowed around the "=").
bool AfterPasswordKeyword(std::string_view text, std::size_t at) {
  std::string_view before = text.substr(0, at);
  while (!before.empty() && IsSpace(before.back())) before.remove_suffix(1);
  if (!before.ends_with('=')) return false;
  before.remove_suffix(1);
  while (!before.empty() && IsSpace(before.back())) before.remove_suffix(1);
  constexpr std::string_view kKeyword = "password";
  if (!before.ends_with(kKeyword)) return false;
  before.remove_suffix(kKeyword.size());
  // The keyword must be a whole word: sslpassword= does not count.
  return before.empty() || IsSpace(before.back());
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMasked = "'********'";
  const std::string quoted = QuoteConnValue(secret);
  for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
    if (AfterPasswordKeyword(text, at)) {
      text.replace(at, quoted.size(), kMasked);
      // Steps past the mask: a secret of eight asterisks quotes to the mask itself, and would be
      // found here forever.
      at += kMasked.size();
    } else {
      ++at;
    }
  }
  return text;
}

}  // namespace billing::pg

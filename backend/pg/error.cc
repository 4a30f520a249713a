#include "pg/error.h"

#include "base/text.h"
#include "pg/conninfo.h"

namespace billing::pg {

bool IsConnectionSqlState(std::string_view s) {
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

std::string OneLine(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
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
    out += CutForLog(text.substr(0, quote));
    if (quote == std::string_view::npos) return out;
    out.push_back('"');
    text.remove_prefix(quote + 1);
  }
}

namespace {

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMask = "********";
  // The value as the connection string escapes it (inside its quotes), then bare.
  const std::string quoted = QuoteConnValue(secret);
  ReplaceAll(text, std::string_view(quoted).substr(1, quoted.size() - 2), kMask);
  ReplaceAll(text, secret, kMask);
  return text;
}

}  // namespace billing::pg

#include "models/engagement_letter_billing_model.h"

#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "base/text.h"

namespace billing::models {
namespace {

// Keeps the document's key order, so that of two keys naming one field the later wins.
using Json = nlohmann::ordered_json;

template <class T>
struct Field {
  std::string_view key;  // lower case
  std::variant<std::string T::*, std::int64_t T::*> member;
};

constexpr std::array<Field<ElBillingService>, 6> kServiceFields = {{
    {"service_key", &ElBillingService::service_key},
    {"service_title", &ElBillingService::service_title},
    {"currency", &ElBillingService::currency},
    {"price_cents", &ElBillingService::price_cents},
    {"billing_unit", &ElBillingService::billing_unit},
    {"price_label", &ElBillingService::price_label},
}};

constexpr std::array<Field<ElBillingMilestone>, 4> kMilestoneFields = {{
    {"id", &ElBillingMilestone::id},
    {"label", &ElBillingMilestone::label},
    {"share", &ElBillingMilestone::share},
    {"due_date", &ElBillingMilestone::due_date},
}};

// Whether a document key names the field, without regard to letter case.
// Besides ASCII, case folding maps U+017F (long s) to s and U+212A (Kelvin
// sign) to k; no other character folds onto an ASCII letter.
bool KeyMatches(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char want : field) {
    if (i >= key.size()) return false;
    const char c = key[i];
    if (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' == want : c == want) {
      ++i;
    } else if (want == 's' && key.substr(i).starts_with("\xC5\xBF")) {
      i += 2;
    } else if (want == 'k' && key.substr(i).starts_with("\xE2\x84\xAA")) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

bool Assign(std::string& out, const Json& v) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool Assign(std::int64_t& out, const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;  // fractions, exponents beyond range, and every other type
}

template <class T, std::size_t N>
std::optional<std::vector<T>> DecodeArray(std::string_view text,
                                          const std::array<Field<T>, N>& fields) {
  // nlohmann-json takes a NUL byte for the end of the input and would accept
  // "[]" followed by a NUL and anything at all. JSON text holds no NUL byte,
  // not even inside a string (it must be written \u0000 there).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  out.reserve(doc.size());
  for (const Json& element : doc) {
    T record{};
    if (!element.is_null()) {
      if (!element.is_object()) return std::nullopt;
      for (const auto& [key, value] : element.items()) {
        if (value.is_null()) continue;
        for (const Field<T>& f : fields) {
          if (!KeyMatches(key, f.key)) continue;
          const bool ok =
              std::visit([&](auto member) { return Assign(record.*member, value); }, f.member);
          if (!ok) return std::nullopt;
          break;
        }
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<std::vector<ElBillingService>> DecodeElBillingServices(std::string_view json) {
  return DecodeArray(json, kServiceFields);
}

std::optional<std::vector<ElBillingMilestone>> DecodeElBillingMilestones(std::string_view json) {
  return DecodeArray(json, kMilestoneFields);
}

std::optional<std::int64_t> ElBillingTotalCents(const std::vector<ElBillingService>& services) {
  std::int64_t total = 0;
  for (const ElBillingService& s : services) {
    if (s.price_cents > 0 && __builtin_add_overflow(total, s.price_cents, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

std::string NormalizeIsoDate(std::string_view text) {
  const std::string_view s = TrimSpace(text).substr(0, 10);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !IsDigits(s.substr(0, 4)) ||
      !IsDigits(s.substr(5, 2)) || !IsDigits(s.substr(8, 2))) {
    return "";
  }
  const std::chrono::year_month_day date{
      std::chrono::year{Number(s.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(Number(s.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(Number(s.substr(8, 2)))}};
  return date.ok() ? std::string(s) : "";
}

}  // namespace billing::models

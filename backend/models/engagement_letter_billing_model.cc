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

constexpr std::array<Field<ELBillingService>, 6> kServiceFields = {{
    {"service_key", &ELBillingService::ServiceKey},
    {"service_title", &ELBillingService::ServiceTitle},
    {"currency", &ELBillingService::Currency},
    {"price_cents", &ELBillingService::PriceCents},
    {"billing_unit", &ELBillingService::BillingUnit},
    {"price_label", &ELBillingService::PriceLabel},
}};

constexpr std::array<Field<ELBillingMilestone>, 4> kMilestoneFields = {{
    {"id", &ELBillingMilestone::ID},
    {"label", &ELBillingMilestone::Label},
    {"share", &ELBillingMilestone::Share},
    {"due_date", &ELBillingMilestone::DueDate},
}};

// Whether a document key names the field, without regard to letter case.
// Besides ASCII, case folding maps U+017F (long s) to s and U+212A (Kelvin
// sign) to k; no other character folds onto an ASCII letter.
bool keyMatches(std::string_view key, std::string_view field) {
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

bool assign(std::string& out, const Json& v) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool assign(std::int64_t& out, const Json& v) {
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
std::optional<std::vector<T>> decodeArray(std::string_view text,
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
          if (!keyMatches(key, f.key)) continue;
          const bool ok =
              std::visit([&](auto member) { return assign(record.*member, value); }, f.member);
          if (!ok) return std::nullopt;
          break;
        }
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

bool isDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

std::optional<std::vector<ELBillingService>> decodeELBillingServices(std::string_view json) {
  return decodeArray(json, kServiceFields);
}

std::optional<std::vector<ELBillingMilestone>> decodeELBillingMilestones(std::string_view json) {
  return decodeArray(json, kMilestoneFields);
}

std::optional<std::int64_t> elBillingTotalCents(const std::vector<ELBillingService>& services) {
  std::int64_t total = 0;
  for (const ELBillingService& s : services) {
    if (s.PriceCents > 0 && __builtin_add_overflow(total, s.PriceCents, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

std::string normalizeISODate(std::string_view text) {
  const std::string_view s = TrimSpace(text).substr(0, 10);
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !isDigits(s.substr(0, 4)) ||
      !isDigits(s.substr(5, 2)) || !isDigits(s.substr(8, 2))) {
    return "";
  }
  const std::chrono::year_month_day date{
      std::chrono::year{number(s.substr(0, 4))},
      std::chrono::month{static_cast<unsigned>(number(s.substr(5, 2)))},
      std::chrono::day{static_cast<unsigned>(number(s.substr(8, 2)))}};
  return date.ok() ? std::string(s) : "";
}

}  // namespace billing::models

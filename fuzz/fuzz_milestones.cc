// Feeds arbitrary bytes to the engagement-letter decoders, the total and the
// date rule, and checks what must hold for any input. The decoders read the
// document as a stream of events; they must decide as a decoder built on the
// whole document tree does (written out below as the reference). Nothing here
// catches exceptions: one escaping the decoders ends the run as a crash.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "models/engagement_letter_billing_model.h"

namespace {

using namespace billing::models;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_milestones: broken invariant: %s\n", what);
  std::abort();
}
#define CHECK(cond)           \
  do {                        \
    if (!(cond)) Fail(#cond); \
  } while (0)

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The date rule gives "" or a YYYY-MM-DD date taken from the front of the
// trimmed text, and a date it gives is one it keeps.
void CheckDate(std::string_view text) {
  const std::string date = NormalizeIsoDate(text);
  if (date.empty()) return;
  CHECK(date.size() == 10);
  for (std::size_t i = 0; i < date.size(); ++i) {
    CHECK(i == 4 || i == 7 ? date[i] == '-' : IsDigit(date[i]));
  }
  const int month = (date[5] - '0') * 10 + (date[6] - '0');
  const int day = (date[8] - '0') * 10 + (date[9] - '0');
  CHECK(month >= 1 && month <= 12);
  CHECK(day >= 1 && day <= 31);
  CHECK(billing::TrimSpace(text).starts_with(date));
  CHECK(NormalizeIsoDate(date) == date);
}

// The reference: the document parsed whole, keys in document order (of a key
// written twice, the later value in the place of the first), then each
// element's keys matched to the fields one after another.
using Json = nlohmann::ordered_json;

// Keys name fields by the decoder's own rule (KeyNamesField), which the unit
// tests pin.

bool Assign(std::string& out, const Json& v) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool Assign(std::int64_t& out, const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

template <class T, class Fill>
std::optional<std::vector<T>> Reference(std::string_view text, Fill fill) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  for (const Json& element : doc) {
    T record{};
    if (!element.is_null()) {
      if (!element.is_object()) return std::nullopt;
      for (const auto& [key, value] : element.items()) {
        if (!value.is_null() && !fill(record, key, value)) return std::nullopt;
      }
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::optional<std::vector<EngagementLetterBillingMilestone>> ReferenceMilestones(
    std::string_view text) {
  return Reference<EngagementLetterBillingMilestone>(
      text, [](EngagementLetterBillingMilestone& m, std::string_view key, const Json& v) {
        if (KeyNamesField(key, "id")) return Assign(m.id, v);
        if (KeyNamesField(key, "label")) return Assign(m.label, v);
        if (KeyNamesField(key, "share")) return Assign(m.share, v);
        if (KeyNamesField(key, "due_date")) return Assign(m.due_date, v);
        return true;
      });
}

std::optional<std::vector<EngagementLetterBillingService>> ReferenceServices(
    std::string_view text) {
  return Reference<EngagementLetterBillingService>(
      text, [](EngagementLetterBillingService& s, std::string_view key, const Json& v) {
        if (KeyNamesField(key, "service_key")) return Assign(s.service_key, v);
        if (KeyNamesField(key, "service_title")) return Assign(s.service_title, v);
        if (KeyNamesField(key, "currency")) return Assign(s.currency, v);
        if (KeyNamesField(key, "price_cents")) return Assign(s.price_cents, v);
        if (KeyNamesField(key, "billing_unit")) return Assign(s.billing_unit, v);
        if (KeyNamesField(key, "price_label")) return Assign(s.price_label, v);
        return true;
      });
}

bool Same(const EngagementLetterBillingMilestone& a, const EngagementLetterBillingMilestone& b) {
  return a.id == b.id && a.label == b.label && a.share == b.share && a.due_date == b.due_date;
}

bool Same(const EngagementLetterBillingService& a, const EngagementLetterBillingService& b) {
  return a.service_key == b.service_key && a.service_title == b.service_title &&
         a.currency == b.currency && a.price_cents == b.price_cents &&
         a.billing_unit == b.billing_unit && a.price_label == b.price_label;
}

// The decoder agrees with the reference: the same records, or a failure
// where the reference fails. Over the cap, the decoder stops early, where the
// reference reads on.
template <class T>
void CheckAgainstReference(
    const std::expected<std::vector<T>, EngagementLetterBillingDecodeError>& decoded,
    const std::optional<std::vector<T>>& reference) {
  CHECK(!decoded || decoded->size() <= kMaxEngagementLetterBillingElements);
  CHECK(decoded || decoded.error() != EngagementLetterBillingDecodeError::kOutOfMemory);
  if (decoded) {
    CHECK(reference.has_value() && reference->size() == decoded->size());
    for (std::size_t i = 0; i < decoded->size(); ++i) CHECK(Same((*decoded)[i], (*reference)[i]));
  } else if (decoded.error() == EngagementLetterBillingDecodeError::kMalformed) {
    CHECK(!reference.has_value());
  } else {
    CHECK(!reference.has_value() || reference->size() > kMaxEngagementLetterBillingElements);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto milestones = DecodeEngagementLetterBillingMilestones(input);
  const auto services = DecodeEngagementLetterBillingServices(input);
  CheckDate(input);
  CheckAgainstReference(milestones, ReferenceMilestones(input));
  CheckAgainstReference(services, ReferenceServices(input));

  if (milestones) {
    for (const EngagementLetterBillingMilestone& m : *milestones) CheckDate(m.due_date);
    // The decoders take the whole text: after a document that decodes,
    // nothing more can follow.
    CHECK(!DecodeEngagementLetterBillingMilestones(std::string(input).append("x")).has_value());
  }
  if (services) {
    // The total against a sum that cannot overflow.
    __int128 sum = 0;
    for (const EngagementLetterBillingService& s : *services) {
      if (s.price_cents > 0) sum += s.price_cents;
    }
    const std::optional<std::int64_t> total = EngagementLetterBillingTotalCents(*services);
    if (sum > std::numeric_limits<std::int64_t>::max()) {
      CHECK(!total.has_value());
    } else {
      CHECK(total.has_value() && *total == sum);
    }
  }
  // Both read the same array: where both succeed they see as many elements.
  if (milestones && services) CHECK(milestones->size() == services->size());
  return 0;
}

// Engagement-letter billing groups: the priced services and the milestones
// stored as JSON arrays, and the date rule for milestones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace billing::models {

// One element of a group's services array.
struct ElBillingService {
  std::string service_key;       // "service_key"
  std::string service_title;     // "service_title"
  std::string currency;          // "currency"
  std::int64_t price_cents = 0;  // "price_cents"
  std::string billing_unit;      // "billing_unit"
  std::string price_label;       // "price_label"
};

// One element of a group's milestones array.
struct ElBillingMilestone {
  std::string id;          // "id"
  std::string label;       // "label"
  std::int64_t share = 0;  // "share": a whole percentage of the group's total
  std::string due_date;    // "due_date"
};

// Decodes a JSON array of objects. A JSON null gives an empty list and a null
// element an empty record; keys match without regard to letter case, unknown
// keys are ignored, missing or null values leave a field empty. Any value of
// the wrong JSON type (a string for a number, 30.0 for an integer, a number
// outside the signed 64-bit range, an object for a string, an element that is
// not an object) fails the whole document: nullopt, as does text that is not
// exactly one JSON document (trailing content, a NUL byte anywhere).
std::optional<std::vector<ElBillingService>> DecodeElBillingServices(std::string_view json);
std::optional<std::vector<ElBillingMilestone>> DecodeElBillingMilestones(std::string_view json);

// The sum of the positive prices; nullopt when it does not fit in 64 bits.
std::optional<std::int64_t> ElBillingTotalCents(const std::vector<ElBillingService>& services);

// The trimmed text's first ten bytes when they are a real calendar date
// written YYYY-MM-DD, else the empty text. "2024-02-29T10:00:00Z" gives
// "2024-02-29"; "2024-02-30" and "2024-2-9" give "".
std::string NormalizeIsoDate(std::string_view text);

}  // namespace billing::models

// Engagement-letter billing groups: the priced services and the milestones
// stored as JSON arrays, and the date rule for milestones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace billing::models {

// One element of a group's services array.
struct EngagementLetterBillingService {
  std::string service_key;       // "service_key"
  std::string service_title;     // "service_title"
  std::string currency;          // "currency"
  std::int64_t price_cents = 0;  // "price_cents"
  std::string billing_unit;      // "billing_unit"
  std::string price_label;       // "price_label"
};

// One element of a group's milestones array.
struct EngagementLetterBillingMilestone {
  std::string id;          // "id"
  std::string label;       // "label"
  std::int64_t share = 0;  // "share": a whole percentage of the group's total
  std::string due_date;    // "due_date"
};

// Why a group's JSON array does not decode.
enum class EngagementLetterBillingDecodeError {
  kMalformed,        // not one JSON document, or not of the expected shape or types
  kTooManyElements,  // more than kMaxEngagementLetterBillingElements elements
  kOutOfMemory,      // the decoded list did not fit in memory
};
// A few words saying why, for a log line ("more than 10000 elements").
std::string DescribeDecodeError(EngagementLetterBillingDecodeError error);

// Whether a document key names the field (written in lower case), without
// regard to letter case: "LABEL" and "Label" name "label". Besides ASCII,
// case folding maps U+017F (long s) to s and U+212A (Kelvin sign) to k.
bool KeyNamesField(std::string_view key, std::string_view field);

// The most elements a group's services or milestones array may have. A group
// has a few dozen at most; a cap keeps one stored value (12.5 million empty
// objects fill 2.2 MB as jsonb) from taking all the memory there is.
inline constexpr std::size_t kMaxEngagementLetterBillingElements = 10000;

// Decodes a JSON array of objects, keeping only the fields named above: the
// document is read as a stream of events (nlohmann's SAX interface), never
// built in memory. A JSON null gives an empty list and a null element an empty
// record; keys match without regard to letter case, unknown keys (and
// whatever they hold) are ignored, missing or null values leave a field
// empty; of a key written twice, the later value counts. Any value of the
// wrong JSON type (a string for a number, 30.0 for an integer, a number
// outside the signed 64-bit range, an object for a string, an element that is
// not an object) fails the whole document, as does text that is not exactly
// one JSON document (trailing content, a NUL byte anywhere): kMalformed.
std::expected<std::vector<EngagementLetterBillingService>, EngagementLetterBillingDecodeError>
DecodeEngagementLetterBillingServices(std::string_view json);
std::expected<std::vector<EngagementLetterBillingMilestone>, EngagementLetterBillingDecodeError>
DecodeEngagementLetterBillingMilestones(std::string_view json);

// The sum of the positive prices; nullopt when it does not fit in 64 bits.
std::optional<std::int64_t> EngagementLetterBillingTotalCents(
    const std::vector<EngagementLetterBillingService>& services);

// The trimmed text's first ten bytes when they are a real calendar date
// written YYYY-MM-DD, else the empty text. "2024-02-29T10:00:00Z" gives
// "2024-02-29"; "2024-02-30" and "2024-2-9" give "".
std::string NormalizeIsoDate(std::string_view text);

}  // namespace billing::models

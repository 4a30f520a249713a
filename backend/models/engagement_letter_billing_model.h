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

// A one-time group as the billing rules read it.
struct BillableGroup {
  std::optional<std::int64_t> total_cents;  // nullopt: beyond 64 bits
  std::string currency;  // the job's (trimmed), else the first service's, else "INR"
  std::vector<EngagementLetterBillingMilestone> milestones;
};
// Why a group bills nothing.
enum class UnbillableGroup {
  kUndecodable,  // its services or milestones do not decode (see the error)
  kEmpty,        // no services, no milestones, or nothing priced above 0
};
struct GroupProblem {
  UnbillableGroup why;
  std::string detail;  // kUndecodable: "services: ..." or "milestones: ..."
};
// Reads a group's JSON (as the server prints it after the cast to jsonb).
std::expected<BillableGroup, GroupProblem> ReadBillableGroup(std::string_view services_json,
                                                             std::string_view milestones_json,
                                                             std::string_view job_currency);

// A group as the milestone's transaction reads it again, its row locked.
struct LockedGroup {
  std::string name;  // as stored
  std::string services_json;
  std::string milestones_json;
};
// What a milestone is billed, from its job's groups as they stand now.
struct MilestoneTerms {
  std::optional<std::int64_t> amount_cents;  // nullopt: it does not fit in 64 bits
  std::string currency;
  std::string due_on;  // YYYY-MM-DD
};
// The terms of the milestone labelled `label` (trimmed) of the group named
// `group_name` (trimmed), from the job's one-time groups in the order of
// their ids, as they stand now: the first group of that name, its first
// milestone of that label that is due by today (a milestone of a later group
// of the same name, or a later milestone of the same label, is what the
// rules bill once that one has been). nullopt when that group or milestone is
// gone, no longer due, or its group bills nothing any more: the milestone
// changed since the run selected it.
std::optional<MilestoneTerms> MilestoneTermsNow(const std::vector<LockedGroup>& groups,
                                                std::string_view group_name, std::string_view label,
                                                std::string_view today,
                                                std::string_view job_currency);

}  // namespace billing::models

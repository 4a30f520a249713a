#include "models/engagement_letter_billing_model.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "base/text.h"
#include "models/billing_rules.h"

namespace billing::models {
namespace {

template <class T>
struct Field {
  std::string_view key;  // lower case
  std::variant<std::string T::*, std::int64_t T::*> member;
};

constexpr std::array<Field<EngagementLetterBillingService>, 6> kServiceFields = {{
    {"service_key", &EngagementLetterBillingService::service_key},
    {"service_title", &EngagementLetterBillingService::service_title},
    {"currency", &EngagementLetterBillingService::currency},
    {"price_cents", &EngagementLetterBillingService::price_cents},
    {"billing_unit", &EngagementLetterBillingService::billing_unit},
    {"price_label", &EngagementLetterBillingService::price_label},
}};

constexpr std::array<Field<EngagementLetterBillingMilestone>, 4> kMilestoneFields = {{
    {"id", &EngagementLetterBillingMilestone::id},
    {"label", &EngagementLetterBillingMilestone::label},
    {"share", &EngagementLetterBillingMilestone::share},
    {"due_date", &EngagementLetterBillingMilestone::due_date},
}};

// A field's value as the document gives it.
struct Null {};
struct WrongType {};  // a boolean, a fraction, an integer out of range, an object or an array
using Value = std::variant<Null, WrongType, std::int64_t, std::string>;

bool Assign(std::string& out, Value& v) {
  auto* text = std::get_if<std::string>(&v);
  if (text == nullptr) return false;
  out = std::move(*text);
  return true;
}

bool Assign(std::int64_t& out, Value& v) {
  auto* n = std::get_if<std::int64_t>(&v);
  if (n == nullptr) return false;
  out = *n;
  return true;
}

// Builds the list from the parser's events, keeping only the fields' values.
// Returning false stops the parser; error() then says why. (Longer than most
// classes here: nlohmann's SAX interface asks for one handler per kind of
// event, each a few lines, and they share the decoder's state.)
template <class T, std::size_t N>
class ArrayDecoder {
 public:
  using Json = nlohmann::json;

  explicit ArrayDecoder(const std::array<Field<T>, N>& fields) : fields_(fields) {}

  std::vector<T>& records() { return records_; }
  EngagementLetterBillingDecodeError error() const { return error_; }

  bool null() { return Scalar(Null{}); }
  bool boolean(bool) { return Scalar(WrongType{}); }
  bool number_integer(Json::number_integer_t n) { return Scalar(std::int64_t{n}); }
  bool number_unsigned(Json::number_unsigned_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Scalar(WrongType{});
    }
    return Scalar(static_cast<std::int64_t>(n));
  }
  bool number_float(Json::number_float_t, const std::string&) { return Scalar(WrongType{}); }
  bool string(std::string& text) { return Scalar(std::move(text)); }
  bool binary(Json::binary_t&) { return Fail(EngagementLetterBillingDecodeError::kMalformed); }

  bool start_object(std::size_t) { return Open(/*object=*/true); }
  bool start_array(std::size_t) { return Open(/*object=*/false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& key) {
    if (skipping_ > 0) return true;
    field_ = N;
    for (std::size_t f = 0; f < N; ++f) {
      if (KeyNamesField(key, fields_[f].key)) {
        field_ = f;
        key_ = std::move(key);
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return Fail(EngagementLetterBillingDecodeError::kMalformed);
  }

 private:
  // Where the parser is: before the document, in the array, in an element.
  enum class Level { kDocument, kArray, kElement, kDone };

  // One field's value in an element, under the key it was written with: of
  // a key written twice, the later value counts, in the place of the first.
  struct Entry {
    std::string key;
    std::size_t field;
    Value value;
  };

  bool Fail(EngagementLetterBillingDecodeError error) {
    error_ = error;
    return false;
  }

  bool Scalar(Value value) {
    if (skipping_ > 0) return true;
    switch (level_) {
      case Level::kDocument:  // only null may stand for the array
        if (!std::holds_alternative<Null>(value))
          return Fail(EngagementLetterBillingDecodeError::kMalformed);
        level_ = Level::kDone;
        return true;
      case Level::kArray:  // only null may stand for an element
        if (!std::holds_alternative<Null>(value))
          return Fail(EngagementLetterBillingDecodeError::kMalformed);
        return AddRecord();
      case Level::kElement:
        Keep(std::move(value));
        return true;
      case Level::kDone:
        break;
    }
    return Fail(EngagementLetterBillingDecodeError::kMalformed);
  }

  bool Open(bool object) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    switch (level_) {
      case Level::kDocument:
        if (object) return Fail(EngagementLetterBillingDecodeError::kMalformed);
        level_ = Level::kArray;
        return true;
      case Level::kArray:
        if (!object) return Fail(EngagementLetterBillingDecodeError::kMalformed);
        if (records_.size() >= kMaxEngagementLetterBillingElements) {
          return Fail(EngagementLetterBillingDecodeError::kTooManyElements);
        }
        entries_.clear();
        level_ = Level::kElement;
        return true;
      case Level::kElement:  // a field's value that is an object or array: never of use
        Keep(WrongType{});
        skipping_ = 1;
        return true;
      case Level::kDone:
        break;
    }
    return Fail(EngagementLetterBillingDecodeError::kMalformed);
  }

  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    switch (level_) {
      case Level::kArray:
        level_ = Level::kDone;
        return true;
      case Level::kElement:
        level_ = Level::kArray;
        return AddRecord();
      case Level::kDocument:
      case Level::kDone:
        break;
    }
    return Fail(EngagementLetterBillingDecodeError::kMalformed);
  }

  // Keeps the value of the current key when it names a field.
  void Keep(Value value) {
    if (field_ == N) return;
    for (Entry& e : entries_) {
      if (e.key == key_) {
        e.value = std::move(value);
        return;
      }
    }
    entries_.push_back(Entry{std::move(key_), field_, std::move(value)});
  }

  // Adds the element just read: empty for a null element.
  bool AddRecord() {
    if (records_.size() >= kMaxEngagementLetterBillingElements) {
      return Fail(EngagementLetterBillingDecodeError::kTooManyElements);
    }
    T record{};
    for (Entry& e : entries_) {
      if (std::holds_alternative<Null>(e.value)) continue;
      const bool ok = std::visit([&](auto member) { return Assign(record.*member, e.value); },
                                 fields_[e.field].member);
      if (!ok) return Fail(EngagementLetterBillingDecodeError::kMalformed);
    }
    entries_.clear();
    records_.push_back(std::move(record));
    return true;
  }

  const std::array<Field<T>, N>& fields_;
  std::vector<T> records_;
  std::vector<Entry> entries_;  // the current element's fields
  std::string key_;             // the current key, when it names a field
  std::size_t field_ = N;       // the field it names, or N
  std::size_t skipping_ = 0;    // depth inside a value that is skipped
  Level level_ = Level::kDocument;
  EngagementLetterBillingDecodeError error_ = EngagementLetterBillingDecodeError::kMalformed;
};

template <class T, std::size_t N>
std::expected<std::vector<T>, EngagementLetterBillingDecodeError> DecodeArray(
    std::string_view text, const std::array<Field<T>, N>& fields) {
  // nlohmann-json takes a NUL byte for the end of the input and would accept
  // "[]" followed by a NUL and anything at all. JSON text holds no NUL byte,
  // not even inside a string (it must be written \u0000 there).
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(EngagementLetterBillingDecodeError::kMalformed);
  }
  try {
    ArrayDecoder<T, N> decoder(fields);
    if (!nlohmann::json::sax_parse(text, &decoder)) return std::unexpected(decoder.error());
    return std::move(decoder.records());
  } catch (const std::bad_alloc&) {
    return std::unexpected(EngagementLetterBillingDecodeError::kOutOfMemory);
  }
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

// Whether a document key names the field, without regard to letter case.
// Besides ASCII, case folding maps U+017F (long s) to s and U+212A (Kelvin
// sign) to k; no other character folds onto an ASCII letter.
bool KeyNamesField(std::string_view key, std::string_view field) {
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

std::string DescribeDecodeError(EngagementLetterBillingDecodeError error) {
  switch (error) {
    case EngagementLetterBillingDecodeError::kMalformed:
      break;
    case EngagementLetterBillingDecodeError::kTooManyElements:
      return "more than " + std::to_string(kMaxEngagementLetterBillingElements) + " elements";
    case EngagementLetterBillingDecodeError::kOutOfMemory:
      return "out of memory";
  }
  return "not an array of objects with fields of the expected types";
}

std::expected<std::vector<EngagementLetterBillingService>, EngagementLetterBillingDecodeError>
DecodeEngagementLetterBillingServices(std::string_view json) {
  return DecodeArray(json, kServiceFields);
}

std::expected<std::vector<EngagementLetterBillingMilestone>, EngagementLetterBillingDecodeError>
DecodeEngagementLetterBillingMilestones(std::string_view json) {
  return DecodeArray(json, kMilestoneFields);
}

std::optional<std::int64_t> EngagementLetterBillingTotalCents(
    const std::vector<EngagementLetterBillingService>& services) {
  std::int64_t total = 0;
  for (const EngagementLetterBillingService& s : services) {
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

std::expected<BillableGroup, GroupProblem> ReadBillableGroup(std::string_view services_json,
                                                             std::string_view milestones_json,
                                                             std::string_view job_currency) {
  const auto services = DecodeEngagementLetterBillingServices(services_json);
  auto milestones = DecodeEngagementLetterBillingMilestones(milestones_json);
  if (!services) {
    return std::unexpected(GroupProblem{UnbillableGroup::kUndecodable,
                                        "services: " + DescribeDecodeError(services.error())});
  }
  if (!milestones) {
    return std::unexpected(GroupProblem{UnbillableGroup::kUndecodable,
                                        "milestones: " + DescribeDecodeError(milestones.error())});
  }
  if (services->empty() || milestones->empty()) {
    return std::unexpected(GroupProblem{UnbillableGroup::kEmpty, ""});
  }
  BillableGroup group{.total_cents = EngagementLetterBillingTotalCents(*services)};
  if (group.total_cents && *group.total_cents < 1) {
    return std::unexpected(GroupProblem{UnbillableGroup::kEmpty, ""});
  }
  group.currency = TrimSpace(job_currency);
  if (group.currency.empty()) group.currency = TrimSpace(services->front().currency);
  if (group.currency.empty()) group.currency = "INR";
  group.milestones = *std::move(milestones);
  return group;
}

std::optional<MilestoneTerms> MilestoneTermsNow(const std::vector<LockedGroup>& groups,
                                                std::string_view group_name, std::string_view label,
                                                std::string_view today,
                                                std::string_view job_currency) {
  const auto named = std::find_if(groups.begin(), groups.end(), [&](const LockedGroup& g) {
    return TrimSpace(g.name) == group_name;
  });
  if (named == groups.end()) return std::nullopt;
  const auto group = ReadBillableGroup(named->services_json, named->milestones_json, job_currency);
  if (!group) return std::nullopt;
  for (const EngagementLetterBillingMilestone& m : group->milestones) {
    if (TrimSpace(m.label) != label) continue;
    std::string due = NormalizeIsoDate(m.due_date);
    if (due.empty() || due > today) continue;
    return MilestoneTerms{.amount_cents = group->total_cents
                                              ? MilestoneAmount(*group->total_cents, m.share)
                                              : std::nullopt,
                          .currency = group->currency,
                          .due_on = std::move(due)};
  }
  return std::nullopt;
}

}  // namespace billing::models

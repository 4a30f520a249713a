// Feeds arbitrary bytes to the engagement-letter decoders, the total and the
// date rule, and checks what must hold for any input. Nothing here catches
// exceptions: one escaping the decoders ends the run as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto milestones = DecodeElBillingMilestones(input);
  const auto services = DecodeElBillingServices(input);
  CheckDate(input);

  if (milestones) {
    for (const ElBillingMilestone& m : *milestones) CheckDate(m.due_date);
    // The decoders take the whole text: after a document that decodes,
    // nothing more can follow.
    CHECK(!DecodeElBillingMilestones(std::string(input).append("x")).has_value());
  }
  if (services) {
    // The total against a sum that cannot overflow.
    __int128 sum = 0;
    for (const ElBillingService& s : *services) {
      if (s.price_cents > 0) sum += s.price_cents;
    }
    const std::optional<std::int64_t> total = ElBillingTotalCents(*services);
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

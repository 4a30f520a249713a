/*
 * Tests the JSON decoding of services and milestones, the overflow-checked total and the date
 * rule. Most tests pass literal documents to a decoder and compare the fields, the element count
 * or the error that comes back. The memory tests also rely on the replaced global operator new
 * below: a scoped guard lowers one process-wide size limit, larger allocations throw
 * std::bad_alloc, and the guard's end lifts the limit again. Input documents must therefore be
 * built before the guard, or building them would fail instead of the decoding.
 */
#include "models/engagement_letter_billing_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

// Memory that runs out on demand: while a test arms it, an allocation of more
// than the given size fails as it would when memory runs out.
namespace {
// Constant-initialized to the largest size_t, so allocations made before main() already pass: no
// size is greater than it. Atomic because operator new may run on any thread.
std::atomic<std::size_t> fail_allocations_above{std::numeric_limits<std::size_t>::max()};
}  // namespace

// Out of line, so that the compiler never sees free() meet operator new.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // Strictly greater, so a block of exactly the limit still succeeds. Relaxed order is enough: the
  // number guards no other data.
  if (size > fail_allocations_above.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, but operator new must return a non-null pointer even for size 0,
  // hence the 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Replaced together with operator new: memory from malloc must go back through free. The default
// array forms forward to these.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace billing::models {
namespace {

// Scope guard for the limit. Its end restores "no limit" rather than the earlier value, so guards
// must not be nested. The destructor also runs when a failed ASSERT returns early, which keeps the
// limit from leaking into the next test.
class AllocationsFailAbove {
 public:
  explicit AllocationsFailAbove(std::size_t size) { fail_allocations_above = size; }
  ~AllocationsFailAbove() { fail_allocations_above = std::numeric_limits<std::size_t>::max(); }
};

// Joins n copies of the element with commas: 3 and "{}" give "[{},{},{}]", and 0 gives "[]".
std::string ArrayOf(std::size_t n, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += element;
  }
  return out + "]";
}

// One document of nine elements, each trying another rule, so the indexes below follow the order
// in the literal.
TEST(EngagementLetterBillingDecode, Milestones) {
  const auto m = DecodeEngagementLetterBillingMilestones(
      R"([{"id":"m1","LABEL":"Kick-off","Share":30,"due_date":"2024-01-10","extra":{"x":[1]}},)"
      R"( null, {"label":null,"share":null}, {}, {"label":"a","label":"b"},)"
      R"( {"ſhare":5, "Due_Date":"2024-02-01"}, {"share":-9223372036854775808},)"
      R"( {"share":9223372036854775807}, {"share":-0}])");
  // ASSERT rather than EXPECT: the lines below dereference m, which is undefined when it holds an
  // error.
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 9u);
  EXPECT_EQ((*m)[0].id, "m1");
  EXPECT_EQ((*m)[0].label, "Kick-off");
  EXPECT_EQ((*m)[0].share, 30);
  EXPECT_EQ((*m)[0].due_date, "2024-01-10");
  // A null element, null values and an empty object give the same empty record.
  for (int i : {1, 2, 3}) {
    EXPECT_EQ((*m)[i].label, "");
    EXPECT_EQ((*m)[i].share, 0);
  }
  EXPECT_EQ((*m)[4].label, "b");  // the later of two keys for one field wins
  EXPECT_EQ((*m)[5].share, 5);    // long s folds to s
  EXPECT_EQ((*m)[5].due_date, "2024-02-01");
  // Both ends of the signed 64-bit range decode exactly; the failing cases further down go one
  // beyond each.
  EXPECT_EQ((*m)[6].share, INT64_MIN);
  EXPECT_EQ((*m)[7].share, INT64_MAX);
  EXPECT_EQ((*m)[8].share, 0);
}

TEST(EngagementLetterBillingDecode, Services) {
  const auto s = DecodeEngagementLetterBillingServices(
      R"([{"service_\u212Aey":"audit","service_title":"Audit","currency":" USD ",)"
      R"("price_cents":600,"billing_unit":"fixed","price_label":"Fixed"},{"price_cents":-50}])");
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ((*s)[0].service_key, "audit");  // Kelvin sign folds to k
  EXPECT_EQ((*s)[0].service_title, "Audit");
  // Decoding keeps the spaces; it does not trim.
  EXPECT_EQ((*s)[0].currency, " USD ");
  EXPECT_EQ((*s)[0].price_cents, 600);
  EXPECT_EQ((*s)[0].billing_unit, "fixed");
  EXPECT_EQ((*s)[0].price_label, "Fixed");
  // A negative price decodes like any other; it is the total that leaves it out.
  EXPECT_EQ((*s)[1].price_cents, -50);
}

TEST(EngagementLetterBillingDecode, DocumentsThatFailOrAreEmpty) {
  using namespace std::literals;
  // The size counts only where ok is true; failing rows carry 0 as a filler. The two rows with a
  // NUL need the sv suffix: converted from a plain literal, the view would end at the NUL and the
  // bytes after it would never reach the decoder.
  const struct {
    std::string_view json;
    bool ok;
    std::size_t size;
  } cases[] = {
      {"null", true, 0},
      {"[]", true, 0},
      {"[null]", true, 1},
      {R"([{"unknown":{"deep":[1.5,"x"]}}])", true, 1},
      {R"([{"share":30.0}])", false, 0},
      {R"([{"share":30.5}])", false, 0},
      {R"([{"share":3e1}])", false, 0},  // the server prints 3e1 as 30 before we see it
      {R"([{"share":"30"}])", false, 0},
      {R"([{"share":true}])", false, 0},
      {R"([{"share":9223372036854775808}])", false, 0},
      {R"([{"share":-9223372036854775809}])", false, 0},
      {R"([{"share":1e400}])", false, 0},
      {R"([{"label":{"a":1}}])", false, 0},
      {R"([{"label":5}])", false, 0},
      {R"([{"label":["a"]}])", false, 0},
      {R"([1])", false, 0},
      {R"(["x"])", false, 0},
      {R"([[]])", false, 0},
      {R"({"label":"a"})", false, 0},
      {R"("text")", false, 0},
      {R"([{"label":"a"},{"share":"x"}])", false, 0},
      {"", false, 0},
      {"[", false, 0},
      {"[] []", false, 0},
      // The parser takes a NUL byte for the end of the input; what follows must still count.
      {"[]\0"sv, false, 0},
      {"[{\"share\":1}]\0[1]"sv, false, 0},
  };
  for (const auto& c : cases) {
    const auto m = DecodeEngagementLetterBillingMilestones(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << c.json;
    if (m) {
      EXPECT_EQ(m->size(), c.size) << c.json;
    }
  }
  EXPECT_FALSE(DecodeEngagementLetterBillingServices(R"([{"price_cents":"600"}])").has_value());
  EXPECT_FALSE(DecodeEngagementLetterBillingServices(R"([{"currency":1}])").has_value());
}

// A key written twice counts with its later value, and what unknown keys hold
// is passed over however deep it goes.
TEST(EngagementLetterBillingDecode, KeysWrittenTwiceAndNestedValues) {
  // In the first row the string "x" does no harm, because the same key comes again with 5; in the
  // second, a later null takes the 5 back to 0. The last row hides "label" and "share" inside
  // unknown keys, where they must neither set a field nor fail on their type.
  const struct {
    std::string_view json;
    std::string label;
    std::int64_t share;
  } cases[] = {
      {R"([{"share":"x","share":5}])", "", 5},
      {R"([{"share":5,"share":null}])", "", 0},
      {R"([{"label":{"a":[1]},"label":"b"}])", "b", 0},
      {R"([{"label":"a","LABEL":"b","label":"c"}])", "b", 0},
      {R"([{"x":[[[{"label":1}]]],"label":"a","y":{"share":"no"},"share":7}])", "a", 7},
  };
  for (const auto& c : cases) {
    const auto m = DecodeEngagementLetterBillingMilestones(c.json);
    ASSERT_TRUE(m.has_value()) << c.json;
    ASSERT_EQ(m->size(), 1u) << c.json;
    EXPECT_EQ((*m)[0].label, c.label) << c.json;
    EXPECT_EQ((*m)[0].share, c.share) << c.json;
  }
  // The reverse of the first row: here the later value has the wrong type, so the good "a" before
  // it does not save the document.
  EXPECT_EQ(DecodeEngagementLetterBillingMilestones(R"([{"label":"a","label":[]}])").error(),
            EngagementLetterBillingDecodeError::kMalformed);
}

TEST(EngagementLetterBillingDecode, ElementsBeyondTheCapFailTheDocument) {
  // Null elements count towards the cap like objects, while the "{}" nested under "x" does not:
  // 10000 elements of the third kind still decode.
  for (const std::string_view element : {"{}", "null", R"({"label":"a","x":[1,{}]})"}) {
    const auto at_cap = DecodeEngagementLetterBillingMilestones(
        ArrayOf(kMaxEngagementLetterBillingElements, element));
    ASSERT_TRUE(at_cap.has_value()) << element;
    EXPECT_EQ(at_cap->size(), kMaxEngagementLetterBillingElements);
    const auto over = DecodeEngagementLetterBillingMilestones(
        ArrayOf(kMaxEngagementLetterBillingElements + 1, element));
    ASSERT_FALSE(over.has_value()) << element;
    EXPECT_EQ(over.error(), EngagementLetterBillingDecodeError::kTooManyElements);
    EXPECT_EQ(DecodeEngagementLetterBillingServices(
                  ArrayOf(kMaxEngagementLetterBillingElements + 1, element))
                  .error(),
              EngagementLetterBillingDecodeError::kTooManyElements);
  }
  // 12.5 million empty objects, as one stored value held: refused at the cap,
  // within the few MiB that the cap allows (no block above 4 MiB).
  const std::string huge = ArrayOf(12'500'000, "{}");
  // Armed only now, since the text itself is one block of about 37.5 MB.
  AllocationsFailAbove small(4 << 20);
  const auto m = DecodeEngagementLetterBillingMilestones(huge);
  // The check for a missing value comes first, as error() may be called only when there is none.
  const bool too_many = !m && m.error() == EngagementLetterBillingDecodeError::kTooManyElements;
  EXPECT_TRUE(too_many);
  EXPECT_EQ(DescribeDecodeError(EngagementLetterBillingDecodeError::kTooManyElements),
            "more than 10000 elements");
}

// Memory that runs out while decoding fails the document, not the process.
TEST(EngagementLetterBillingDecode, OutOfMemoryFailsTheDocument) {
  const std::string json = R"([{"label":")" + std::string(4 << 20, 'x') + R"("}])";
  // Declared outside the block so that the error outlives the guard and is compared with the limit
  // lifted.
  std::optional<EngagementLetterBillingDecodeError> error;
  {
    // The 4 MiB label cannot be held in blocks of at most 1 MiB.
    AllocationsFailAbove small(1 << 20);
    const auto m = DecodeEngagementLetterBillingMilestones(json);
    if (!m) error = m.error();
  }
  EXPECT_EQ(error, EngagementLetterBillingDecodeError::kOutOfMemory);
  // The same text decodes once the limit is gone, so the failure above came from memory and not
  // from the document.
  EXPECT_EQ(DecodeEngagementLetterBillingMilestones(json)->at(0).label.size(),
            std::size_t{4 << 20});
}

TEST(EngagementLetterBillingTotal, SumsPositivePricesAndRefusesOverflow) {
  auto services = [](std::initializer_list<std::int64_t> prices) {
    std::vector<EngagementLetterBillingService> out;
    // Only the price is set; the other fields keep their empty defaults.
    for (auto p : prices) out.push_back({.price_cents = p});
    return out;
  };
  // 600 + 400 = 1000; the -50 is skipped, not subtracted.
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({600, 400, -50})), 1000);
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({})), 0);
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({0, -1})), 0);
  // Were -5 added, the sum would be below INT64_MAX; skipping it leaves the largest value that
  // fits.
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({INT64_MAX, -5})), INT64_MAX);
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({INT64_MAX, 1})), std::nullopt);
  // INT64_MAX / 2 + 1 is 2^62, and twice that is 2^63, one more than fits.
  EXPECT_EQ(EngagementLetterBillingTotalCents(services({INT64_MAX / 2 + 1, INT64_MAX / 2 + 1})),
            std::nullopt);
}

// Leap years follow the Gregorian rule: 2000 and 0000 divide by 400 and have a 29 February, 1900
// divides only by 100 and has none. "+024-02-09" has the right length but a sign where a digit
// must stand.
TEST(NormalizeIsoDate, KeepsOnlyRealDates) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2024-02-29", "2024-02-29"},
      {"  2024-02-29T10:00:00Z ", "2024-02-29"},
      {"2024-02-29 junk", "2024-02-29"},
      {"2023-02-29", ""},
      {"2024-02-30", ""},
      {"2024-04-31", ""},
      {"2024-12-31", "2024-12-31"},
      {"2024-13-01", ""},
      {"2024-00-10", ""},
      {"2024-01-00", ""},
      {"2024-2-9", ""},
      {"2024/02/09", ""},
      {"+024-02-09", ""},
      {"2024-0a-09", ""},
      {"0000-02-29", "0000-02-29"},
      {"1900-02-29", ""},
      {"2000-02-29", "2000-02-29"},
      {"", ""},
      {"   ", ""},
      {"2024-02-2", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeIsoDate(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace billing::models

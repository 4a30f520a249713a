#include "base/text.h"

#include <gtest/gtest.h>

namespace billing {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},              // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},              // U+2028, U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},                          // U+205F, U+3000
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // a byte-order mark stays
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // so does a zero-width space
      {"\x85x\xA0", "\x85x\xA0"},                                  // lone bytes are not white space
      {" \xC2", "\xC2"},                                           // nor is a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(ToLowerAscii, LowersLettersOnly) {
  EXPECT_EQ(ToLowerAscii(" QuArTeRlY "), " quarterly ");
  EXPECT_EQ(ToLowerAscii("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
}

TEST(CutForLog, CutsOnACharacterBoundaryAndSaysSo) {
  const std::string mark(kCutMark);
  const struct {
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + mark},
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},    // é ends exactly at the limit
      {"abc\xC3\xA9", 4, "abc" + mark},   // é would be split
      {"a\xE2\x82\xAC!", 3, "a" + mark},  // so would €, after either of its first bytes
      {"a\xE2\x82\xAC!", 2, "a" + mark},
      {"\xF0\x9F\x92\xB6\xF0\x9F\x92\xB6", 7, "\xF0\x9F\x92\xB6" + mark},  // four-byte characters
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80" + mark},  // not UTF-8: cut as asked
      {"\xC3\xA9xyz", 0, mark},
  };
  for (const auto& c : cases) EXPECT_EQ(CutForLog(c.in, c.max), c.want) << c.in << " / " << c.max;

  const std::string long_value(130 * 1024, '7');
  const std::string cut = CutForLog(long_value);
  EXPECT_EQ(cut, long_value.substr(0, kMaxEchoedBytes) + mark);
}

}  // namespace
}  // namespace billing

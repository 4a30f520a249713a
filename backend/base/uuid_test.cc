/*
 * Checks CanonicalUuid from both sides: varied spellings of one UUID must give the same text, and
 * near misses must give nullopt.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

namespace billing {
namespace {

TEST(CanonicalUuid, EverySpellingTheServerAcceptsGivesOneText) {
  const std::string canonical = "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
  // Braces, letter case and the places of the hyphens vary, while the 32 digits stay the same.
  for (const char* spelling : {
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
           "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
           "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
           "a0eebc999c0b4ef8bb6d6bb9bd380a11",
           "{A0EEBC999C0B4EF8BB6D6BB9BD380A11}",
           "a0ee-bc99-9c0b-4ef8-bb6d-6bb9-bd38-0a11",
           "a0eebc99-9c0b4ef8-bb6d6bb9-bd380a11",
       }) {
    EXPECT_EQ(CanonicalUuid(spelling), canonical) << spelling;
  }
}

TEST(CanonicalUuid, WhatTheServerRefusesIsNoUuid) {
  // The near misses fail at different steps. With two hyphens, the first is skipped after byte 3
  // and the second is then read as a hex digit; with 33 digits, sixteen bytes parse and one
  // character is left over.
  for (const char* text : {
           "", "acme",
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1",    // 31 digits
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111",  // 33 digits
           "a0eebc9-99c0b-4ef8-bb6d-6bb9bd380a11",   // hyphen inside a group of four
           "a0eebc99--9c0b-4ef8-bb6d-6bb9bd380a11",  // two hyphens
           "-a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",  // leading hyphen
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11-",  // trailing hyphen
           "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",  // unclosed brace
           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",  // brace without opening
           " a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",  // white space
           "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",   // not hex
       }) {
    EXPECT_EQ(CanonicalUuid(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace billing

/*
 * Checks parseNum against a table of texts and wanted results, covering prefixes, signs, blanks,
 * the ends of the 64-bit range and texts that must give nothing.
 */
#include "maintenance/grabs.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseNum, BasesSignsAndFailures) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"$3FF", 1023},
      {"$ff", 255},
      {"0x400", 1024},
      {"0X1f", 31},
      {"1024", 1024},
      {"  12\t", 12},
      {"+7", 7},
      {"-5", -5},
      {"-0x10", -16},
      {"0", 0},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"08", std::nullopt},
      {"0x-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e3", std::nullopt},
      {"12 3", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  // All cases share this one assertion, so the text is added to the message to show which of them
  // failed.
  for (const Case& c : cases) EXPECT_EQ(parseNum(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace

/*
 * Checks that a default Error reads as no error and that a Result's state follows the constructor
 * used.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Error, NilAndResult) {
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_TRUE(nil.ok());
  EXPECT_EQ(nil.Message(), "");
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value(), 5);
  Result<int> bad(Error::New("bad"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad");
}

}  // namespace
}  // namespace core

/*
 * Checks TclQuote on a spaced path and on characters Tcl would expand.
 */
#include "session/upload.h"

#include <gtest/gtest.h>

namespace {

TEST(Upload, TclQuoteKeepsOneWord) {
  EXPECT_EQ(TclQuote("/flash/a b"), "\"/flash/a b\"");
  EXPECT_EQ(TclQuote("x[exec rm]$y\"\\"), "\"x\\[exec rm]\\$y\\\"\\\\\"");
}

}  // namespace

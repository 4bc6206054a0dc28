/*
 * Tables pair argument strings with the structs their parsers must give, compared whole through
 * the defaulted equality. No grab is run, so what is pinned is the parsing: hex and decimal,
 * blanks, fallbacks and the file name made from the mode.
 */
#include "maintenance/screen_grabs.h"

#include <gtest/gtest.h>

namespace {

TEST(ScreenGrabArgs, Text) {
  struct Case {
    const char* arg;
    TextGrabArgs want;
  };
  // Zero and negative numbers fall back as well: "$600,0,-3" keeps its address, 1536, and gets 32
  // by 16.
  const Case cases[] = {
      {"", {1024, 32, 16}},
      {"1536", {1536, 32, 16}},
      {"zz,10,5", {1024, 32, 16}},  // an unreadable address drops the rest
      {",10,5", {1024, 10, 5}},
      {"-1,10,5", {1024, 10, 5}},
      {"$600,0,-3", {1536, 32, 16}},
      {"0x400,40,x", {1024, 40, 16}},
      {" 2048 , 64 , 24 ", {2048, 64, 24}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseJustGetTextArg(c.arg), c.want) << '"' << c.arg << '"';
}

TEST(ScreenGrabArgs, Pmode) {
  struct Case {
    const char* arg;
    PmodeGrabArgs want;
  };
  // A second part from 1 to 15 is multiplied by 1536, so 15 gives 23040; from 16 on it is the
  // address itself.
  const Case cases[] = {
      {"", {4, 1536, 1, "pmode4.png"}},
      {"3,2", {3, 3072, 1, "pmode3.png"}},
      {"3,1", {3, 1536, 1, "pmode3.png"}},
      {"3,0", {3, 1536, 1, "pmode3.png"}},
      {"1,15,0, out.png ", {1, 23040, 0, "out.png"}},
      {"0,16", {0, 16, 1, "pmode0.png"}},
      {"9,-4,x", {4, 1536, 1, "pmode4.png"}},
      {"-1,2,7", {4, 3072, 7, "pmode4.png"}},
      {"x,$E00,,f.png", {4, 3584, 1, "f.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseJustGetPmodeArg(c.arg), c.want) << '"' << c.arg << '"';
}

TEST(ScreenGrabArgs, Hscreen) {
  struct Case {
    const char* arg;
    HscreenGrabArgs want;
  };
  // A lone part that is not an accepted mode becomes the file name, as "7" does with mode 2.
  const Case cases[] = {
      {"", {2, "hscreen2.png"}},
      {" ", {2, "hscreen2.png"}},
      {"3", {3, "hscreen3.png"}},
      {"3,", {3, "hscreen2.png"}},
      {"7", {2, "7"}},
      {"pic.png", {2, "pic.png"}},
      {"x,", {2, "hscreen2.png"}},
      {"0,a.png", {2, "a.png"}},
      {"4, b.png ,x", {4, "b.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseJustGetHscreenArg(c.arg), c.want) << '"' << c.arg << '"';
}

}  // namespace

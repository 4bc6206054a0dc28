/*
 * Checks the OS-9 call table and the error texts through their lookup functions. Picked rows pin
 * down names and register texts, and sweeps over all 256 byte values check that lookup and table
 * agree in both directions. The register texts matter beyond their wording: a leading dollar sign
 * or the exact word errnum decides how a traced register is printed.
 */
#include "os9/os9_calls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Os9ApiCallOf, FindsTheRowOfANumber) {
  struct Case {
    uint8_t number;
    std::string name;
  };
  const Case cases[] = {
      {0x00, "F$Link"},   {0x12, "F$SchBit"}, {0x13, "F$AllBit"}, {0x49, "F$LDABX"},  {0x4F, "F$MapBlk"},
      {0x80, "I$Attach"}, {0x84, "I$Open"},   {0x87, "I$Delete"}, {0x90, "I$DeleteX"}, {0x91, "I$ModDsc"},
  };
  for (const Case& c : cases) {
    const Os9ApiCall* call = Os9ApiCallOf(c.number);
    // Fatal, because the next lines read through the pointer.
    ASSERT_NE(call, nullptr) << int(c.number);
    EXPECT_EQ(call->Name, c.name) << int(c.number);
    EXPECT_EQ(call->Number, c.number) << c.name;
  }
}

TEST(Os9ApiCallOf, NumbersWithoutARowFindNothing) {
  // Gaps between calls, just past each group, and the ends of the byte range.
  for (int number : {0x08, 0x0B, 0x0E, 0x15, 0x50, 0x7F, 0x92, 0xB0, 0xFF}) {
    EXPECT_EQ(Os9ApiCallOf(uint8_t(number)), nullptr) << number;
  }
}

// Comparing addresses, not contents, also catches two rows with one number: the lookup can return
// just one of them, so the other would fail.
TEST(Os9ApiCallOf, EveryRowIsFoundByItsOwnNumberAndNothingElse) {
  ASSERT_EQ(Os9ApiCalls.size(), 68u);
  for (const Os9ApiCall& call : Os9ApiCalls) {
    EXPECT_EQ(Os9ApiCallOf(call.Number), &call) << call.Name;
  }
  int found = 0;
  // The other direction: a number outside the table that still found a row would either carry the
  // wrong Number or push the count above 68.
  for (int number = 0; number < 256; number++) {
    if (const Os9ApiCall* call = Os9ApiCallOf(uint8_t(number))) {
      found++;
      EXPECT_EQ(call->Number, number);
    }
  }
  EXPECT_EQ(found, 68);
}

// Fixes the texts that FormatOs9Call and FormatOs9Return act on. F$PrsNam shows why the entry X
// counts: its returned X is "last_slash_plus1", without a dollar sign, yet it is printed as a
// string because the entry text is "$name". F$Exit keeps B as "exit_status", so its value is not
// looked up as an error.
TEST(Os9ApiCalls, RegisterTextsCarryTheFormattersConventions) {
  struct Case {
    uint8_t number;
    bool xIsString;  // entry X, and with it the returned X, names a string
    bool bIsError;
    std::string x, rx, b;
  };
  const Case cases[] = {
      {0x84, true, false, "$pathname", "$after_pathname", ""},         // I$Open
      {0x00, true, false, "$module_name_ptr", "$after_module_name", ""},  // F$Link
      {0x10, true, false, "$name", "last_slash_plus1", ""},            // F$PrsNam: returned X printed as a string
      {0x83, true, false, "$pathname", "$after_pathname", "attrs"},    // I$Create
      {0x0F, false, true, "", "", "errnum"},                           // F$PErr
      {0x06, false, false, "", "", "exit_status"},                     // F$Exit: a status, not an error code
      {0x89, false, false, "buffer", "", ""},                          // I$Read
      {0x30, false, false, "base_addr", "base_addr_out", ""},          // F$All64
  };
  for (const Case& c : cases) {
    const Os9ApiCall* call = Os9ApiCallOf(c.number);
    ASSERT_NE(call, nullptr) << int(c.number);
    EXPECT_EQ(call->X, c.x) << call->Name;
    EXPECT_EQ(call->RX, c.rx) << call->Name;
    EXPECT_EQ(call->B, c.b) << call->Name;
    EXPECT_EQ(Os9PointsToString(call->X), c.xIsString) << call->Name;
    EXPECT_EQ(Os9HoldsErrorCode(call->B), c.bIsError) << call->Name;
  }
}

// The pointer mark is a prefix, so a lone dollar sign is enough but one after a space is not. The
// error mark is the whole word, so a capital, a trailing blank or a suffix breaks it, and
// "$errnum" counts as a pointer only.
TEST(Os9RegisterText, ConventionsMatchOnlyTheirExactForm) {
  struct Case {
    std::string text;
    bool pointsToString, holdsErrorCode;
  };
  const Case cases[] = {
      {"$pathname", true, false}, {"$", true, false},       {"x$pathname", false, false},
      {" $name", false, false},   {"", false, false},       {"errnum", false, true},
      {"Errnum", false, false},   {"errnum ", false, false}, {"errnum_2", false, false},
      {"$errnum", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Os9PointsToString(c.text), c.pointsToString) << c.text;
    EXPECT_EQ(Os9HoldsErrorCode(c.text), c.holdsErrorCode) << c.text;
  }
}

// The misspelt texts are expected exactly as they stand; correcting one in the table makes this
// test fail.
TEST(Os9ApiErrors, NameAndDescriptionOfACode) {
  struct Case {
    uint8_t code;
    std::string name, desc;
  };
  // The ends of both ranges, and spellings kept as the system prints them.
  const Case cases[] = {
      {0x0A, "E$UnkSym", "Unknown symbol"},
      {0x2D, "E$DivZer", "Divice by zero"},
      {0x38, "E$ParmEr", "Paraemter error"},
      {0x4F, "E$NoData", "Missing data statement"},
      {0xB7, "E$IWTyp", "Illegal window type"},
      {0xC7, "E$Alias", "Alias?"},
      {0xD8, "E$PNNF", "Path Name Not Found"},
      {0xEC, "E$BMHP", "(bad module header parity)"},
      {0xF9, "E$BTyp", "Bad Type (incompatable) media"},
      {0xFE, "E$DeadLk", "I/O Deadlock error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Os9ApiErrorNames(c.code), c.name) << int(c.code);
    EXPECT_EQ(Os9ApiErrorDescription(c.code), c.desc) << int(c.code);
  }
}

// An unlisted code must give two empty strings, which callers can format without a check of their
// own.
TEST(Os9ApiErrors, CodesWithoutAnEntryGiveEmptyTexts) {
  // Below, between and above both ranges, and the gaps inside the system range.
  for (int code : {0x00, 0x01, 0x09, 0x50, 0x80, 0xB6, 188, 212, 222, 225, 0xFF}) {
    EXPECT_EQ(Os9ApiErrorNames(uint8_t(code)), "") << code;
    EXPECT_EQ(Os9ApiErrorDescription(uint8_t(code)), "") << code;
  }
}

TEST(Os9ApiErrors, EveryCodeHasBothTextsOrNeither) {
  int codes = 0;
  for (int code = 0; code < 256; code++) {
    std::string_view name = Os9ApiErrorNames(uint8_t(code));
    std::string_view desc = Os9ApiErrorDescription(uint8_t(code));
    // Compared before the empty entries are skipped, so a description without a name is caught
    // too.
    EXPECT_EQ(name.empty(), desc.empty()) << code;
    if (name.empty()) continue;
    codes++;
    EXPECT_TRUE(name.starts_with("E$")) << code;
    // Both ends are included: 0x0A-0x4F holds 70 codes and 0xB7-0xFE holds 72.
    bool inRange = (code >= 0x0A && code <= 0x4F) || (code >= 0xB7 && code <= 0xFE);
    EXPECT_TRUE(inRange) << code;
  }
  // The two ranges make 142 codes, and the four gaps 188, 212, 222 and 225 leave 138. Adding or
  // removing an entry means changing this number.
  EXPECT_EQ(codes, 138);
}

}  // namespace

/*
 * Pins the message type bytes and their log names. The expected names are keyed by literal numbers
 * rather than by the constants, so changing a named type's byte fails here even if the table
 * follows it. A separate check goes through the constants and makes sure that no two types claim
 * the same byte.
 */
#include "link/message_types.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

TEST(CommandStrings, NamesExactlyTheLoggedTypes) {
  const std::map<int, std::string> want = {
      {0x82, "C_LOGGING_0"},  {0x83, "C_LOGGING_1"},   {0x84, "C_LOGGING_2"},        {0x85, "C_LOGGING_3"},
      {0x86, "C_LOGGING_4"},  {0x87, "C_LOGGING_5"},   {0x88, "C_LOGGING_6"},        {0x89, "C_LOGGING_7"},
      {0x8A, "C_LOGGING_8"},  {0x8B, "C_LOGGING_9"},   {0xC1, "C_PUTCHAR"},          {0xA3, "C_PRE_LOAD"},
      {0xA4, "C_RAM_CONFIG"}, {0xA7, "C_DUMP_RAM"},    {0xA8, "C_DUMP_LINE"},        {0xA9, "C_DUMP_STOP"},
      {0xAA, "C_DUMP_PHYS"},  {0xC3, "C_WRITE_CYCLE"}, {0xC4, "C_RAM3_WRITE"},       {0xC6, "C_RAM5_WRITE"},
      {0xD3, "C_READ_CYCLE"}, {0xE3, "C_FIC_CYCLE"},   {0xC8, "C_CYCLE"},            {0xAC, "C_EVENT"},
      {0xB0, "EVENT_RTI"},    {0xB1, "EVENT_SWI2"},    {0xBA, "C_QUORLBENCH_START"}, {0xBB, "C_TRACE_CYCLES"},
      {0xBC, "C_FAULT"},      {0xBD, "C_CORE_DUMP"},   {0xB8, "P_GLOAMER"},
  };
  // A map silently drops a repeated key, so the count catches a byte entered twice above: ten log
  // channels and 21 other types.
  ASSERT_EQ(want.size(), 31u);
  // Going through all 256 bytes also catches a name that was added to the table but not to this
  // list.
  for (int b = 0; b < 256; ++b) {
    auto it = want.find(b);
    EXPECT_EQ(std::string(CommandStrings[b]), it == want.end() ? "" : it->second) << std::hex << "0x" << b;
  }
}

// 0x8C is the byte right after the last log channel, so a channel block that ran one too far would
// show here.
TEST(CommandStrings, TypesWithoutALogName) {
  // 0x41 is a console character from the board and the key A to it: no type.
  for (uint8_t b : {C_NOP, C_DISK_READ, T_DISK_READ, C_DISK_WRITE, C_COMPRESSED_CYCLES, T_HELLO, T_RPC,
                    T_PICO_RPC, T_WALLTIME, T_SIGINT, C_REBOOT, C_SHUTDOWN, uint8_t{0x8C}, uint8_t{0x41}}) {
    // The cast makes the byte print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(CommandStrings[b], "") << std::hex << "0x" << int(b);
  }
}

// T_DISK_READ is left out of the list because it is deliberately the same byte as C_DISK_READ and
// would count as a collision.
TEST(MessageTypes, EachTypeHasItsOwnByte) {
  const std::map<std::string, uint8_t> types = {
      {"C_NOP", C_NOP},
      {"C_LOGGING", C_LOGGING},
      {"C_PRE_LOAD", C_PRE_LOAD},
      {"C_RAM_CONFIG", C_RAM_CONFIG},
      {"C_DUMP_RAM", C_DUMP_RAM},
      {"C_DUMP_LINE", C_DUMP_LINE},
      {"C_DUMP_STOP", C_DUMP_STOP},
      {"C_DUMP_PHYS", C_DUMP_PHYS},
      {"C_EVENT", C_EVENT},
      {"C_DISK_READ", C_DISK_READ},
      {"C_DISK_WRITE", C_DISK_WRITE},
      {"C_COMPRESSED_CYCLES", C_COMPRESSED_CYCLES},
      {"EVENT_RTI", EVENT_RTI},
      {"EVENT_SWI2", EVENT_SWI2},
      {"T_HELLO", T_HELLO},
      {"T_RPC", T_RPC},
      {"T_PICO_RPC", T_PICO_RPC},
      {"T_WALLTIME", T_WALLTIME},
      {"T_SIGINT", T_SIGINT},
      {"P_GLOAMER", P_GLOAMER},
      {"C_QUORLBENCH_START", C_QUORLBENCH_START},
      {"C_TRACE_CYCLES", C_TRACE_CYCLES},
      {"C_FAULT", C_FAULT},
      {"C_CORE_DUMP", C_CORE_DUMP},
      {"C_REBOOT", C_REBOOT},
      {"C_PUTCHAR", C_PUTCHAR},
      {"C_WRITE_CYCLE", C_WRITE_CYCLE},
      {"C_RAM3_WRITE", C_RAM3_WRITE},
      {"C_RAM5_WRITE", C_RAM5_WRITE},
      {"C_CYCLE", C_CYCLE},
      {"C_READ_CYCLE", C_READ_CYCLE},
      {"C_FIC_CYCLE", C_FIC_CYCLE},
      {"C_SHUTDOWN", C_SHUTDOWN},
  };
  std::map<int, std::string> seen;
  for (const auto& [name, b] : types) {
    // The log channels take C_LOGGING .. C_LOGGING+9 as a block.
    const int width = name == "C_LOGGING" ? C_LOGGING_CHANNELS : 1;
    for (int i = 0; i < width; ++i) {
      // emplace keeps an existing entry, so on a clash the iterator points at the earlier owner
      // and the message can name both types.
      auto [it, fresh] = seen.emplace(b + i, name);
      EXPECT_TRUE(fresh) << name << " and " << it->second << " share 0x" << std::hex << b + i;
    }
    // Typed messages never collide with the console characters.
    if (name != "C_NOP") {
      // C_NOP is 0x00 and therefore exempt from the lower bound.
      EXPECT_GE(b, 0x80) << name;
    }
  }
}

}  // namespace

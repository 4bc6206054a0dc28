/*
 * Builds the table that maps a message's type byte to its log name. The header's extern
 * declaration gives the constexpr table external linkage, so it must stay included here.
 */
#include "link/message_types.h"

namespace {

// Value-initialisation leaves each slot an empty view, which is how a type without a log name
// reads; a new type stays nameless until it gets a line here.
constexpr std::array<std::string_view, 256> makeCommandStrings() {
  std::array<std::string_view, 256> t{};
  constexpr std::string_view logging[C_LOGGING_CHANNELS] = {
      "C_LOGGING_0", "C_LOGGING_1", "C_LOGGING_2", "C_LOGGING_3", "C_LOGGING_4",
      "C_LOGGING_5", "C_LOGGING_6", "C_LOGGING_7", "C_LOGGING_8", "C_LOGGING_9",
  };
  // The channels fill consecutive slots, 0x82 for channel 0 up to 0x8B for channel 9.
  for (int i = 0; i < C_LOGGING_CHANNELS; ++i) t[C_LOGGING + i] = logging[i];
  t[C_PUTCHAR] = "C_PUTCHAR";
  t[C_PRE_LOAD] = "C_PRE_LOAD";
  t[C_RAM_CONFIG] = "C_RAM_CONFIG";
  t[C_DUMP_RAM] = "C_DUMP_RAM";
  t[C_DUMP_LINE] = "C_DUMP_LINE";
  t[C_DUMP_STOP] = "C_DUMP_STOP";
  t[C_DUMP_PHYS] = "C_DUMP_PHYS";
  t[C_WRITE_CYCLE] = "C_WRITE_CYCLE";
  t[C_RAM3_WRITE] = "C_RAM3_WRITE";
  t[C_RAM5_WRITE] = "C_RAM5_WRITE";
  t[C_READ_CYCLE] = "C_READ_CYCLE";
  t[C_FIC_CYCLE] = "C_FIC_CYCLE";
  t[C_CYCLE] = "C_CYCLE";
  t[C_EVENT] = "C_EVENT";
  t[EVENT_RTI] = "EVENT_RTI";
  t[EVENT_SWI2] = "EVENT_SWI2";
  t[C_QUORLBENCH_START] = "C_QUORLBENCH_START";
  t[C_TRACE_CYCLES] = "C_TRACE_CYCLES";
  t[C_FAULT] = "C_FAULT";
  t[C_CORE_DUMP] = "C_CORE_DUMP";
  t[P_GLOAMER] = "P_GLOAMER";
  return t;
}

}  // namespace

// Built at compile time, so every task may read it from the first instruction on.
constexpr std::array<std::string_view, 256> CommandStrings = makeCommandStrings();

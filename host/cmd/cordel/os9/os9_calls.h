// OS-9 system calls and error codes by number, for printing traced calls.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

// One system call. The register texts say what each register means on entry
// (A..U) and on a successful return (RA..RU); "" when the call does not use it.
struct Os9ApiCall {
  std::string_view Name;  // "F$..." for system functions, "I$..." for I/O calls
  std::string_view Desc;
  uint8_t Number;  // the byte after the SWI2 instruction
  std::string_view A, B, D, X, Y, U;
  std::string_view RA, RB, RD, RX, RY, RU;
};

// Every known call, in number order; constant for the whole run.
extern const std::span<const Os9ApiCall> Os9ApiCalls;

// The row for a call number, or nullptr when the number has none.
const Os9ApiCall* Os9ApiCallOf(uint8_t number);

// The name ("E$...") and the description of an error code; "" for a code
// without an entry.
std::string_view Os9ApiErrorNames(uint8_t code);
std::string_view Os9ApiErrorDescription(uint8_t code);

// A register text marking a pointer to a name or path string: the string at
// that address is worth printing.
constexpr bool Os9PointsToString(std::string_view meaning) { return meaning.starts_with('$'); }

// A register text marking an OS-9 error code.
constexpr bool Os9HoldsErrorCode(std::string_view meaning) { return meaning == "errnum"; }

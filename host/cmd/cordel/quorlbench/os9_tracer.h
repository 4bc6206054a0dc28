// Follows the guest's OS-9 system calls on the lab's cycle records: an SWI2
// with its call number and pushed registers, and the RTI that returns from it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "os9/os9_calls.h"
#include "quorlbench/cycle_record.h"
#include "quorlbench/lab_out.h"

// Registers of a 12-byte SWI2 or RTI frame.
struct QbRegs {
  uint8_t CC = 0, A = 0, B = 0, DP = 0;
  uint16_t X = 0, Y = 0, U = 0, PC = 0, D = 0;
};
// From the frame in stack order: CC, A, B, DP, X, Y, U, PC.
QbRegs QbRegsFromFrame(std::span<const uint8_t, 12> frame);

// A call waiting for its RTI.
struct PendingSwi2 {
  unsigned Serial = 0;
  std::string Label;
  uint16_t PC = 0;  // of the SWI2
  uint64_t Cycle = 0;
  uint8_t Os9Num = 0;
  const Os9ApiCall* Call = nullptr;
  uint16_t Stack = 0;
};

// "EFHINZVC", a letter where its bit is set, else ".".
std::string qbFormatCC(uint8_t cc);

class Os9Tracer {
 public:
  // ram: the core image the tracer's private copy starts from.
  Os9Tracer(LabOut* out, std::span<const uint8_t> ram);

  void OnCycle(uint8_t kind, uint16_t addr, uint8_t data, uint64_t cycle);

  std::string FormatCall(uint8_t number, const Os9ApiCall* call, const QbRegs& r) const;
  static std::string FormatOs9Return(const Os9ApiCall* call, const QbRegs& r);
  std::string FormatOs9StringFromRam(uint16_t addr) const;

  size_t PendingCount() const { return Pending.size(); }

 private:
  void handleSwi2Call();
  void handleRti();

  LabOut* Out;
  unsigned Serial = 0;
  std::map<uint32_t, PendingSwi2> Pending;  // stack * 65536 + SWI2 address
  std::vector<uint8_t> Ram;  // private copy of guest memory, kept current from the records

  bool sawPrefix10 = false;
  uint16_t prefix10Addr = 0;
  uint64_t prefix10Cycle = 0;
  int swi2State = 0;  // 0 idle, 1 waiting for the call number, 2 collecting pushes
  uint16_t swi2PC = 0;
  uint64_t swi2Cycle = 0;
  uint8_t swi2Num = 0;
  int swi2WriteCount = 0;
  uint16_t swi2WriteStack = 0;
  std::array<uint8_t, 12> swi2WriteBytes{};

  int rtiState = 0;  // 0 idle, 1 waiting for the first pull, 2 collecting pulls
  uint16_t rtiPC = 0;
  uint64_t rtiCycle = 0;
  uint16_t rtiStack = 0;
  int rtiReadCount = 0;
  int rtiExpectedReads = 0;
  std::array<uint8_t, 12> rtiReadBytes{};
};

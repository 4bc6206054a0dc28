// One lab run: its formatter, speed estimator, fault state and core image.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quorlbench/formatter.h"
#include "quorlbench/speed.h"

struct QuorlbenchSession {
  // out: where the formatter, the tracer and the module messages write.
  QuorlbenchSession(LabOut* out, std::shared_ptr<CycleSpeedEstimator> speed) : Out(out), Speed(std::move(speed)) {
    TraceFmt.Out = out;
  }
  QuorlbenchSession(const QuorlbenchSession&) = delete;
  QuorlbenchSession& operator=(const QuorlbenchSession&) = delete;

  // The first core image: scans it for modules, loads the listings named by
  // the options and, when interrupts are traced, starts the OS-9 tracer.
  void OnInitialRamReady(std::span<const uint8_t> image);

  LabOut* Out;
  TraceFormatter TraceFmt;
  const std::shared_ptr<CycleSpeedEstimator> Speed;
  bool FaultSeen = false;
  uint8_t FaultReason = 0;
  bool InitialLoaded = false;
  int CoreChunks = 0;
  // The chunks as the board sent them; the mirror's copy is folded and mapped.
  std::vector<uint8_t> CoreImage = std::vector<uint8_t>(65536);

 private:
  void loadFromDirectory(const std::string& dir, std::set<std::string>& loaded);
};

// One trace line per lab cycle record that the run's bitmask or a watchpoint
// selects, annotated with its module and listing line or vector name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorlbench/cycle_record.h"
#include "quorlbench/lab_out.h"
#include "quorlbench/listing_relocation.h"
#include "quorlbench/module_scan.h"
#include "quorlbench/os9_tracer.h"

// Where an address lies: its module (null for none) and listing line.
struct QbLocation {
  const std::string* FullName = nullptr;
  uint16_t Base = 0;
  const std::string* Line = nullptr;
};

class TraceFormatter {
 public:
  LabOut* Out = nullptr;
  int TraceBitmask = 0;
  // Address to watch types: 0 every kind, 'r' fetches, operands and reads,
  // 'w' writes, 'x' fetches.
  std::map<uint16_t, std::vector<uint8_t>> WatchedAddrs;
  MultiListings Listings;
  std::vector<QbScannedModule> Modules;
  std::unique_ptr<Os9Tracer> Os9;

  void FormatCycle(uint8_t kind, uint16_t addr, uint8_t data, uint64_t cycle);

  // The first non-empty listing line for addr, and the module holding it:
  // a module listing first, then the scanned modules.
  QbLocation Locate(uint16_t addr) const;

 private:
  bool watched(uint16_t addr, uint8_t k) const;
  const std::string* listingLine(uint16_t addr) const;
  void fetchComment(uint16_t addr, uint8_t data, std::string& out) const;
};

// A-Z made lower case.
std::string QbLowerAscii(std::string s);

// The name of a vector address ($FFF0-$FFFF), null for others.
const char* QbVectorName(uint16_t addr);

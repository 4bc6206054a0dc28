/*
 * Turns each C_EVENT payload into log lines and matches system calls with their returns. A payload
 * is length-checked, decoded into an EventRec and logged; SWI2 records then go to OnCall and RTI
 * records to OnReturn. The two meet only in the caller's pending map, whose key joins the call
 * address with the stack slot of the return address, so a call must be filed before its return can
 * be matched. The map is bounded by dropping the call with the lowest serial number.
 */
#include "os9/os9_events.h"

#include <algorithm>
#include <memory>

#include "base/logging.h"
#include "link/message_types.h"
#include "os9/os9_calls.h"
#include "base/panic.h"
#include "mirror/ram.h"

std::atomic<uint32_t> serialNumCounter{0};

// fetch_add returns the old value, so the first serial of a run is 1. OnReturn logs 0 for a return
// that matches no call.
uint32_t MintSerialNum() { return serialNumCounter.fetch_add(1) + 1; }

namespace {

// Number and triple count take one byte each, the PC two and the cycle count four; the triples
// start right after.
constexpr size_t kHeader = 8;

uint32_t Be(const core::Bytes& p, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | p[at + i];
  return v;
}

// The caller has checked that the payload holds every triple it announces.
EventRec Decode(const core::Bytes& payload) {
  EventRec rec;
  rec.Number = payload[0];
  rec.PC = Be(payload, 2, 2);
  rec.Cycle = Be(payload, 4, 4);
  const size_t n = payload[1];
  rec.Datas.reserve(n);
  rec.Addrs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Each triple is a data byte and a two-byte address, so triple 2 starts at 8 + 3 * 2 = 14.
    const size_t at = kHeader + 3 * i;
    rec.Datas.push_back(payload[at]);
    rec.Addrs.push_back(Be(payload, at + 1, 2));
  }
  return rec;
}

// " %04x:%02x" for each triple, written directly: the trace logs every event.
std::string TriplesText(const EventRec& rec) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(rec.Datas.size() * 9);
  for (size_t i = 0; i < rec.Datas.size(); ++i) {
    const uint32_t a = rec.Addrs[i];
    const uint8_t d = rec.Datas[i];
    const char t[] = {' ', kHex[a >> 12 & 15], kHex[a >> 8 & 15], kHex[a >> 4 & 15], kHex[a & 15], ':',
                      kHex[d >> 4], kHex[d & 15]};
    s.append(t, sizeof t);
  }
  return s;
}

std::string PendingKey(uint32_t callAddr, uint32_t pcSlot) { return Format("%04x_%04x", callAddr, pcSlot); }

// Taken when each line is written: a return shows the process and map current at the return.
std::string Who() {
  auto ram = the_ram.load();
  return ram ? ram->Who() : "";
}
std::string CurrentMapString() {
  auto ram = the_ram.load();
  return ram ? ram->CurrentMapString() : "";
}

// Needs a non-empty map, as the end iterator must not be dereferenced or erased. The line is
// logged first because it reads the entry that erase destroys.
void DropOldestCall(std::map<std::string, EventRec>& pending) {
  auto oldest = std::min_element(pending.begin(), pending.end(),
                                 [](const auto& a, const auto& b) { return a.second.SerialNum < b.second.SerialNum; });
  Logf("OS9_CALL _%d_ %q dropped: %d calls pending without a return", oldest->second.SerialNum, oldest->first,
       pending.size());
  pending.erase(oldest);
}

void OnCall(EventRec rec, std::map<std::string, EventRec>& pending, Personality& person) {
  rec.Os9Num = rec.Datas[0];
  const Os9ApiCall* call = Os9ApiCallOf(rec.Os9Num);
  rec.SerialNum = MintSerialNum();
  rec.Call = person.FormatCall(rec.Os9Num, call, rec.Datas).Text;
  // Addrs[2] is where the low byte of the return address was pushed. A call at $2a00 with the
  // stack pointer at $4000 gets the key "2a00_3fff".
  const std::string key = PendingKey(rec.PC, rec.Addrs[2]);
  Logf("\n%q === OS9_CALL _%d_ %q:  %s #%d ...... %s\n\n", Who(), rec.SerialNum, key, rec.Call, rec.Cycle,
       CurrentMapString());
  // A key already held is overwritten below without growing the map, so nothing has to make room
  // for it.
  if (pending.size() >= PENDING_CALLS_LIMIT && !pending.contains(key)) DropOldestCall(pending);
  pending.insert_or_assign(key, std::move(rec));
}

void OnReturn(const EventRec& rec, std::map<std::string, EventRec>& pending, Personality& person) {
  // The return address lies 3 bytes after the SWI2 ($10 $3F and the call number).
  const uint32_t pulledPC = rec.Datas[10] << 8 | rec.Datas[11];
  const std::string key = PendingKey(pulledPC - 3u, rec.Addrs[11]);
  auto it = pending.find(key);
  if (it == pending.end()) {
    Logf("\n%q === OS9_RETURN _%d_ %q:xxxxxxx #%d \n\n", Who(), 0, key, rec.Cycle);
    return;
  }
  // This refers into the map entry, so the entry is erased only after the line has been logged.
  const EventRec& caller = it->second;
  const std::string text = person.FormatReturn(caller.Os9Num, Os9ApiCallOf(caller.Os9Num), rec.Datas).Text;
  Logf("\n%q === OS9_RETURN _%d_ %q:  %s #%d --> %s #%d %s\n\n", Who(), caller.SerialNum, key, caller.Call,
       caller.Cycle, text, rec.Cycle, CurrentMapString());
  pending.erase(it);
}

}  // namespace

void OnEvent(const core::Bytes& payload, std::map<std::string, EventRec>& pending, Personality& person) {
  // A payload without a count byte is taken to have no triples and must still hold the 8 header
  // bytes. With 14 triples the length is 8 + 42 = 50.
  const uint64_t want = kHeader + 3 * uint64_t{payload.size() >= 2 ? payload[1] : 0u};
  // A record cut short cannot be decoded; it stops the program as a long one does below.
  if (payload.size() < want) AssertEQ<uint64_t>(payload.size(), want);

  const EventRec rec = Decode(payload);
  const std::string_view name = CommandStrings[rec.Number];
  if (name.empty()) Panicf("Unknown event number: %d.", rec.Number);
  Logf("C_EVENT %q $%04x #%d:%s", name, rec.PC, rec.Cycle, TriplesText(rec));

  const size_t needed = rec.Number == EVENT_SWI2 ? SWI2_TRIPLES : rec.Number == EVENT_RTI ? RTI_TRIPLES : 0;
  if (rec.Datas.size() < needed) {
    Logf("C_EVENT %q with %d triples, not %d: not traced", name, rec.Datas.size(), needed);
  } else if (rec.Number == EVENT_SWI2) {
    OnCall(rec, pending, person);
  } else if (rec.Number == EVENT_RTI) {
    OnReturn(rec, pending, person);
  }

  // Surplus bytes are reported only here, after the record has been logged and a call filed, so
  // the log shows the event that led to the stop.
  AssertEQ<uint64_t>(payload.size(), want);
}

/*
 * Acts on the board's messages one at a time, chosen by their first byte. MainLoop::Dispatch puts
 * plain character codes on the console, logs the logging range, and gives the other types to a
 * handler or a case of its own. Write notices and core dumps can change the shared the_ram, which
 * C_RAM_CONFIG replaces together with the session's personality. DumpLines turns a dump payload
 * into text and touches no session state.
 */
#include "session/dispatch.h"

#include <string>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "core/exit.h"
#include "core/log.h"
#include "trace/cycle_trace.h"
#include "services/disks.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "mirror/mirror_sync.h"
#include "base/options.h"
#include "os9/os9_level1.h"
#include "os9/os9_level2.h"
#include "base/panic.h"
#include "trace/panic_report.h"
#include "services/pc_service.h"
#include "quorlbench/quorlbench.h"
#include "mirror/ram.h"
#include "link/roderov.h"
#include "base/terminal.h"

namespace {


// The board's memory, for the RAM-write notices and core dumps.
void ApplyWriteNotice(uint16_t addr, uint8_t data) {
  // The upgrade check comes before the load, so if it puts another image in the_ram, this byte
  // lands in the new one.
  CheckUpgradeToCoco3Ram(addr, data);
  if (auto ram = the_ram.load()) ram->Poke1(addr, data);
  if (addr >= 0xFF00) HandleIOPoke(addr, data);
}

// Bit 7 gives '#', and bit 6 is dropped: 0x41 becomes 1 and shows as 'A', 0x30 stays '0', and 0x00
// and 0x40 both show as '.'.
char DumpChar(uint8_t d) {
  if (d & 0x80) return '#';
  uint8_t v = d & 0x3F;
  if (v == 0) return '.';
  if (v < 32) return static_cast<char>(v + 64);
  return static_cast<char>(v);
}

[[noreturn]] void BoardShutdown(const core::Bytes& msg) {
  // A message without a status byte counts as status 0.
  int status = msg.size() >= 2 ? msg[1] : 0;
  // The board's status is the run's, unless another ending came first; a reader that leaves after it, or a
  // signal, changes nothing of it.
  core::ClaimEnd(core::Ender::Board);
  if (QuorlbenchHasSpeedEstimator()) PrintReport();
  NotifyQuorlbenchDone();
  switch (status) {
    case 0:
      core::WriteAll(1, "\n[cordel: target shutdown OK (0)]\n");
      Logf("Received C_SHUTDOWN status 0; exiting cleanly");
      break;
    case 1:
      core::WriteAll(1, "\n[cordel: target shutdown ERROR (1)]\n");
      Logf("Received C_SHUTDOWN status 1; exiting with code 1");
      break;
    case 255:
      core::WriteAll(1, "\n*** TARGET 6309 PANIC (status 255) ***\n");
      Logf("Received C_SHUTDOWN status 255 (PANIC)");
      Dump6309PanicState(the_ram.load());
      break;
    default:
      core::WriteAll(1, Format("\n[cordel: target shutdown code %d]\n", status));
      Logf("Received C_SHUTDOWN status %d; exiting", status);
      break;
  }
  // The terminal has to be restored before core::Exit, as nothing after that call runs.
  RestoreSttyState();
  core::Exit(status);
}

}  // namespace

void MainLoop::RamConfig(const core::Bytes& payload) {
  if (payload.empty()) Panicf("C_RAM_CONFIG unknown size %d: % 3x", payload.size(), payload);
  Logf("C_RAM_CONFIG: $%x", payload[0]);
  // The payload holds the characters '1' or '2' (0x31, 0x32), not the numbers. Either one stores a
  // new RAM object, so writes noted earlier are not in the image that later messages see.
  if (payload[0] == '1') {
    the_ram.store(std::make_shared<Coco1Ram>());
    person_ = std::make_shared<Os9Level1>();
  } else if (payload[0] == '2') {
    the_ram.store(std::make_shared<Coco3Ram>());
    person_ = std::make_shared<Os9Level2>();
  } else {
    Panicf("C_RAM_CONFIG size %d unknown value: % 3x", payload.size(), payload);
  }
}

// msg must not be empty. Handlers given msg find the type at index 0, while those given payload
// start one byte later, so payload[0] is msg[1].
void MainLoop::Dispatch(const core::Bytes& msg) {
  const uint8_t type = msg[0];
  const core::Bytes payload(msg.begin() + 1, msg.end());
  logGetByte(type, "cmd");
  if (type >= 0x01 && type <= 0x7F) {
    out_.Put(type);
    return;
  }
  // The channel is the distance from C_LOGGING: type C_LOGGING + 3 is logged as LOG[3].
  if (type >= C_LOGGING && type < C_LOGGING + C_LOGGING_CHANNELS) {
    Logf("LOG[%d]: %q", type - C_LOGGING, payload);
    return;
  }
  switch (type) {
    case C_NOP:
      Logf("C_NOP");
      return;
    case C_RAM_CONFIG:
      RamConfig(payload);
      return;
    case C_DUMP_RAM:
    case C_DUMP_PHYS:
      for (const auto& line : DumpLines(payload, std::string(CommandStrings[type]).c_str())) Logf("%s", line);
      return;
    case C_EVENT:
      OnEvent(payload, pending_, *person_);
      return;
    case C_DISK_READ:
      EmulateDiskRead(payload, *toPico_);
      return;
    case C_DISK_WRITE:
      EmulateDiskWrite(payload, *toPico_);
      return;
    case C_COMPRESSED_CYCLES:
      if (msg.size() >= 4) HandleCompressedCycles(msg, stream_, *person_);
      return;
    case T_RPC:
      HandleRpc(payload, *toPico_);
      return;
    case T_PICO_RPC:
      HandleRodeRovResponse(payload);
      return;
    case P_GLOAMER:
      if (gloamer_ && msg.size() >= 2) gloamer_->Feed(payload);
      return;
    case C_QUORLBENCH_START:
      HandleQuorlbenchStart(msg);
      return;
    case C_TRACE_CYCLES:
      HandleQuorlbenchTraceCycles(msg);
      return;
    case C_FAULT:
      HandleQuorlbenchFault(msg);
      return;
    case C_CORE_DUMP: {
      // Type, chunk number and 256 data bytes make 258; a shorter message is dropped. Chunk n
      // starts at n * 256, so chunk 0x12 fills 0x1200 to 0x12FF.
      if (msg.size() < 258) return;
      int n = msg[1];
      auto ram = the_ram.load();
      // With no RAM configured yet, the new image is stored in the_ram so that the following
      // chunks land in the same one.
      if (!ram) {
        ram = std::make_shared<Coco1Ram>();
        the_ram.store(ram);
      }
      for (int i = 0; i < 256; ++i) ram->Poke1(static_cast<uint32_t>(n * 256 + i), msg[2 + i]);
      Logf("Received C_CORE_DUMP chunk %d/256", n);
      HandleQuorlbenchCoreChunk(n, std::span<const uint8_t>(msg).subspan(2, 256), ram);
      return;
    }
    case C_PUTCHAR:
      for (uint8_t b : payload) {
        logGetByte(b, "C_PUTCHAR");
        out_.Put(b);
      }
      return;
    case C_WRITE_CYCLE: {
      AssertEQ(static_cast<unsigned>(payload.size()), 3u);
      // The address comes high byte first: FF 40 12 means 0x12 written to 0xFF40.
      uint16_t addr = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
      uint8_t data = payload[2];
      // In this mode WriteCycleFunction takes the write in place of ApplyWriteNotice.
      if (BRONTIL) {
        WriteCycleFunction(addr, data);
        return;
      }
      if (RAM_VERBOSE) {
        auto ram = the_ram.load();
        Logf("  =RAM= %04x %%%06x gets %02x (was %02x)", addr, ram ? ram->Physical(addr) : 0, data,
             ram ? ram->Peek1(addr) : 0);
      }
      ApplyWriteNotice(addr, data);
      return;
    }
    case C_RAM3_WRITE:
      Panicf("%v", "C_RAM3_WRITE not imp");
    case C_RAM5_WRITE: {
      AssertEQ(static_cast<unsigned>(payload.size()), 6u);
      // Three bytes, high first: 07 12 34 is physical address 0x071234.
      uint32_t physical = static_cast<uint32_t>(payload[0]) << 16 | payload[1] << 8 | payload[2];
      uint16_t addr = static_cast<uint16_t>(payload[3] << 8 | payload[4]);
      uint8_t data = payload[5];
      if (RAM_VERBOSE) {
        auto ram = the_ram.load();
        uint32_t mapped = ram ? ram->Physical(addr) : 0;
        Logf("  =PRAM= %04x <m %06x =d %06x >p %06x gets %02x (was %02x)", addr, mapped,
             static_cast<int64_t>(physical) - static_cast<int64_t>(mapped), physical, data, ram ? ram->Peek1(addr) : 0);
        if (mapped != physical) {
          const std::string bar = std::string(43, '@') + " W5";
          Logf("%s", bar);
          WriteStack();
          Logf("%s", bar);
          AssertEQ(mapped, physical);
        }
      }
      // Only the 16-bit address goes on to the RAM image; the physical one serves the log and the
      // comparison above.
      ApplyWriteNotice(addr, data);
      return;
    }
    case C_CYCLE:
      HandleCCycle(payload, *person_, *toPico_);
      return;
    case C_READ_CYCLE:
      // The size counts the type byte, so 4 means two address bytes and one data byte. C_FIC_CYCLE
      // below takes the same layout but does not depend on BRONTIL.
      if (msg.size() == 4 && BRONTIL) ReadCycleFunction(static_cast<uint16_t>(payload[0] << 8 | payload[1]), payload[2], false, *person_);
      return;
    case C_FIC_CYCLE:
      if (msg.size() == 4) ReadCycleFunction(static_cast<uint16_t>(payload[0] << 8 | payload[1]), payload[2], true, *person_);
      return;
    case C_SHUTDOWN:
      // BoardShutdown is [[noreturn]], so control cannot fall into the default case.
      BoardShutdown(msg);
    default:
      core::LogLine(Format("Unexpected cmd byte: $%02x == %d.", type, type));
      core::WriteAll(1, Format("[x%02x]", type));
      out_.Put(0);
      return;
  }
}

// Reads C_DUMP_LINE records, each with three address bytes and sixteen data bytes, until
// C_DUMP_STOP. Past the end of the payload next gives 0, so a record cut short is filled up with
// zeros and still makes a line.
std::vector<std::string> DumpLines(const core::Bytes& payload, const char* name) {
  std::vector<std::string> lines;
  lines.push_back(Format("{{{ %s", name));
  size_t pos = 0;
  auto next = [&](const char* label) -> uint8_t {
    if (pos >= payload.size()) {
      logGetByte(0, "EOF");
      return 0;
    }
    uint8_t b = payload[pos++];
    logGetByte(b, label);
    return b;
  };
  int stray = 0;
  for (;;) {
    uint8_t kind = next("C_DUMP_START");
    if (kind == C_DUMP_LINE) {
      uint32_t a = next("a"), b = next("b"), c = next("c");
      uint8_t d[16];
      for (auto& x : d) x = next("d");
      // The address bytes 01 02 03 give 65536 + 512 + 3, shown as ":010203: ".
      std::string text = Format(":%06x: ", a * 65536 + b * 256 + c);
      for (int i = 0; i < 16; ++i) {
        text += Format("%02x ", d[i]);
        if (i == 7) text += " ";
      }
      text += "|";
      for (uint8_t x : d) text.push_back(DumpChar(x));
      text += "|";
      lines.push_back(text);
    } else if (kind == C_DUMP_STOP) {
      break;
    } else {
      lines.push_back(Format("FUNNY CHAR DURING DUMP: %d.", kind));
      // The eleventh stray byte ends the dump. This also stops a payload that lacks C_DUMP_STOP,
      // as long as 0 is neither marker, since the zeros past its end then count as stray.
      if (++stray > 10) break;
    }
  }
  lines.push_back(Format("}}} %s", name));
  return lines;
}

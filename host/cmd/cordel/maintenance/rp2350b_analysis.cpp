/*
 * Decides which board a parsed report came from and whether it is populated, then prints the
 * header and the pin table. inferRpBoard weighs the evidence in a fixed order: running clocks on
 * GPIO 21 and 22, then both pins driven steadily, then the CPU test, and last the firmware's own
 * name. Its result also picks the role table, which rpHeaderAndTable dereferences unchecked, so
 * the inference must be made before printing.
 */
#include "maintenance/rp2350b_analysis.h"

#include <bit>
#include <cmath>

#include "core/format.h"

namespace {

using core::Format;

bool Driven(const std::string& cls) { return cls == "DRV_HIGH" || cls == "DRV_LOW"; }

// Both ends count: 300000 and 4500000 pass, 4500001 does not.
bool Between(int32_t hz) { return hz >= 300000 && hz <= 4500000; }

// The bands include their ends and leave gaps between them; 2.0 falls in a gap and prints as a
// bare "2.000 MHz".
std::string ClockText(double f) {
  if (f >= 0.8 && f <= 1.0) return Format("%.3f MHz (standard 0.895 MHz CoCo E/Q)", f);
  if (f >= 1.65 && f <= 1.95) return Format("%.3f MHz (double-speed 1.790 MHz CoCo E/Q)", f);
  if (f >= 2.6 && f <= 3.1) return Format("%.3f MHz (2.86 MHz high-speed E/Q)", f);
  return Format("%.3f MHz", f);
}

// Works on pin classes alone. A GPIO absent from the report has an empty class, so a missing GP10
// can still give a detected hat, printed as "GP10=".
std::string HatText(const rpDiagReport& r) {
  const std::string& g10 = r.pin(10).cls;
  const std::string& g12 = r.pin(12).cls;
  const std::string& g13 = r.pin(13).cls;
  if (g13 == "DRV_HIGH" && (g12 == "DRV_HIGH" || g12 == "PULLUP" || g12 == "WK_PU")) {
    std::string cd = g10 == "DRV_LOW" || g10 == "PULLDN" ? "WiFi CD# asserted via R5 1K" : Format("GP10=%s", g10);
    return Format("DETECTED (GP12=%s, GP13=DRV_HIGH <- ESP32 IO21, %s)", g12, cd);
  }
  // Needs GP13 floating: GP10=PULLUP with GP13=DRV_LOW fits neither case and reads as not
  // detected.
  if ((g10 == "PULLUP" || g10 == "DRV_HIGH" || g10 == "DRV_LOW" || g10 == "PULLDN") && g13 == "HI_Z") {
    return Format("POWERED HAT WITH IDLE/UNBODGED TX (GP10=%s, GP13=HI_Z \u2014 check 18m IO13<->IO21 bodge or ESP32 FW)",
                  g10);
  }
  return "not detected (GPIO 10/12/13 High-Z)";
}

std::string ProbeLine(const rpDiagCPU& c) {
  if (c.drvAbus == 0 && c.ctrlDrv == 0) {
    return "  63x09E Probe:  socket empty (0/16 addr & 0/4 status lines driven under E/Q clock)\n";
  }
  std::string vector = c.fffe && c.ffff ? "YES ($FFFE -> $FFFF)" : Format("NO ($FFFE=%v, $FFFF=%v)", c.fffe, c.ffff);
  // The counts are the set bits of the masks: drvAbus 0x00F0 gives 4/16.
  return Format("  63x09E Probe:  %d/16 addr + %d/4 ctrl/status driven under E/Q clock; RESET vector fetch: %s\n",
                std::popcount(c.drvAbus), std::popcount(c.ctrlDrv), vector);
}

}  // namespace

rpInference inferRpBoard(const rpDiagReport& r, const std::string& label) {
  rpInference inf;
  inf.label = label;
  const rpDiagPin& p21 = r.pin(21);
  const rpDiagPin& p22 = r.pin(22);
  inf.clocksRunning = Between(p21.hz) && Between(p22.hz);
  // Running clocks rule this out, so the two flags are not both true.
  inf.schmittDriven = !inf.clocksRunning && Driven(p21.cls) && Driven(p22.cls);
  const rpDiagCPU& c = r.cpu;
  if (inf.clocksRunning) {
    // The mean of the two pins in MHz: (894000 + 896000) / 2000000 = 0.895.
    inf.clockText = ClockText((static_cast<double>(p21.hz) + p22.hz) / 2000000.0);
    inf.population = "POPULATED (plugged into powered CoCo)";
    inf.board = "brontil7q";
  } else if (inf.schmittDriven) {
    inf.population = Format("UNPOPULATED / UNPLUGGED (CoCo absent; Schmitt triggers stiffly driving GP21=%s, GP22=%s)",
                            p21.cls, p22.cls);
    inf.board = "brontil7q";
  } else if (c.ran) {
    inf.board = "vexa42m";
    // A full socket needs all 16 address bits and both bits of 0x0C; ctrlDrv 0x04 has one of them
    // and falls to the partial case.
    if (c.drvAbus == 0xFFFF && (c.ctrlDrv & 0x0C) == 0x0C) {
      inf.population = "POPULATED (63x09E / 6809E CPU installed in 40-pin socket)";
    } else if (c.drvAbus != 0 || c.ctrlDrv != 0) {
      inf.population = Format("PARTIALLY POPULATED / SOCKET FAULT (drv_abus=0x%04X, ctrl_drv=0x%X)", c.drvAbus, c.ctrlDrv);
    } else {
      inf.population = "UNPOPULATED (40-pin 63x09E socket empty \u2014 fresh out of the box)";
    }
  } else {
    // With no evidence from the pins or the CPU test, the firmware name stands as the board,
    // whatever it is.
    inf.board = r.meta.fw;
    inf.population = "AMBIGUOUS (check pin table below)";
  }
  // Any name other than "brontil7q" gets the Vexa table. Both tables are function statics, so the
  // pointer stays good when the inference is copied.
  inf.roles = inf.board == "brontil7q" ? &rpBrontilRoles() : &rpVexaRoles();
  return inf;
}

std::string rpPinDetail(const rpDiagPin& p) {
  // Without a frequency the row shows the pull and impulse samples instead.
  if (p.hz <= 0) return Format("pd=%d pu=%d  |  L:%d->%d  H:%d->%d", p.pd, p.pu, p.lf, p.lh, p.hf, p.hh);
  if (p.hz >= 1000000) return Format("%7.3f MHz  duty=%2d%%  (burst_edges=%d)", p.hz / 1e6, p.duty, p.edges);
  if (p.hz < 1000) return Format("%7d Hz   duty=%2d%%  (burst_edges=%d)", p.hz, p.duty, p.edges);
  // The unit is chosen before rounding, so 999999 Hz prints as "1000.0 kHz".
  return Format("%7.1f kHz  duty=%2d%%  (burst_edges=%d)", p.hz / 1e3, p.duty, p.edges);
}

std::string rpHeaderAndTable(const std::string& dev, const rpDiagReport& r, const rpInference& inf) {
  const rpDiagMeta& m = r.meta;
  std::string out = "=== RP2350B Hardware & 48-GPIO Diagnostic ===\n";
  out += Format("  Serial Port:   %s\n", dev);
  out += Format("  Pico ID:       %s   Flash Label: %s\n", m.id, inf.label.empty() ? "(none)" : inf.label);
  // At 250 MHz this gives two cycles, 1000 / 250 * 2 = 8.0 ns; at 150 MHz one cycle, 6.7 ns.
  const int cycles = m.sysMHz <= 160 ? 1 : 2;
  // A report claiming a 0 MHz clock has no impulse length to show.
  std::string ns = m.sysMHz == 0 ? "?" : Format("%.1f", 1000.0 / m.sysMHz * cycles);
  // The division by burstUs relies on ParseMeta, which ignores a burst length of 0 and keeps the
  // default.
  out += Format("  Firmware:      %s   (clk_sys=%d MHz, impulse=%d cyc = %s ns, burst=%.1f MSa/s)\n", m.fw, m.sysMHz,
                cycles, ns, 1024.0 / m.burstUs);
  out += Format("  Inferred PCB:  %s\n", inf.board);
  out += Format("  Population:    %s\n", inf.population);
  if (inf.clocksRunning) {
    const rpDiagPin& p21 = r.pin(21);
    const rpDiagPin& p22 = r.pin(22);
    out += Format("  E/Q Clocks:    GP21(EBAR)=%.4f MHz (%d%%), GP22(QBAR)=%.4f MHz (%d%%) \u2014 %s\n", p21.hz / 1e6,
                  p21.duty, p22.hz / 1e6, p22.duty, inf.clockText);
    // Index 3 is printed before index 2, so that neighbouring states differ in one bit: 00, 01,
    // 11, 10.
    out += Format("  Quadrature:    states 00=%d 01=%d 11=%d 10=%d | steps fwd=%d rev=%d diag=%d\n", m.eqQ[0], m.eqQ[1],
                  m.eqQ[3], m.eqQ[2], m.eqSeq[0], m.eqSeq[1], m.eqSeq[2]);
  }
  out += Format("  FujiNet Hat:   %s\n", HatText(r));
  if (r.cpu.ran) out += ProbeLine(r.cpu);
  out += "\n";
  out += "  GPIO  Signal     State      Freq / Pull & Impulse (pd,pu | L:fast->20us | H:fast->20us)  Description\n";
  out += "  ----  ---------  ---------  -----------------------------------------------------------  -----------\n";
  for (const auto& [gpio, p] : r.pins) {
    // The parser accepts any pin number, so those outside the 48 GPIOs are dropped here.
    if (gpio < 0 || gpio > 47) continue;
    auto role = inf.roles->find(gpio);
    std::string sig = role == inf.roles->end() ? Format("GP%d", gpio) : role->second.sig;
    std::string desc = role == inf.roles->end() ? "" : role->second.desc;
    out += Format("   %02d   %-9s  %-9s  %-59s  %s\n", gpio, sig, p.cls, rpPinDetail(p), desc);
  }
  out += "\n";
  return out;
}

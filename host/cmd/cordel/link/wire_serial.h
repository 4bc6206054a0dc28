// Opening a wire: Linux serial devices through termios2, or a transport name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "link/wire_refusal.h"
#include "link/wire_stream.h"

// Values of OpenSerialOptions::ParityMode.
enum : uint32_t { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

struct OpenSerialOptions {
  std::string PortName;
  uint32_t BaudRate = 0;
  uint32_t DataBits = 0;
  uint32_t StopBits = 0;
  uint32_t ParityMode = PARITY_NONE;
  bool RTSCTSFlowControl = false;
  uint32_t InterCharacterTimeout = 0;
  uint32_t MinimumReadSize = 0;
  bool Rs485Enable = false;
  bool Rs485RtsHighDuringSend = false;
  bool Rs485RtsHighAfterSend = false;
  bool Rs485RxDuringTx = false;
  int32_t Rs485DelayRtsBeforeSend = 0;
  int32_t Rs485DelayRtsAfterSend = 0;
  bool NonExclusive = false;
};

// Lets go of every device this process holds exclusively; they stay open. The
// exit does it too: a signal does it first, before anything that could wait.
void ReleaseExclusiveLocks();

// 8N1, minimum read 1, everything else off. Openers copy it and fill
// PortName, BaudRate and NonExclusive.
OpenSerialOptions SerialOptionsTemplate();

constexpr uint32_t kTCSETS2 = 0x402C542B;
constexpr uint32_t kTCGETS2 = 0x802C542A;
constexpr uint32_t kBOTHER = 0x1000;
constexpr int kNCCS = 19;
constexpr uint32_t tIOCSRS485 = 0x542F;
constexpr uint32_t sER_RS485_ENABLED = 1;
constexpr uint32_t sER_RS485_RTS_ON_SEND = 2;
constexpr uint32_t sER_RS485_RTS_AFTER_SEND = 4;
constexpr uint32_t sER_RS485_RX_DURING_TX = 16;

// Linux's struct termios2 layout.
struct Termios2 {
  uint32_t c_iflag = 0, c_oflag = 0, c_cflag = 0, c_lflag = 0;
  uint8_t c_line = 0;
  std::array<uint8_t, kNCCS> c_cc{};
  uint32_t c_ispeed = 0, c_ospeed = 0;
};

core::Result<Termios2> makeTermios2(const OpenSerialOptions& o);

// Opens any wire: a transport name (exec:, tcp://, unix://) or a serial device.
core::Result<StreamPtr> OpenSerial(const OpenSerialOptions& o);
core::Result<StreamPtr> openInternal(const OpenSerialOptions& o);

// Where board devices are looked for: "/dev", or the CORDEL_DEVICE_ROOT
// environment variable, which tests point at a directory of links to ptys.
extern std::string serialDevDir;
// The devices matching <serialDevDir>/ttyACM*, sorted by name.
std::vector<std::string> ListAcmDevices();
// True when name is one of the ttyACM devices of serialDevDir.
bool IsAcmName(const std::string& name);

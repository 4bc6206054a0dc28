// The simulated FujiNet adapter: a DriveWire server over a byte stream.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/pipe.h"
#include "gloamer/config.h"
#include "gloamer/dir_item.h"
#include "gloamer/disk.h"
#include "gloamer/state_dirs.h"

namespace gloamer {

class TNFSClient;
struct netUnit;
class jsonPool;

// Printf-style logging function.
using LogFunc = std::function<void(std::string_view fmt, std::span<const core::Arg> args)>;

// Settings of the HTTP client of the network units.
struct HTTPClient {
  std::chrono::milliseconds Timeout{20000};  // whole request
  std::string CAFile;                        // CA bundle to trust; empty: the system's
};

struct Options {
  std::string StateDir;                    // made and checked again at each use
  mode_t StateDirMode = 0755;              // what StateDir is made with, whenever it is missing
  bool OwnStateDir = false;                // StateDir is this session's alone: Close removes it
  LogFunc Logger;                          // empty: no logging
  std::shared_ptr<const HTTPClient> HTTP;  // empty: a default client
  // Host of slot 1 in a fresh configuration; empty: $GLOAMER_TNFS_HOST, else a public server.
  std::string DefaultTNFSHost;
  // IPv4 address whose route gives the adapter's address; empty: $GLOAMER_PROBE_ADDR, else a public DNS server.
  std::string ProbeAddress;
};

// A value from a peer or the guest as the log shows it: its first
// logValueMax bytes (never half a UTF-8 character), then "… (N bytes)".
constexpr size_t logValueMax = 256;
std::string logValue(std::string_view v);

uint16_t drivewireChecksum(std::span<const uint8_t, sectorSize> sector);

class Server {
 public:
  Server(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts);
  ~Server();

  // Serves requests until the input ends (no error) or a read or write fails.
  // Closes the server on every way out.
  core::Error Serve();
  // Idempotent; safe against a running Serve and a second Close.
  void Close();
  // Removes the state directory when it is the session's own, once; nothing
  // is made in it afterwards. Part of Close, and safe to call on its own.
  void RemoveOwnStateDir();

  // ---- internals, open to the package and its tests ----

  // Exactly buf.size() bytes; the input ending first is an error (ErrEOF when
  // nothing came).
  core::Error readExact(std::span<uint8_t> buf);
  core::Error writeBytes(std::span<const uint8_t> b);
  template <class... A>
  void logf(std::string_view fmt, const A&... a) {
    if (!logger) return;
    // What an adapter line shows comes from the guest or a peer, or holds it.
    const core::Arg args[] = {core::AsOutside(core::Arg(a))..., core::Arg()};
    logger(fmt, std::span<const core::Arg>(args, sizeof...(A)));
  }

  core::Error handleReadEx();
  core::Error handleWrite();
  core::Error handleClockPacket();
  core::Error handleFujiPacket(uint8_t cmd);
  core::Error handleNetPacket(uint8_t unit, uint8_t cmd, uint8_t aux1, uint8_t aux2);
  void closeConn(netUnit& u);

  // A local SD host's directory, made when missing and checked now, goes to
  // sd when given.
  core::Error mountHostSlot(int slot, core::Fd* sd = nullptr);
  core::Error unmountHostSlot(int slot);
  core::Error mountDeviceSlot(int slot, uint8_t mode);
  core::Result<std::string> safeLocalSDPath(std::string_view rel) const;
  core::Result<std::vector<DirItem>> listHostDirectory(int hostSlot, std::string_view path, std::string_view pattern);

  void loadOrInitConfig();
  // The state directory with its "sd" and "appkeys", made when missing; the
  // first refusal, or an error once the session's own directory has gone.
  core::Error makeStateDirs();
  // Removes the temporaries of saves killed midway from the state directory.
  void sweepKilledSaves();
  core::Error errStateGone() const;
  // Writes the record; one that cannot be written is logged, and the
  // settings stay in memory as they are.
  void saveConfig();
  // Runs write with the descriptor of sub in the state directory ("" for the
  // directory itself), made when missing and checked now; the refusal instead.
  core::Error inStateDir(const std::string& sub, const std::function<core::Error(core::Fd& dir)>& write);
  std::string appKeysDir() const;
  // An app key's file: its name in the "appkeys" directory.
  static std::string appKeyFile(uint16_t creator, uint8_t app, uint8_t key);
  std::array<uint8_t, 249> buildAdapterConfigExtended();
  std::array<uint8_t, 4> detectOutboundIPv4() const;

  // The tables below shared with Close: take and replace entries only here.
  std::shared_ptr<mountedDisk> diskAt(int drive);
  // Closes what the drive held; d may be empty.
  void setDisk(int drive, std::shared_ptr<mountedDisk> d);
  std::shared_ptr<TNFSClient> tnfsClientAt(int slot);
  void setTNFSClient(int slot, std::shared_ptr<TNFSClient> c);
  std::shared_ptr<netUnit> netUnitAt(uint8_t id, const std::function<std::shared_ptr<netUnit>()>& make);

  std::shared_ptr<core::Reader> r;
  std::shared_ptr<core::Writer> w;
  std::mutex writeMu;
  std::string stateDir;
  mode_t stateDirMode = 0755;
  bool ownStateDir = false;
  // Held while something is made in the state directory and while it is
  // removed, which the exit does: never held while anything logs.
  std::mutex stateMu;
  bool stateRemoved = false;  // stateMu
  LogFunc logger;
  std::shared_ptr<const HTTPClient> httpClient;
  persistedConfig cfg;
  std::array<std::string, maxHostSlots> hostPrefix;
  std::array<std::shared_ptr<TNFSClient>, maxHostSlots> tnfsClients;  // tablesMu
  std::array<std::shared_ptr<mountedDisk>, maxDeviceSlots> disks;     // tablesMu
  bool dirOpen = false;
  std::vector<DirItem> dirItems;
  size_t dirPos = 0;
  bool akOpen = false;
  uint16_t akCreator = 0;
  uint8_t akApp = 0, akKey = 0;
  uint8_t fujiLastErr = 1;
  core::Bytes fujiLastResp;
  std::map<uint8_t, std::shared_ptr<netUnit>> netUnits;  // tablesMu

  std::string defaultTNFSHost;
  std::string probeAddress;
  std::shared_ptr<jsonPool> jsonDocs;  // shared by the units' parsed documents
  bool closed = false;  // tablesMu; set by Close
  std::mutex tablesMu;  // never held across blocking I/O
  std::mutex closeMu;   // held for the whole of Close
};

// Never fails: a missing or unreadable configuration leaves the defaults.
std::shared_ptr<Server> NewServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts);

}  // namespace gloamer

// The TNFS client behind a host slot that names a network file server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "gloamer/dir_item.h"
#include "gloamer/disk.h"
#include "gloamer/netio.h"

namespace gloamer {

constexpr int tnfsDefaultPort = 16384;
constexpr uint8_t tnfsCmdMount = 0x00;
constexpr uint8_t tnfsCmdUmount = 0x01;
constexpr uint8_t tnfsCmdOpenDir = 0x10;
constexpr uint8_t tnfsCmdReadDir = 0x11;
constexpr uint8_t tnfsCmdCloseDir = 0x12;
constexpr uint8_t tnfsCmdOpenDirX = 0x17;
constexpr uint8_t tnfsCmdReadDirX = 0x18;
constexpr uint8_t tnfsCmdRead = 0x21;
constexpr uint8_t tnfsCmdWrite = 0x22;
constexpr uint8_t tnfsCmdClose = 0x23;
constexpr uint8_t tnfsCmdStat = 0x24;
constexpr uint8_t tnfsCmdLseek = 0x25;
constexpr uint8_t tnfsCmdOpen = 0x29;
constexpr uint8_t tnfsErrEOF = 0x21;

// Limits of the exchanges, open so tests can name them.
constexpr auto tnfsTCPDialTimeout = std::chrono::milliseconds(2500);
constexpr auto tnfsUDPAttemptTimeout = std::chrono::milliseconds(2500);
constexpr int tnfsUDPAttempts = 3;
constexpr auto tnfsTCPTimeout = std::chrono::seconds(5);
// How long a TCP STAT reply's optional names may lag behind its fixed part.
constexpr auto tnfsStatNamesWait = std::chrono::milliseconds(40);
// A name longer than this in a TCP reply means the stream is not TNFS.
constexpr size_t tnfsMaxTCPName = 1024;
// Entries one listing takes from a server before it gives up on it.
constexpr size_t tnfsMaxListing = 65536;

class TNFSFile;

class TNFSClient : public std::enable_shared_from_this<TNFSClient> {
 public:
  TNFSClient(std::string host, bool isTCP, std::shared_ptr<Socket> conn);

  // Unmounts and closes; may be called from any task, also while another
  // call waits on the server (that call is woken and fails).
  core::Error Close();
  core::Result<std::vector<DirItem>> ListDir(std::string_view path, std::string_view pattern);
  core::Result<std::shared_ptr<TNFSFile>> OpenFile(std::string_view path, bool writable);

  // ---- internals, called with mu held ----
  core::Error mount(std::string_view mountPoint);
  core::Result<core::Bytes> rpcLocked(uint8_t cmd, const core::Bytes& payload);
  core::Result<core::Bytes> rpcTCPLocked(uint8_t cmd, const core::Bytes& req);
  core::Result<core::Bytes> readTNFSTCPBody(uint8_t cmd, Clock::time_point deadline);
  core::Result<std::vector<DirItem>> listDirXLocked(const std::string& path, std::string_view pattern);
  core::Result<std::vector<DirItem>> listDirBasicLocked(const std::string& path, std::string_view pattern);
  struct statResult {
    bool isDir = false;
    uint32_t size = 0;
    std::chrono::system_clock::time_point modTime;
  };
  core::Result<statResult> statLocked(const std::string& path);

  // Takes mu; when an exchange on another task holds it, wakes that
  // exchange first so closing never waits out a silent server.
  std::unique_lock<std::mutex> lockForClose();

  std::mutex mu;
  const std::string host;
  const bool isTCP;
  std::shared_ptr<Socket> conn;  // the socket stays; connected says whether it is usable
  bool connected = true;
  // The TCP reader's buffer: bytes received and not yet taken.
  core::Bytes rbuf;
  size_t rpos = 0;
  uint8_t sessID[2] = {0, 0};
  uint8_t seq = 0;
  bool mounted = false;

 private:
  // TCP: exactly n more bytes appended to out.
  core::Error readFull(size_t n, core::Bytes& out, Clock::time_point deadline);
  // TCP: a name up to its 0 byte, appended with it; false in *complete when
  // the deadline passed first (with allowShort).
  core::Error readName(core::Bytes& out, Clock::time_point deadline, bool allowShort, bool* complete);
  core::Error fill(Clock::time_point deadline);
};

// "tnfs tcp (...) and udp (...) failed" when both transports fail.
core::Result<std::shared_ptr<TNFSClient>> DialTNFS(std::string_view hostSpec);

// "/" for empty; else "/" + the trimmed path, cleaned lexically.
std::string cleanTNFSPath(std::string_view path);

class TNFSFile : public mountedDisk {
 public:
  TNFSFile(std::shared_ptr<TNFSClient> client, uint8_t fd, bool writable, bool hasSize, uint64_t size)
      : client(std::move(client)), fd(fd), writable(writable), hasSize(hasSize), size(size) {}

  void Close() override;
  SectorRead ReadSector(uint32_t lsn) override;
  uint8_t WriteSector(uint32_t lsn, std::span<const uint8_t, sectorSize> data) override;

  const std::shared_ptr<TNFSClient> client;
  const uint8_t fd;
  const bool writable;
  // Under client->mu.
  bool hasSize;   // false when STAT failed at open
  uint64_t size;  // grows with writes past the end
  std::map<uint32_t, Sector> cache;
  bool closed = false;

 private:
  bool seekLocked(uint32_t lsn);
  void cacheLocked(uint32_t lsn, const Sector& s);
};

}  // namespace gloamer

/*
 * Answers DriveWire requests read from one byte stream with replies on another. Serve reads an
 * opcode, takes exactly the argument bytes that belong to it, and replies or calls a handler; a
 * wrong count would make later arguments read as opcodes. Handlers take a shared pointer to a disk
 * from the tables under tablesMu and use it after the lock is dropped, so Close can run from
 * another thread meanwhile. Close marks the server closed, empties the drives and hosts, closes
 * the units' connections and removes the session's own state directory; stateMu orders that
 * removal against writes into the directory.
 */
#include "gloamer/server.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <utility>

#include "gloamer/net_units.h"

namespace gloamer {

namespace {

// A request starts with one of these bytes. Serve handles 0x80 to 0x8F ahead of its switch, so a
// constant in that range would never be matched.
constexpr uint8_t opNOP = 0x00;
constexpr uint8_t opTime = 0x23;
constexpr uint8_t opSerRead = 0x43;
constexpr uint8_t opSerGetStat = 0x44;
constexpr uint8_t opSerInit = 0x45;
constexpr uint8_t opPrintFlush = 0x46;
constexpr uint8_t opGetStat = 0x47;
constexpr uint8_t opInit = 0x49;
constexpr uint8_t opPrint = 0x50;
constexpr uint8_t opSetStat = 0x53;
constexpr uint8_t opTerm = 0x54;
constexpr uint8_t opWrite = 0x57;
constexpr uint8_t opDWInit = 0x5A;
constexpr uint8_t opSerReadM = 0x63;
constexpr uint8_t opSerWriteM = 0x64;
constexpr uint8_t opReWrite = 0x77;
constexpr uint8_t opJeff = 0xA5;
constexpr uint8_t opSerWrite = 0xC3;
constexpr uint8_t opSerSetStat = 0xC4;
constexpr uint8_t opSerTerm = 0xC5;
constexpr uint8_t opReadEx = 0xD2;
constexpr uint8_t opFuji = 0xE2;
constexpr uint8_t opNet = 0xE3;
constexpr uint8_t opClock = 0xE5;
constexpr uint8_t opReReadEx = 0xF2;
constexpr uint8_t opReset3 = 0xF8;
constexpr uint8_t opReset2 = 0xFE;
constexpr uint8_t opReset1 = 0xFF;

const core::Error& errUnexpectedEOF() {
  static const core::Error e = core::Error::New("unexpected EOF");
  return e;
}

std::tm localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string settingOr(std::string given, const char* env, const char* fallback) {
  if (!given.empty()) return given;
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string logValue(std::string_view v) {
  if (v.size() <= logValueMax) return std::string(v);
  // v[cut] is the first byte dropped. With 254 ASCII bytes and a three-byte character, bytes 256
  // and 255 are continuations, so cut falls to 254 and the character goes whole. Three steps at
  // most keep text that is not UTF-8 from backing off further.
  size_t cut = logValueMax;
  // Back off over continuation bytes to the start of the character they belong to.
  for (size_t k = 0; k < 3 && cut > 0 && (static_cast<uint8_t>(v[cut]) & 0xC0) == 0x80; ++k) --cut;
  return core::Format("%s\u2026 (%d bytes)", v.substr(0, cut), v.size());
}

// The plain sum of the bytes. For 256-byte sectors it is at most 256 * 255 = 65280, so the cast
// loses nothing.
uint16_t drivewireChecksum(std::span<const uint8_t, sectorSize> sector) {
  unsigned sum = 0;
  for (uint8_t b : sector) sum += b;
  return static_cast<uint16_t>(sum);
}

Server::Server(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts)
    : r(std::move(in)),
      w(std::move(out)),
      stateDir(std::move(opts.StateDir)),
      stateDirMode(opts.StateDirMode),
      ownStateDir(opts.OwnStateDir),
      logger(std::move(opts.Logger)),
      httpClient(opts.HTTP ? std::move(opts.HTTP) : std::make_shared<const HTTPClient>()),
      defaultTNFSHost(settingOr(std::move(opts.DefaultTNFSHost), "GLOAMER_TNFS_HOST", "fujinet.online")),
      probeAddress(settingOr(std::move(opts.ProbeAddress), "GLOAMER_PROBE_ADDR", "8.8.8.8")),
      jsonDocs(std::make_shared<jsonPool>(jsonMaxHeld)) {}

Server::~Server() { Close(); }

std::shared_ptr<Server> NewServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts) {
  auto s = std::make_shared<Server>(std::move(in), std::move(out), std::move(opts));
  s->loadOrInitConfig();
  return s;
}

core::Error Server::readExact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r->Read(buf.data() + got, buf.size() - got);
    if (!n.ok()) {
      // A partial read turns the end of input into a different error, so ErrEOF means that no byte
      // of buf arrived.
      if (n.error().Is(core::ErrEOF()) && got > 0) return errUnexpectedEOF();
      return n.error();
    }
    got += n.value();
  }
  return core::Error();
}

core::Error Server::writeBytes(std::span<const uint8_t> b) {
  if (b.empty()) return core::Error();
  std::lock_guard<std::mutex> l(writeMu);
  return w->Write(b.data(), b.size());
}

core::Error Server::Serve() {
  // The loop is a lambda so that each return inside it still leads to Close below.
  core::Error err = [&]() -> core::Error {
    for (;;) {
      uint8_t op;
      if (auto e = readExact({&op, 1})) return e.Is(core::ErrEOF()) ? core::Error() : e;
      // Any end of input from here on cuts a request short.
      auto discard = [&](size_t n) -> core::Error {
        uint8_t buf[256];
        while (n > 0) {
          size_t k = std::min(n, sizeof buf);
          if (auto e = readExact({buf, k})) return e.Is(core::ErrEOF()) ? errUnexpectedEOF() : e;
          n -= k;
        }
        return core::Error();
      };
      auto args = [&](std::span<uint8_t> b) -> core::Error {
        auto e = readExact(b);
        return e && e.Is(core::ErrEOF()) ? errUnexpectedEOF() : e;
      };
      core::Error e;
      if (op >= 0x80 && op <= 0x8F) {
        e = discard(1);
      } else {
        switch (op) {
          case opNOP:
          case opPrintFlush:
          case opInit:
          case opTerm:
          case opReset3:
          case opReset2:
          case opReset1:
            break;
          case opTime: {
            std::tm t = localNow();
            // tm_year counts from 1900 and tm_mon from 0: March 2025 goes out as 125 and 3.
            uint8_t reply[6] = {static_cast<uint8_t>(t.tm_year), static_cast<uint8_t>(t.tm_mon + 1),
                                static_cast<uint8_t>(t.tm_mday), static_cast<uint8_t>(t.tm_hour),
                                static_cast<uint8_t>(t.tm_min),  static_cast<uint8_t>(t.tm_sec)};
            e = writeBytes(reply);
            break;
          }
          case opSerRead: {
            const uint8_t none[2] = {0, 0};
            e = writeBytes(none);
            break;
          }
          case opSerGetStat:
          case opGetStat:
          case opSetStat:
          case opSerReadM:
          case opSerWrite:
            e = discard(2);
            break;
          case opSerInit:
          case opPrint:
          case opSerTerm:
            e = discard(1);
            break;
          case opWrite:
          case opReWrite:
            e = handleWrite();
            break;
          case opDWInit: {
            e = discard(1);
            const uint8_t version = 0x04;
            if (!e) e = writeBytes({&version, 1});
            break;
          }
          case opSerWriteM: {
            // Channel, then the count of the data bytes that follow.
            uint8_t hdr[2];
            e = args(hdr);
            // The bytes 64 01 03 use up the two header bytes and then drop three more; a count of
            // 0 drops none.
            if (!e) e = discard(hdr[1]);
            break;
          }
          case opJeff: {
            static const uint8_t name[] = {'F', 'U', 'J', 'I', 'N', 'E', 'T'};
            e = writeBytes(name);
            break;
          }
          case opSerSetStat: {
            uint8_t hdr[2];
            e = args(hdr);
            // Only code 0x28 brings 26 more bytes; with another code the request ends at the
            // header.
            if (!e && hdr[1] == 0x28) e = discard(26);
            break;
          }
          case opReadEx:
          case opReReadEx:
            e = handleReadEx();
            break;
          case opFuji: {
            uint8_t cmd;
            e = args({&cmd, 1});
            if (!e) e = handleFujiPacket(cmd);
            break;
          }
          case opNet: {
            uint8_t hdr[4];
            e = args(hdr);
            if (!e) e = handleNetPacket(hdr[0], hdr[1], hdr[2], hdr[3]);
            break;
          }
          case opClock:
            e = handleClockPacket();
            break;
          default:
            // The argument count of an unknown opcode is not known, so nothing is skipped and the
            // next byte is read as an opcode.
            logf("DW unhandled opcode 0x%02X", op);
            break;
        }
      }
      // A handler's first read may meet the end with no byte taken; after an opcode that is still
      // a cut request.
      if (e) return e.Is(core::ErrEOF()) ? errUnexpectedEOF() : e;
    }
  }();
  Close();
  return err;
}

// The sector goes out before its status: the guest answers with the checksum of what it got, and
// the code follows. A failed read still sends a full sector, so the exchange keeps its length.
core::Error Server::handleReadEx() {
  uint8_t req[4];
  if (auto e = readExact(req)) return e;
  uint32_t lsn = uint32_t(req[1]) << 16 | uint32_t(req[2]) << 8 | req[3];
  SectorRead s;
  s.code = codeNotReady;
  if (auto d = diskAt(req[0])) {
    s = d->ReadSector(lsn);
    if (s.code != codeOK) s.data.fill(0);
  }
  if (auto e = writeBytes(s.data)) return e;
  uint8_t sum[2];
  if (auto e = readExact(sum)) return e;
  // Compared only after a good read, so that a drive's own error is not replaced by codeCRC.
  if (s.code == codeOK && drivewireChecksum(s.data) != (uint16_t(sum[0]) << 8 | sum[1])) s.code = codeCRC;
  return writeBytes({&s.code, 1});
}

core::Error Server::handleWrite() {
  uint8_t req[4 + sectorSize + 2];
  // The whole request is read before the drive is looked up, so that an empty drive leaves the
  // stream at the next opcode.
  if (auto e = readExact(req)) return e;
  uint32_t lsn = uint32_t(req[1]) << 16 | uint32_t(req[2]) << 8 | req[3];
  std::span<const uint8_t, sectorSize> data(req + 4, sectorSize);
  uint16_t sum = uint16_t(req[4 + sectorSize]) << 8 | req[5 + sectorSize];
  uint8_t code;
  auto d = diskAt(req[0]);
  if (!d) {
    code = codeNotReady;
  } else if (drivewireChecksum(data) != sum) {
    code = codeCRC;
  } else {
    code = d->WriteSector(lsn, data);
  }
  return writeBytes({&code, 1});
}

core::Error Server::handleClockPacket() {
  uint8_t sub;
  if (auto e = readExact({&sub, 1})) return e;
  // Subcommands 0 and 2 are acknowledged and change nothing; any other byte gets the time, with
  // the year 2025 sent as 20 and 25.
  if (sub == 0 || sub == 2) {
    const uint8_t ok = 0x01;
    return writeBytes({&ok, 1});
  }
  std::tm t = localNow();
  int year = t.tm_year + 1900;
  uint8_t reply[7] = {static_cast<uint8_t>(year / 100),    static_cast<uint8_t>(year % 100),
                      static_cast<uint8_t>(t.tm_mon + 1),  static_cast<uint8_t>(t.tm_mday),
                      static_cast<uint8_t>(t.tm_hour),     static_cast<uint8_t>(t.tm_min),
                      static_cast<uint8_t>(t.tm_sec)};
  return writeBytes(reply);
}

std::shared_ptr<mountedDisk> Server::diskAt(int drive) {
  if (drive < 0 || drive >= maxDeviceSlots) return nullptr;
  std::lock_guard<std::mutex> l(tablesMu);
  return disks[drive];
}

void Server::setDisk(int drive, std::shared_ptr<mountedDisk> d) {
  std::shared_ptr<mountedDisk> old;
  {
    std::lock_guard<std::mutex> l(tablesMu);
    // After Close nothing new is kept: it would stay open with no one to close it.
    old = closed && d ? std::move(d) : std::exchange(disks[drive], std::move(d));
  }
  // Closed after the lock is dropped, since closing may do I/O. It is the disk replaced, or d
  // itself when the server is closed.
  if (old) old->Close();
}

std::shared_ptr<TNFSClient> Server::tnfsClientAt(int slot) {
  if (slot < 0 || slot >= maxHostSlots) return nullptr;
  std::lock_guard<std::mutex> l(tablesMu);
  return tnfsClients[slot];
}

std::shared_ptr<netUnit> Server::netUnitAt(uint8_t id, const std::function<std::shared_ptr<netUnit>()>& make) {
  std::lock_guard<std::mutex> l(tablesMu);
  auto& u = netUnits[id];
  // make runs with tablesMu held, so it must not call anything that takes that lock. An empty
  // result leaves an empty entry, which Close skips.
  if (!u) u = make();
  return u;
}

void Server::Close() {
  // A second caller waits here until the first is done, then finds the drives already empty.
  std::lock_guard<std::mutex> closing(closeMu);
  {
    std::lock_guard<std::mutex> l(tablesMu);
    // Set before the drives are emptied, so a mount racing with this either lands in time to be
    // emptied below or is closed by setDisk.
    closed = true;
  }
  for (int d = 0; d < maxDeviceSlots; d++) setDisk(d, nullptr);
  for (int h = 0; h < maxHostSlots; h++) setTNFSClient(h, nullptr);
  std::vector<std::shared_ptr<netUnit>> units;
  {
    std::lock_guard<std::mutex> l(tablesMu);
    for (auto& [id, u] : netUnits) units.push_back(u);
  }
  for (auto& u : units)
    if (u) closeConn(*u);
  RemoveOwnStateDir();
}

core::Error Server::errStateGone() const {
  return core::Errorf("%s: the session's state directory is gone", stateDir);
}

core::Error Server::inStateDir(const std::string& sub, const std::function<core::Error(core::Fd& dir)>& write) {
  std::lock_guard<std::mutex> l(stateMu);
  // Made again here it would outlive the session that removed it.
  if (stateRemoved) return errStateGone();
  auto dir = sub.empty() ? MakeStateDir(stateDir, stateDirMode) : MakeStateSubDir(stateDir, stateDirMode, sub);
  if (!dir.ok()) return dir.error();
  // stateMu stays held during write, so the directory cannot be removed under it; write must not
  // log or come back here, as the mutex is not recursive.
  return write(dir.value());
}

core::Error Server::makeStateDirs() {
  std::lock_guard<std::mutex> l(stateMu);
  if (stateRemoved) return errStateGone();
  return MakeStateDirs(stateDir, stateDirMode);
}

void Server::RemoveOwnStateDir() {
  if (!ownStateDir) return;
  std::lock_guard<std::mutex> l(stateMu);
  if (stateRemoved) return;
  stateRemoved = true;
  // Private from the start, and every place on the way to it held then: no
  // other user can have put anything in it or in its place.
  std::error_code ec;
  std::filesystem::remove_all(stateDir, ec);
}

}  // namespace gloamer

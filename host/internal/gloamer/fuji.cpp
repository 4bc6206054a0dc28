// The FujiNet command set (opcode 0xE2) and the adapter record.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/owned_path.h"
#include "core/strings.h"
#include "gloamer/local_disk.h"
#include "gloamer/server.h"

namespace gloamer {

namespace {

// These are the two values handleFujiPacket stores in fujiLastErr, which the guest fetches
// afterwards with command 0x02.
constexpr uint8_t statusOK = 1;
constexpr uint8_t statusFail = 144;

// The bytes before the first zero, or all of them.
std::string textField(std::span<const uint8_t> b) {
  auto z = std::find(b.begin(), b.end(), 0);
  return std::string(b.begin(), z);
}

// s cut to max bytes, zero-padded to size.
void putText(core::Bytes& out, size_t at, std::string_view s, size_t max) {
  // Only the text is written, so the caller must pass a buffer that is already zeroed and holds at
  // least at + max bytes; no size is checked here. A max one below the field's width keeps a
  // closing zero.
  std::copy_n(s.begin(), std::min(s.size(), max), out.begin() + at);
}

// With max one below size, a text always ends in a zero: padded(name, 255, 256) cuts a name of 300
// bytes to 255 and leaves byte 255 at 0.
core::Bytes padded(std::string_view s, size_t max, size_t size) {
  core::Bytes out(size, 0);
  putText(out, 0, s, max);
  return out;
}

// Trailing slashes go first, so "a/b/" gives "b" and not an empty name. A name of slashes alone
// gives an empty string.
std::string lastElement(std::string name) {
  while (!name.empty() && name.back() == '/') name.pop_back();
  size_t k = name.rfind('/');
  return k == std::string::npos ? name : name.substr(k + 1);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until all n are filled. Any other failure throws, so no caller gets a partly filled buffer as a
// result.
void strongRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("getrandom failed");
    p += got;
    n -= got;
  }
}

// The adapter record and 0xFC show this name in place of an empty one; 0xFE sends the stored name
// as it is.
std::string ssidOrDefault(const std::string& s) { return s.empty() ? "simulated" : s; }

}  // namespace

// 0xDD reads through this path while 0xDE writes through inStateDir with the literal "appkeys", so
// the two spellings of the directory must change together.
std::string Server::appKeysDir() const { return (std::filesystem::path(stateDir) / "appkeys").string(); }

// Fixed-width hex keeps each triple's name distinct: creator 0xAB12, app 3 and key 0xFE give
// "appkey-AB12-03-FE".
std::string Server::appKeyFile(uint16_t creator, uint8_t app, uint8_t key) {
  return core::Format("appkey-%04X-%02X-%02X", creator, app, key);
}

// Finds the local address the system would use to reach probeAddress. Connecting a datagram socket
// sends nothing; it only picks a route and a source address, which getsockname then reports.
// Whatever fails on the way, the result is 10.0.2.15.
std::array<uint8_t, 4> Server::detectOutboundIPv4() const {
  std::array<uint8_t, 4> fallback = {10, 0, 2, 15};
  sockaddr_storage dst{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&dst);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&dst);
  // inet_pton accepts numeric addresses only, so a host name is not looked up but ends in the
  // fallback.
  if (inet_pton(AF_INET, probeAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, probeAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    len = sizeof *v6;
  } else {
    return fallback;
  }
  int fd = ::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fallback;
  std::array<uint8_t, 4> out = fallback;
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  // The order matters: before the connect, the socket has no source address and getsockname would
  // report the wildcard.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
    if (local.ss_family == AF_INET) {
      std::memcpy(out.data(), &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, 4);
    } else if (local.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr;
      // A mapped address ::ffff:a.b.c.d carries its IPv4 part in bytes 12 to 15. Other IPv6
      // addresses, such as ::1, have no IPv4 form and leave the fallback in place.
      if (IN6_IS_ADDR_V4MAPPED(&a)) std::memcpy(out.data(), a.s6_addr + 12, 4);
    }
  }
  ::close(fd);
  return out;
}

// Fills a zeroed record at fixed offsets: names and binary addresses first, the same addresses as
// text from offset 140 on. 0xE8 sends only the first 140 bytes, so nothing before that offset may
// move or grow. Bytes 240 to 248 stay zero.
std::array<uint8_t, 249> Server::buildAdapterConfigExtended() {
  std::array<uint8_t, 249> rec{};
  core::Bytes b(rec.size(), 0);
  auto ip = detectOutboundIPv4();
  std::array<uint8_t, 4> gw = {ip[0], ip[1], ip[2], 1};
  std::array<uint8_t, 4> mask = {255, 255, 255, 0};
  auto dotted = [](const std::array<uint8_t, 4>& a) { return core::Format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); };
  putText(b, 0, ssidOrDefault(cfg.SSID), 32);
  putText(b, 33, "gloamer", 64);
  std::copy(ip.begin(), ip.end(), b.begin() + 97);
  std::copy(gw.begin(), gw.end(), b.begin() + 101);
  std::copy(mask.begin(), mask.end(), b.begin() + 105);
  std::copy(gw.begin(), gw.end(), b.begin() + 109);
  // The same two addresses stand as text at offsets 204 and 222, so a change here needs one there.
  // The 0x02 in the first byte marks them as locally administered.
  const uint8_t mac[6] = {0x02, 0xD1, 0x4A, 0x3C, 0x00, 0x01};
  const uint8_t bssid[6] = {0x02, 0x51, 0x4D, 0x55, 0x4C, 0x00};
  std::copy_n(mac, 6, b.begin() + 113);
  std::copy_n(bssid, 6, b.begin() + 119);
  putText(b, 125, "gloamer 1.0", 15);
  // The longest dotted address has 15 characters, which leaves the last byte of each 16-byte field
  // zero.
  putText(b, 140, dotted(ip), 15);
  putText(b, 156, dotted(gw), 15);
  putText(b, 172, "255.255.255.0", 15);
  putText(b, 188, dotted(gw), 15);
  putText(b, 204, "02:D1:4A:3C:00:01", 17);
  putText(b, 222, "02:51:4D:55:4C:00", 17);
  std::copy(b.begin(), b.end(), rec.begin());
  return rec;
}

// Runs one command and reads its arguments from the input. Apart from 0x00, 0x01 and 0x02, which
// write at once, a command only stores its response and status for the guest to fetch later. The
// returned error means that the stream failed; a command that is refused returns no error and sets
// statusFail.
core::Error Server::handleFujiPacket(uint8_t cmd) {
  auto answer = [&](core::Bytes resp, uint8_t status) {
    fujiLastResp = std::move(resp);
    fujiLastErr = status;
  };
  // Leaves fujiLastResp alone, so 0x01 after such a command still sends the response of an earlier
  // one.
  auto status = [&](uint8_t s) { fujiLastErr = s; };
  // Each case reads all its arguments before it checks them. Bytes left behind by a refused
  // command would be taken for the next opcode, and a read cut short returns before any state has
  // changed.
  auto args = [&](size_t n, core::Bytes& out) {
    out.assign(n, 0);
    return readExact(out);
  };
  core::Bytes a;

  // Here the opcode itself holds the slot, so 0xA2 asks for slot 2; the answer is the one 0xDA
  // gives for a valid slot.
  if (cmd >= 0xA0 && cmd <= 0xA3) {
    answer(padded(cfg.DeviceSlots[cmd - 0xA0].Filename, 255, 256), statusOK);
    return core::Error();
  }
  switch (cmd) {
    case 0x00: {
      const uint8_t ready = 0x01;
      return writeBytes({&ready, 1});
    }
    case 0x01:
      return writeBytes(fujiLastResp);
    case 0x02:
      return writeBytes({&fujiLastErr, 1});
    case 0x53:
      answer(core::Bytes(4, 0), statusOK);
      break;
    case 0xBB: {
      uint8_t g[16];
      strongRandom(g, sizeof g);
      // Sets the version 4 and variant bits of a random UUID: 0xC7 in byte 6 becomes 0x47, and
      // 0xFF in byte 8 becomes 0xBF.
      g[6] = (g[6] & 0x0F) | 0x40;
      g[8] = (g[8] & 0x3F) | 0x80;
      std::string text;
      for (int i = 0; i < 16; i++) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form: 32 digits and 4 hyphens,
        // 37 bytes with the closing zero.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += core::Format("%02x", g[i]);
      }
      core::Bytes resp(text.begin(), text.end());
      resp.push_back(0);
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xC4: {
      auto rec = buildAdapterConfigExtended();
      answer(core::Bytes(rec.begin(), rec.end()), statusOK);
      break;
    }
    case 0xE8: {
      auto rec = buildAdapterConfigExtended();
      answer(core::Bytes(rec.begin(), rec.begin() + 140), statusOK);
      break;
    }
    case 0xD3: {
      core::Bytes r(4);
      strongRandom(r.data(), r.size());
      answer(std::move(r), statusOK);
      break;
    }
    case 0xD7: {
      // Set before the loop, so that a table with no slot to mount counts as a success.
      status(statusOK);
      for (int d = 0; d < maxDeviceSlots; d++) {
        const auto& ds = cfg.DeviceSlots[d];
        if (ds.HostSlot >= maxHostSlots || ds.Filename.empty()) continue;
        // The first failure ends the loop; disks mounted before it stay mounted and later slots
        // are not tried.
        if (mountDeviceSlot(d, ds.Mode)) {
          status(statusFail);
          break;
        }
      }
      break;
    }
    case 0xDA: {
      if (auto e = args(1, a)) return e;
      if (a[0] >= maxDeviceSlots) {
        // A refused slot still gets a full 256-byte answer, so the response has the same length
        // either way.
        answer(core::Bytes(256, 0), statusFail);
      } else {
        answer(padded(cfg.DeviceSlots[a[0]].Filename, 255, 256), statusOK);
      }
      break;
    }
    case 0xDB:
      akOpen = false;
      status(statusOK);
      break;
    case 0xDC:
      if (auto e = args(6, a)) return e;
      // The creator comes high byte first: 0xAB, 0x12 gives 0xAB12. No file is touched yet, so a
      // missing key shows only when it is read.
      akCreator = uint16_t(a[0]) << 8 | a[1];
      akApp = a[2];
      akKey = a[3];
      akOpen = true;
      status(statusOK);
      break;
    case 0xDD: {
      if (!akOpen) {
        answer(core::Bytes(2 + maxAppKeyLen, 0), statusFail);
        break;
      }
      // One 0xDC serves a single read or write; the guest must open the key again for the next.
      akOpen = false;
      core::Bytes resp(2 + maxAppKeyLen, 0);
      // Never read through a link, nor from a pipe, a directory or a device,
      // nor where another user could change it: like a missing or unreadable
      // file, such a key is empty.
      auto dir = core::OpenOwnedPath(appKeysDir());
      core::Fd keys(dir.ok() ? dir.value() : -1);
      int fd = keys.get() < 0 ? -1 : openRegularAt(keys.get(), appKeyFile(akCreator, akApp, akKey), O_RDONLY);
      if (fd >= 0) {
        size_t got = 0;
        bool readOK = true;
        // A read may return less than asked, so it repeats until the file ends or the answer is
        // full. A file of 100 bytes is cut to 64 and its length sent as 0x00, 0x40.
        while (got < size_t(maxAppKeyLen)) {
          ssize_t n = ::read(fd, resp.data() + 2 + got, maxAppKeyLen - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) readOK = false;
          if (n <= 0) break;
          got += n;
        }
        ::close(fd);
        // After a read error the key counts as empty, and the fill below wipes the bytes that had
        // already arrived.
        if (!readOK) got = 0;
        std::fill(resp.begin() + 2 + got, resp.end(), 0);
        resp[0] = static_cast<uint8_t>(got >> 8);
        resp[1] = static_cast<uint8_t>(got);
      }
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xDE: {
      if (auto e = args(2 + maxAppKeyLen, a)) return e;
      if (!akOpen) {
        status(statusFail);
        break;
      }
      akOpen = false;
      // The guest's length is capped at the data it sent: 0x01, 0x2C asks for 300 bytes and stores
      // 64.
      size_t n = std::min<size_t>(uint16_t(a[0]) << 8 | a[1], maxAppKeyLen);
      const std::string name = appKeyFile(akCreator, akApp, akKey);
      core::Error e = inStateDir("appkeys", [&](core::Fd& dir) {
        // Truncated only once it is known to be a regular file.
        int fd = openRegularAt(dir.get(), name, O_WRONLY | O_CREAT, 0644);
        if (fd < 0) return core::Errorf("%s", errno == EINVAL ? "not a regular file" : core::ErrnoText(errno));
        // A short write sets no errno. Cleared here, it stays 0 in that case and the error is
        // reported as EIO, not as some stale code.
        errno = 0;
        bool ok = ::ftruncate(fd, 0) == 0 && (n == 0 || ::write(fd, a.data() + 2, n) == ssize_t(n));
        int err = ok ? 0 : (errno ? errno : EIO);
        // A close can report a write that failed late; an earlier error takes precedence.
        if (::close(fd) != 0 && err == 0) err = errno;
        return err ? core::Errorf("%s", core::ErrnoText(err)) : core::Error();
      });
      if (e) logf("FUJI app key %q not written (%s)", appKeysDir() + "/" + name, e.Message());
      status(e ? statusFail : statusOK);
      break;
    }
    case 0xE0: {
      if (auto e = args(1, a)) return e;
      if (a[0] >= maxHostSlots) {
        answer(core::Bytes(256, 0), statusFail);
      } else {
        answer(padded(hostPrefix[a[0]], 255, 256), statusOK);
      }
      break;
    }
    case 0xE1: {
      if (auto e = args(1 + 256, a)) return e;
      if (a[0] >= maxHostSlots) {
        status(statusFail);
        break;
      }
      // The prefix lives in hostPrefix and not in cfg, so there is nothing to save here.
      hostPrefix[a[0]] = textField(std::span(a).subspan(1));
      status(statusOK);
      break;
    }
    case 0xE2: {
      if (auto e = args(3 + 256, a)) return e;
      if (a[0] >= maxDeviceSlots || a[1] >= maxHostSlots) {
        status(statusFail);
        break;
      }
      std::string path = textField(std::span(a).subspan(3));
      auto& ds = cfg.DeviceSlots[a[0]];
      // An empty path resets the whole slot, host slot included. Only the two low bits of the mode
      // are kept, so 0xFF is stored as 3. A disk already mounted in the slot is left alone.
      ds = path.empty() ? deviceSlotState{} : deviceSlotState{a[1], uint8_t(a[2] & 3), path};
      saveConfig();
      status(statusOK);
      break;
    }
    case 0xE4: {
      if (auto e = args(2, a)) return e;
      size_t pos = uint16_t(a[0]) << 8 | a[1];
      // A position equal to the number of entries is valid: it is the end, where 0xF6 answers with
      // its end marker.
      if (!dirOpen || pos > dirItems.size()) {
        status(statusFail);
        break;
      }
      dirPos = pos;
      status(statusOK);
      break;
    }
    case 0xE5:
      if (!dirOpen) {
        status(statusFail);
        break;
      }
      answer({static_cast<uint8_t>(dirPos >> 8), static_cast<uint8_t>(dirPos)}, statusOK);
      break;
    case 0xE6:
      if (auto e = args(1, a)) return e;
      status(unmountHostSlot(a[0]) ? statusFail : statusOK);
      break;
    case 0xE7:
      // The command fails in any case, but its 261 bytes must still be consumed.
      if (auto e = args(261, a)) return e;
      status(statusFail);
      break;
    case 0xE9:
      if (auto e = args(1, a)) return e;
      if (a[0] >= maxDeviceSlots) {
        status(statusFail);
        break;
      }
      // Only the disk goes; the slot's configuration stays, so 0xD7 or 0xF8 can mount it again.
      setDisk(a[0], nullptr);
      status(statusOK);
      break;
    case 0xEA:
      answer({0x01}, statusOK);
      break;
    case 0xF1: {
      if (auto e = args(maxDeviceSlots * deviceSlotSize, a)) return e;
      for (int i = 0; i < maxDeviceSlots; i++) {
        std::span<const uint8_t> rec = std::span(a).subspan(i * deviceSlotSize, deviceSlotSize);
        auto& ds = cfg.DeviceSlots[i];
        std::string name = textField(rec.subspan(2));
        // The host slot is stored unchecked, which is why 0xD7 tests its range before it mounts.
        ds.HostSlot = rec[0];
        ds.Mode = rec[1] & 3;
        if (!name.empty() && ds.HostSlot != invalidHostSlot) {
          // The guest sees only the last element; keep the longer stored path.
          if (name != lastElement(ds.Filename)) ds.Filename = name;
        } else {
          ds.Filename.clear();
        }
      }
      saveConfig();
      status(statusOK);
      break;
    }
    case 0xF2: {
      core::Bytes resp(maxDeviceSlots * deviceSlotSize, 0);
      for (int i = 0; i < maxDeviceSlots; i++) {
        const auto& ds = cfg.DeviceSlots[i];
        size_t at = i * deviceSlotSize;
        resp[at] = ds.HostSlot;
        // The mounted flag is added only in the answer. When the guest writes the table back, the
        // mask in 0xF1 drops it again.
        resp[at + 1] = (ds.Mode & 3) | (diskAt(i) ? diskModeMounted : 0);
        std::string name = ds.Filename;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (!name.empty()) putText(resp, at + 2, lastElement(name), 35);
      }
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xF3:
      if (auto e = args(maxHostSlots * hostSlotSize, a)) return e;
      for (int i = 0; i < maxHostSlots; i++) {
        // A name that fills its field without a zero is kept whole, though 0xF4 sends it back one
        // byte shorter to end it with a zero.
        cfg.HostSlots[i] = textField(std::span(a).subspan(i * hostSlotSize, hostSlotSize));
      }
      saveConfig();
      status(statusOK);
      break;
    case 0xF4: {
      core::Bytes resp(maxHostSlots * hostSlotSize, 0);
      for (int i = 0; i < maxHostSlots; i++) putText(resp, i * hostSlotSize, cfg.HostSlots[i], hostSlotSize - 1);
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xF5:
      dirOpen = false;
      dirItems.clear();
      status(statusOK);
      break;
    case 0xF6: {
      if (auto e = args(2, a)) return e;
      int n = a[0];
      if (!dirOpen || n == 0) {
        status(statusFail);
        break;
      }
      if (dirPos < dirItems.size()) {
        answer(formatCoCoDirEntry(dirItems[dirPos++], n, a[1]), statusOK);
      } else {
        core::Bytes end(n, 0);
        // The end of the listing is no failure: the guest must recognise it by two 0x7F bytes. A
        // one-byte answer has no room for them and is a single zero.
        if (n >= 2) end[0] = end[1] = 0x7F;
        answer(std::move(end), statusOK);
      }
      break;
    }
    case 0xF7: {
      if (auto e = args(1 + 256, a)) return e;
      std::span<const uint8_t> field = std::span(a).subspan(1);
      auto z = std::find(field.begin(), field.end(), 0);
      std::string path(field.begin(), z);
      std::string pattern;
      // The pattern follows the path's closing zero. A zero at index 252 leaves three bytes for
      // it; from 253 on, what follows is ignored.
      if (z != field.end() && z - field.begin() <= 252) pattern = textField(field.subspan(z - field.begin() + 1));
      if (path.empty()) path = "/";
      auto items = listHostDirectory(a[0], path, pattern);
      if (!items.ok()) {
        logf("FUJI OpenDir hs=%d path=%q error: %v", a[0], logValue(path), logValue(items.error().Message()));
        // A failed open also drops the listing opened before, so 0xE4 to 0xE6 cannot go on walking
        // the old directory.
        dirOpen = false;
        dirItems.clear();
        status(statusFail);
        break;
      }
      dirItems = std::move(items.value());
      dirOpen = true;
      dirPos = 0;
      status(statusOK);
      break;
    }
    case 0xF8: {
      if (auto e = args(2, a)) return e;
      // The mode comes from the command here, whereas 0xD7 uses the one stored in the slot.
      if (auto e = mountDeviceSlot(a[0], a[1])) {
        logf("FUJI MountImage error: %v", logValue(e.Message()));
        status(statusFail);
      } else {
        status(statusOK);
      }
      break;
    }
    case 0xF9:
      if (auto e = args(1, a)) return e;
      status(mountHostSlot(a[0]) ? statusFail : statusOK);
      break;
    case 0xFA:
      answer({0x03}, statusOK);
      break;
    case 0xFB: {
      if (auto e = args(33 + 64, a)) return e;
      std::string ssid = core::Trim(textField(std::span(a).first(33)));
      cfg.SSID = ssid.empty() ? "simulated" : ssid;
      cfg.Password = textField(std::span(a).subspan(33, 64));
      saveConfig();
      // The password is left out of the log on purpose.
      logf("FUJI SetSSID -> %q (simulated WiFi connected)", logValue(cfg.SSID));
      status(statusOK);
      break;
    }
    case 0xFC: {
      if (auto e = args(1, a)) return e;
      if (a[0] != 0) {
        answer(core::Bytes(34, 0), statusFail);
        break;
      }
      core::Bytes resp = padded(ssidOrDefault(cfg.SSID), 32, 34);
      resp[33] = 214;  // -42 dBm
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xFD:
      answer({0x01}, statusOK);
      break;
    case 0xFE: {
      // The layout is the one 0xFB takes, 33 bytes of name and 64 of password, with the last byte
      // of each left zero.
      core::Bytes resp(97, 0);
      putText(resp, 0, cfg.SSID, 32);
      putText(resp, 33, cfg.Password, 63);
      answer(std::move(resp), statusOK);
      break;
    }
    case 0xFF:
      // Only the stored response is emptied; slots, mounted disks and an open listing stay as they
      // are.
      logf("FUJI Reset");
      answer({}, statusOK);
      break;
    default:
      logf("FUJI unhandled cmd 0x%02X", cmd);
      status(statusFail);
      break;
  }
  return core::Error();
}

}  // namespace gloamer

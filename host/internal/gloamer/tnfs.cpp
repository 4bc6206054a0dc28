/*
 * Talks to a TNFS server over TCP or UDP: it mounts the server's root, lists directories and reads
 * and writes files as 256-byte sectors. Each request goes through rpcLocked, which puts the
 * session ID, a sequence number and the command in front and must run with the client's mutex
 * held. A UDP reply is one datagram, while the length of a TCP reply is worked out from its
 * command in readTNFSTCPBody. Listings try the extended commands first and fall back to the basic
 * ones. Open files share their client's mutex, sequence and session, so one slow exchange holds up
 * the others.
 */
#include "gloamer/tnfs.h"

#include <algorithm>
#include <cstring>

#include "core/strings.h"

namespace gloamer {

namespace {

// Low byte first: 00 01 gives 256. Callers check that both bytes are there.
uint16_t le16(const core::Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Each byte is widened before its shift, so a top byte of 0x80 or more doesn't land in the sign
// bit of an int.
uint32_t le32(const core::Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
// Low byte first: 2560 (0x0A00) is appended as 00 0A 00 00.
void putLE32(core::Bytes& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void putText(core::Bytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Byte 4 of a reply is its status. A reply too short to have one is shown as 0xFF in error
// messages.
uint8_t statusOf(const core::Bytes& reply) { return reply.size() < 5 ? 0xFF : reply[4]; }

// Marks a listing cut off at its bound: trying the other command set on the
// same server would only repeat the flood.
const core::Error& errListingBound() {
  static const core::Error e = core::Error::New("tnfs listing bound");
  return e;
}

// Carries errListingBound as its cause, which is how ListDir recognises it and skips the fallback.
core::Error listingTooLong(const std::string& path) {
  return core::Error::New(core::Format("tnfs listing of %q stopped after %d entries", path, tnfsMaxListing),
                          errListingBound());
}

// Takes mu because mount expects it held. A client whose mount fails is marked unconnected and its
// socket closed before the error goes back, so a half-open client is never returned.
core::Result<std::shared_ptr<TNFSClient>> mountRoot(std::shared_ptr<TNFSClient> c) {
  core::Error e;
  {
    std::lock_guard<std::mutex> l(c->mu);
    e = c->mount("/");
    if (e) {
      c->connected = false;
      (void)c->conn->Close();
    }
  }
  if (e) return e;
  return c;
}

core::Result<std::shared_ptr<TNFSClient>> dialTNFSTCP(const std::string& spec, const std::string& addr) {
  auto s = DialTCP(addr, tnfsTCPDialTimeout);
  if (!s.ok()) return core::Errorf("tnfs tcp dial %q: %w", addr, s.error());
  return mountRoot(std::make_shared<TNFSClient>(spec, true, *s));
}

// A server that stays silent is noticed only at the mount, once all the attempts have run out.
core::Result<std::shared_ptr<TNFSClient>> dialTNFSUDP(const std::string& spec, const std::string& addr) {
  UDPDial d = DialUDP(addr);
  if (d.resolveErr) return core::Errorf("tnfs resolve %q: %w", addr, d.resolveErr);
  if (d.dialErr) return core::Errorf("tnfs dial %q: %w", addr, d.dialErr);
  return mountRoot(std::make_shared<TNFSClient>(spec, false, d.sock));
}

}  // namespace

std::string cleanTNFSPath(std::string_view path) {
  if (path.empty()) return "/";
  // The slash put in front makes the path absolute before cleaning, so ".." stops at the root:
  // "a/../../b" becomes "/b".
  std::string p = cleanPath("/" + core::Trim(path));
  return p.empty() || p == "." ? "/" : p;
}

core::Result<std::shared_ptr<TNFSClient>> DialTNFS(std::string_view hostSpec) {
  std::string s = core::Trim(hostSpec);
  if (core::StartsWith(s, "tnfs://")) s.erase(0, 7);
  if (core::StartsWith(s, "TNFS://")) s.erase(0, 7);
  s = s.substr(0, s.find('/'));
  bool tcpOnly = false, udpOnly = false;
  if (core::StartsWith(s, "_tcp.")) {
    tcpOnly = true;
    s.erase(0, 5);
  } else if (core::StartsWith(s, "_udp.")) {
    udpOnly = true;
    s.erase(0, 5);
  }
  if (s.find(':') == std::string::npos) s += core::Format(":%d", tnfsDefaultPort);
  // Runs after the default port is added and before any dial. Cut to 16 bits, a port such as 70000
  // would otherwise become 4464 and reach some other service.
  if (!validPort(std::string_view(s).substr(s.rfind(':') + 1))) return core::Errorf("tnfs address %q: invalid port", s);
  const std::string spec(hostSpec);
  core::Error tcpErr;
  if (!udpOnly) {
    auto c = dialTNFSTCP(spec, s);
    // With "_tcp." the TCP error is returned as it is; without a marker it is kept for the message
    // that names both failures.
    if (c.ok() || tcpOnly) return c;
    tcpErr = c.error();
  }
  auto c = dialTNFSUDP(spec, s);
  if (c.ok()) return c;
  if (tcpErr) return core::Errorf("tnfs tcp (%v) and udp (%v) failed", tcpErr, c.error());
  return c;
}

TNFSClient::TNFSClient(std::string host, bool isTCP, std::shared_ptr<Socket> conn)
    : host(std::move(host)), isTCP(isTCP), conn(std::move(conn)) {}

// The holder gives mu up only when its whole operation returns, which for a listing includes the
// closing exchange of DirCloser.
std::unique_lock<std::mutex> TNFSClient::lockForClose() {
  std::unique_lock<std::mutex> l(mu, std::try_to_lock);
  if (!l.owns_lock()) {
    // Uses conn without holding mu, which works because conn is set in the constructor and not
    // replaced afterwards.
    conn->Wake();
    l.lock();
  }
  return l;
}

// The unmount has to go out while connected is still true, since rpcLocked refuses once it is
// false. Its result is ignored, so a dead server can't keep the socket open. A second call finds
// connected false and returns success.
core::Error TNFSClient::Close() {
  auto l = lockForClose();
  if (!connected) return {};
  if (mounted) {
    (void)rpcLocked(tnfsCmdUmount, {});
    mounted = false;
  }
  connected = false;
  return conn->Close();
}

core::Error TNFSClient::mount(std::string_view mountPoint) {
  core::Bytes payload = {0x02, 0x01};
  putText(payload, mountPoint);
  payload.push_back(0);  // user
  payload.push_back(0);  // password
  // The mount request itself goes out with session ID zero. The server assigns the real ID in the
  // first two bytes of its reply, and later requests carry it.
  sessID[0] = sessID[1] = 0;
  auto reply = rpcLocked(tnfsCmdMount, payload);
  if (!reply.ok()) return reply.error();
  if (reply->size() < 5 || (*reply)[4] != 0) return core::Errorf("tnfs mount failed (status 0x%02X)", statusOf(*reply));
  sessID[0] = (*reply)[0];
  sessID[1] = (*reply)[1];
  mounted = true;
  return {};
}

// Sends one request and returns the whole reply: session ID in bytes 0 and 1, sequence in 2,
// command in 3, status in 4, then the body. A nonzero status still counts as a successful exchange
// here, so callers must check byte 4 themselves. Over UDP a silent server costs three attempts of
// 2.5 s, 7.5 s in all.
core::Result<core::Bytes> TNFSClient::rpcLocked(uint8_t cmd, const core::Bytes& payload) {
  if (!connected) return core::Errorf("tnfs connection closed");
  // The number is used up even when the exchange fails, and wraps from 255 to 0. Retries below
  // send the same bytes again, so they keep it.
  const uint8_t s = seq++;
  core::Bytes req = {sessID[0], sessID[1], s, cmd};
  req.insert(req.end(), payload.begin(), payload.end());
  if (isTCP) return rpcTCPLocked(cmd, req);

  uint8_t buf[2048];
  for (int attempt = 0; attempt < tnfsUDPAttempts; ++attempt) {
    if (core::Error e = conn->Send(req.data(), req.size())) return e;
    // Set once per attempt and not per datagram, so a run of stray replies can't stretch the wait.
    const Clock::time_point deadline = Clock::now() + tnfsUDPAttemptTimeout;
    for (;;) {
      auto got = conn->ReadSome(buf, sizeof buf, deadline);
      if (!got.ok()) {
        // Only a timeout leads to another attempt; other socket errors, such as a refused port,
        // end the exchange at once.
        if (got.error().Is(ErrTimeout())) break;
        return got.error();
      }
      // Anything else is skipped, such as a late second answer to an earlier request, and the wait
      // goes on for the reply to this one.
      if (*got >= 4 && buf[2] == s && buf[3] == cmd) return core::Bytes(buf, buf + *got);
    }
  }
  return core::Errorf("tnfs timeout on cmd 0x%02X to %s", cmd, host);
}

// Drops the bytes already taken, then appends what one read delivers. Since rpos goes back to 0
// and rbuf moves, callers must not keep positions across a call.
core::Error TNFSClient::fill(Clock::time_point deadline) {
  if (rpos > 0) {
    rbuf.erase(rbuf.begin(), rbuf.begin() + static_cast<ptrdiff_t>(rpos));
    rpos = 0;
  }
  uint8_t tmp[4096];
  auto got = conn->ReadSome(tmp, sizeof tmp, deadline);
  if (!got.ok()) return got.error();
  // A read of zero bytes means the server closed the stream in the middle of a reply.
  if (*got == 0) return core::Errorf("tnfs tcp: unexpected EOF");
  rbuf.insert(rbuf.end(), tmp, tmp + *got);
  return {};
}

// Appends nothing to out when it fails. With n of 0 it returns at once without touching the
// socket, as for a read reply that carries no data.
core::Error TNFSClient::readFull(size_t n, core::Bytes& out, Clock::time_point deadline) {
  while (rbuf.size() - rpos < n) {
    if (core::Error e = fill(deadline)) return e;
  }
  out.insert(out.end(), rbuf.begin() + static_cast<ptrdiff_t>(rpos), rbuf.begin() + static_cast<ptrdiff_t>(rpos + n));
  rpos += n;
  return {};
}

core::Error TNFSClient::readName(core::Bytes& out, Clock::time_point deadline, bool allowShort, bool* complete) {
  size_t taken = 0;
  for (;;) {
    while (rpos < rbuf.size()) {
      uint8_t c = rbuf[rpos++];
      out.push_back(c);
      if (c == 0) {
        if (complete) *complete = true;
        return {};
      }
      // The closing 0 isn't counted: a name of 1024 bytes passes and the 1025th byte fails.
      if (++taken > tnfsMaxTCPName) return core::Errorf("tnfs tcp name longer than %d bytes", tnfsMaxTCPName);
    }
    if (core::Error e = fill(deadline)) {
      // Only a timeout may cut a name short; end of stream still fails.
      if (allowShort && e.Is(ErrTimeout())) {
        if (complete) *complete = false;
        return {};
      }
      return e;
    }
  }
}

// One deadline covers the request, the five-byte header and the body. Nothing is sent again, as
// TCP does its own resending.
core::Result<core::Bytes> TNFSClient::rpcTCPLocked(uint8_t cmd, const core::Bytes& req) {
  const Clock::time_point deadline = Clock::now() + tnfsTCPTimeout;
  if (core::Error e = conn->WriteAll(req.data(), req.size(), deadline)) return e;
  core::Bytes reply;
  if (core::Error e = readFull(5, reply, deadline)) return e;
  if (reply[2] != req[2] || reply[3] != cmd) {
    return core::Errorf("tnfs tcp mismatch: got seq=%d cmd=0x%02X, want seq=%d cmd=0x%02X", reply[2], reply[3], req[2],
                        cmd);
  }
  const uint8_t status = reply[4];
  if (status != 0) {
    // A failed reply has no body beyond two extra bytes in these cases. After a refused mount they
    // are dropped only if already received, so nothing waits for them; after status 7 they are
    // read. Left in rbuf they would be taken for the start of the next reply.
    if (cmd == tnfsCmdMount && rbuf.size() - rpos >= 2) {
      rpos += 2;
    } else if (status == 7) {
      core::Bytes drop;
      (void)readFull(2, drop, deadline);
    }
    return reply;
  }
  auto body = readTNFSTCPBody(cmd, deadline);
  if (!body.ok()) return body.error();
  reply.insert(reply.end(), body->begin(), body->end());
  return reply;
}

// A TCP stream doesn't mark where a reply ends, so the length has to follow from the command. The
// result starts after the five header bytes: byte 0 here is byte 5 for the callers of rpcLocked.
core::Result<core::Bytes> TNFSClient::readTNFSTCPBody(uint8_t cmd, Clock::time_point deadline) {
  core::Bytes b;
  core::Error e;
  switch (cmd) {
    case tnfsCmdMount:
    case tnfsCmdLseek:
      e = readFull(4, b, deadline);
      break;
    case tnfsCmdUmount:
    case tnfsCmdCloseDir:
    case tnfsCmdClose:
      break;
    case tnfsCmdOpenDir:
    case tnfsCmdOpen:
      e = readFull(1, b, deadline);
      break;
    case tnfsCmdReadDir:
      e = readName(b, deadline, false, nullptr);
      break;
    case tnfsCmdOpenDirX:
      e = readFull(3, b, deadline);
      break;
    case tnfsCmdReadDirX: {
      e = readFull(4, b, deadline);
      // The entry count is read only if the fixed part arrived, as b is empty otherwise. Each
      // entry is 13 fixed bytes and a name with its 0.
      for (int k = 0, n = e ? 0 : b[0]; k < n && !e; ++k) {
        e = readFull(13, b, deadline);
        if (!e) e = readName(b, deadline, false, nullptr);
      }
      break;
    }
    case tnfsCmdRead:
      e = readFull(2, b, deadline);
      // The count comes first, then that many bytes: 00 01 announces 256 of them.
      if (!e) e = readFull(le16(b, 0), b, deadline);
      break;
    case tnfsCmdWrite:
      e = readFull(2, b, deadline);
      break;
    case tnfsCmdStat: {
      // Servers of protocol 1.3 stop after the fixed part; take the names
      // only when they follow it at once.
      e = readFull(22, b, deadline);
      // The names go into a local buffer and are thrown away, so the body is 22 bytes with or
      // without them. The first one that doesn't arrive ends the loop, so a server without names
      // costs one 40 ms wait.
      for (int k = 0; k < 2 && !e; ++k) {
        core::Bytes name;
        bool complete = false;
        e = readName(name, std::min(deadline, Clock::now() + tnfsStatNamesWait), true, &complete);
        if (!complete) break;
      }
      break;
    }
    // A new command needs its own case here before it can be used over TCP.
    default:
      return core::Errorf("unexpected tnfs tcp cmd 0x%02X", cmd);
  }
  if (e) return e;
  return b;
}

core::Result<TNFSClient::statResult> TNFSClient::statLocked(const std::string& path) {
  core::Bytes payload;
  putText(payload, path);
  auto reply = rpcLocked(tnfsCmdStat, payload);
  if (!reply.ok()) return reply.error();
  const core::Bytes& r = *reply;
  // The last byte used below is 22, the end of the modification time at 19 to 22.
  if (r.size() < 23 || r[4] != 0) return core::Errorf("tnfs stat error 0x%02X", statusOf(r));
  statResult st;
  // Byte 6 is the high byte of the file mode, whose top four bits give the type. A directory of
  // mode 0x41ED has 0x41 here, a plain file of mode 0x81A4 has 0x81.
  st.isDir = r[6] >= 0x40 && r[6] <= 0x4F;
  st.size = le32(r, 11);
  st.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(le32(r, 19)));
  return st;
}

// Holds mu for the whole listing, fallback included, so sector reads on the same client wait for
// it. Any failure of the extended listing but the entry bound leads to the basic one.
core::Result<std::vector<DirItem>> TNFSClient::ListDir(std::string_view path, std::string_view pattern) {
  std::lock_guard<std::mutex> l(mu);
  const std::string p = cleanTNFSPath(path);
  auto items = listDirXLocked(p, pattern);
  if (items.ok() || items.error().Is(errListingBound())) return items;
  return listDirBasicLocked(p, pattern);
}

namespace {

// Closes an open directory on every way out; its reply does not matter.
struct DirCloser {
  TNFSClient* c;
  uint8_t handle;
  // Runs before ListDir releases mu, which rpcLocked depends on.
  ~DirCloser() { (void)c->rpcLocked(tnfsCmdCloseDir, {handle}); }
};

}  // namespace

// The server applies the pattern and chooses the order here, and neither is done again locally.
core::Result<std::vector<DirItem>> TNFSClient::listDirXLocked(const std::string& path, std::string_view pattern) {
  core::Bytes payload = {0, 0, 0, 0};
  putText(payload, pattern);
  putText(payload, path);
  auto open = rpcLocked(tnfsCmdOpenDirX, payload);
  if (!open.ok()) return open.error();
  if (open->size() < 6 || (*open)[4] != 0) return core::Errorf("tnfs opendirx unsupported or failed");
  DirCloser closer{this, (*open)[5]};

  std::vector<DirItem> items;
  size_t taken = 0;  // every entry the server sent, skipped ones too
  for (;;) {
    auto reply = rpcLocked(tnfsCmdReadDirX, {closer.handle, 0});
    if (!reply.ok()) return reply.error();
    const core::Bytes& r = *reply;
    if (r.size() < 5) return core::Errorf("tnfs short readdirx");
    if (r[4] == tnfsErrEOF) break;
    if (r[4] != 0) return core::Errorf("tnfs readdirx error 0x%02X", r[4]);
    if (r.size() < 9) break;
    const int count = r[5];
    const uint8_t dirFlags = r[6];
    size_t off = 9;
    int parsed = 0;
    // An entry needs at least 14 bytes: 13 fixed ones and the 0 of its name. The subtraction can't
    // wrap, because off never passes r.size().
    for (; parsed < count && r.size() - off >= 14; ++parsed) {
      // Counted before names are skipped, so a server can't go on forever with empty ones. The
      // 65536th entry is still accepted and the next one fails the listing.
      if (++taken > tnfsMaxListing) return listingTooLong(path);
      DirItem it;
      it.IsDir = (r[off] & 1) != 0;
      it.Size = le32(r, off + 1);
      it.ModTime = std::chrono::system_clock::time_point(std::chrono::seconds(le32(r, off + 5)));
      size_t name = off + 13;
      size_t end = name;
      while (end < r.size() && r[end] != 0) ++end;
      it.Name.assign(r.begin() + static_cast<ptrdiff_t>(name), r.begin() + static_cast<ptrdiff_t>(end));
      // A last name that lacks its 0 ends at the end of the reply, where end + 1 would step past
      // it.
      off = std::min(end + 1, r.size());
      if (it.Name.empty() || it.Name == "." || it.Name == "..") continue;
      items.push_back(std::move(it));
    }
    // A batch without entries that is not marked last would repeat forever.
    if ((dirFlags & 1) || parsed == 0) break;
  }
  return items;
}

// The server sends bare names, so each one kept costs a STAT exchange of its own. Pattern and
// sorting are applied locally.
core::Result<std::vector<DirItem>> TNFSClient::listDirBasicLocked(const std::string& path, std::string_view pattern) {
  core::Bytes payload;
  putText(payload, path);
  auto open = rpcLocked(tnfsCmdOpenDir, payload);
  if (!open.ok()) return open.error();
  if (open->size() < 6 || (*open)[4] != 0) return core::Errorf("tnfs opendir failed");
  DirCloser closer{this, (*open)[5]};

  std::vector<DirItem> items;
  size_t taken = 0;
  for (;;) {
    auto reply = rpcLocked(tnfsCmdReadDir, {closer.handle});
    if (!reply.ok()) return reply.error();
    const core::Bytes& r = *reply;
    if (r.size() < 5 || r[4] == tnfsErrEOF) break;
    if (r[4] != 0) return core::Errorf("tnfs readdir status 0x%02X", r[4]);
    if (++taken > tnfsMaxListing) return listingTooLong(path);
    auto end = std::find(r.begin() + 5, r.end(), 0);
    std::string name(r.begin() + 5, end);
    // Skips every name with a leading dot, where the extended listing drops just "." and "..".
    // Doing it before the STAT saves an exchange.
    if (name.empty() || name[0] == '.') continue;
    DirItem it;
    it.Name = name;
    auto st = statLocked(cleanTNFSPath(path + "/" + name));
    // An entry whose STAT fails isn't dropped for that; it goes on with the defaults of DirItem.
    if (st.ok()) {
      it.IsDir = st->isDir;
      it.Size = st->size;
      it.ModTime = st->modTime;
    }
    // Has to follow the STAT, because directories pass whatever the pattern: "*.DSK" still lists
    // "sub".
    if (!it.IsDir && !pattern.empty() && !patternMatches(pattern, name)) continue;
    items.push_back(std::move(it));
  }
  sortDirItems(items);
  return items;
}

core::Result<std::shared_ptr<TNFSFile>> TNFSClient::OpenFile(std::string_view path, bool writable) {
  std::lock_guard<std::mutex> l(mu);
  const std::string p = cleanTNFSPath(path);
  // A failed STAT doesn't fail the open. It only leaves the file without a known size, and the end
  // is then found by asking the server.
  auto st = statLocked(p);
  core::Bytes payload = {static_cast<uint8_t>(writable ? 0x03 : 0x01), 0, 0, 0};
  putText(payload, p);
  auto reply = rpcLocked(tnfsCmdOpen, payload);
  if (!reply.ok()) return reply.error();
  if (reply->size() < 6 || (*reply)[4] != 0) {
    return core::Errorf("tnfs open %q failed (status 0x%02X)", p, statusOf(*reply));
  }
  // The file holds a reference to its client and so keeps it alive. shared_from_this needs the
  // client to be owned by a shared_ptr, as mountRoot arranges.
  return std::make_shared<TNFSFile>(shared_from_this(), (*reply)[5], writable, st.ok(), st.ok() ? st->size : 0);
}

// The server seeks in bytes, so sector 10 goes out as 2560. Reads and writes then start at the
// server's file position, so mu must stay held from the seek to the exchange that follows it.
bool TNFSFile::seekLocked(uint32_t lsn) {
  core::Bytes payload = {fd, 0};
  putLE32(payload, lsn * 256u);
  auto reply = client->rpcLocked(tnfsCmdLseek, payload);
  return reply.ok() && reply->size() >= 5 && (*reply)[4] == 0;
}

void TNFSFile::cacheLocked(uint32_t lsn, const Sector& s) {
  // A 257th sector empties the whole cache and is then stored alone. Replacing a sector already
  // held clears nothing.
  if (cache.size() > 255 && !cache.count(lsn)) cache.clear();
  cache[lsn] = s;
}

SectorRead TNFSFile::ReadSector(uint32_t lsn) {
  std::lock_guard<std::mutex> l(client->mu);
  SectorRead out;
  if (closed) {
    out.code = codeRead;
    return out;
  }
  if (auto it = cache.find(lsn); it != cache.end()) {
    out.data = it->second;
    return out;
  }
  // With a size of 896, sector 3 starts at 768 and is read, while sector 4 starts at 1024 and ends
  // here without an exchange. The product is taken in 64 bits so that it can't wrap.
  if (hasSize && uint64_t{lsn} * sectorSize >= size) {
    out.code = codeEOF;
    return out;
  }
  // From here on every early return reports a read error unless it sets another code.
  out.code = codeRead;
  if (!seekLocked(lsn)) return out;
  auto reply = client->rpcLocked(tnfsCmdRead, {fd, 0x00, 0x01});
  if (!reply.ok() || reply->size() < 5) return out;
  const core::Bytes& r = *reply;
  if (r[4] == tnfsErrEOF) {
    out.code = codeEOF;
    return out;
  }
  if (r[4] != 0 || r.size() <= 6) return out;
  const size_t count = le16(r, 5);
  // A reply that carries less than it claims is a damaged sector, not a short one.
  if (count > r.size() - 7) return out;
  // A file's last sector may be short: of 896 bytes, sector 3 gets 128 and the rest of out.data
  // keeps its initial zeros. The bound also stops a count above 256 from overrunning the sector.
  std::copy_n(r.begin() + 7, std::min(count, sectorSize), out.data.begin());
  cacheLocked(lsn, out.data);
  out.code = codeOK;
  return out;
}

uint8_t TNFSFile::WriteSector(uint32_t lsn, std::span<const uint8_t, sectorSize> data) {
  if (!writable) return codeWrite;
  std::lock_guard<std::mutex> l(client->mu);
  if (closed || !seekLocked(lsn)) return codeWrite;
  core::Bytes payload = {fd, 0x00, 0x01};
  payload.insert(payload.end(), data.begin(), data.end());
  auto reply = client->rpcLocked(tnfsCmdWrite, payload);
  if (!reply.ok() || reply->size() < 7 || (*reply)[4] != 0) return codeWrite;
  // A server that took less than the whole sector has not written it.
  if (le16(*reply, 5) != sectorSize) return codeWrite;
  // Cached only once the server has confirmed all 256 bytes, so a failed write leaves an older
  // cached copy in place.
  Sector s;
  std::copy(data.begin(), data.end(), s.begin());
  cacheLocked(lsn, s);
  const uint64_t end = uint64_t{lsn} * sectorSize + sectorSize;
  // Writing sector 10 moves a size of 896 to 2816, so the sectors between are no longer refused as
  // past the end. An unknown size stays unknown.
  if (hasSize && size < end) size = end;
  return codeOK;
}

void TNFSFile::Close() {
  // Wakes whichever exchange holds the client, even one for another file or a listing.
  auto l = client->lockForClose();
  if (closed) return;
  closed = true;
  cache.clear();
  // When the client was closed first there is no session left to close the handle in.
  if (client->connected) (void)client->rpcLocked(tnfsCmdClose, {fd});
}

}  // namespace gloamer

/*
 * Serves 256-byte sector reads and writes from disk image files, with one slot per drive number in
 * Files. OpenDisks fills the slots first; each request then names its drive and sector either
 * directly, as a drive byte and a 24-bit LSN, or as a floppy latch, track and sector that
 * LatchDrive and FloppyLsn turn into the same pair. The LSN becomes a file offset past the image
 * header. A read that finds no data is answered with zeros, while writes send no reply.
 */
#include "services/disks.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"
#include "core/strings.h"
#include "link/message_types.h"
#include "services/file_handles.h"

std::array<DiskFile, MaxDiskFiles> Files;
// Counts the floppy reads already redirected by DOS_HACK. Nothing here resets it, so the
// redirection happens once per run.
uint32_t dos_count = 0;

namespace {

const RE2 NumberedHPattern("^[HhFfDd]([0-9]):(.*)$");

// Sectors of the DOS command that dos_hack serves from drive 0.
constexpr uint32_t kDosHackSectors = 18;
constexpr uint32_t kDosHackLsn = 1224;

uint32_t lsn24(const core::Bytes& p) { return uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// The open image of a drive, or nullptr when the drive has none.
const DiskFile* imageOf(uint32_t drive) {
  // The range check comes first: a direct request can carry a drive byte up to 255, beyond the end
  // of the table.
  if (drive >= MaxDiskFiles || Files[drive].OsFile < 0) return nullptr;
  return &Files[drive];
}

uint64_t sectorOffset(const DiskFile& d, uint32_t lsn) { return d.Header + uint64_t{lsn} * Os9SectorSize; }

// Opens without O_CREAT, so a mistyped path is fatal and no empty image appears.
void mount(uint32_t drive, const std::string& path, bool doubleSided) {
  // Non-blocking while opening, so a FIFO at the path cannot hold start-up.
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    int e = errno;
    Panicf("Cannot open disk %d file %q: %v", drive, path, Format("open %s: %s", path, ErrnoReason(e)));
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    close(fd);
    Panicf("Cannot open disk %d file %q: %v", drive, path, Format("open %s: not a regular file", path));
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Whatever exceeds whole sectors is taken as a header at the front: 25602 bytes are 100 sectors
  // behind 2 header bytes.
  uint64_t header = static_cast<uint64_t>(st.st_size) % Os9SectorSize;
  Files[drive] = DiskFile{doubleSided, fd, header};  // an earlier file for this drive stays open
  if (header == 0) {
    Logf("Mounted disk %d on %q", drive, path);
  } else {
    Logf("Mounted disk %d on %q (header of %d bytes)", drive, path, header);
  }
}

}  // namespace

int LatchDrive(uint8_t latch) {
  for (int bit = 0; bit < 3; bit++) {
    if (latch & (1 << bit)) return static_cast<int>(FloppyDeviceStart) + bit;
  }
  return -1;
}

// A double-sided track holds both sides in a row, 18 sectors each: latch 0x42, track 2, sector 1
// gives 18 + 72 + 1 - 1 = 90. Sector must be at least 1.
uint32_t FloppyLsn(uint8_t latch, uint32_t track, uint32_t sector, bool doubleSided) {
  uint32_t side = (latch & 0x40) ? 18 : 0;
  return side + track * (doubleSided ? 36 : 18) + sector - 1;
}

void OpenDisks(const std::string& value) {
  std::vector<std::string> pieces = core::Split(value, ',');
  // Empty pieces still advance the position, so a,,b mounts drives 0 and 2.
  for (size_t pos = 0; pos < pieces.size(); pos++) {
    const std::string& piece = pieces[pos];
    if (piece.empty()) continue;
    int digit = 0;
    std::string path;
    if (RE2::FullMatch(piece, NumberedHPattern, &digit, &path)) {
      char letter = piece[0];
      bool floppy = letter != 'H' && letter != 'h';
      mount(floppy ? FloppyDeviceStart + digit : digit, path, letter == 'D' || letter == 'd');
      continue;
    }
    if (pos >= MaxDiskFiles) Panicf("Cannot open disk %d file %q: %v", pos, piece, "drive numbers end at 127");
    mount(static_cast<uint32_t>(pos), piece, false);
  }
}

void EmulateDiskRead(const core::Bytes& p, ToPico& toPico) {
  Logf("EmulateDiskRead: disk_param % x", p);
  uint32_t drive = 0;
  uint32_t lsn = 0;
  bool serve = true;
  if (p.size() == 4) {
    drive = p[0];
    lsn = lsn24(p);
  } else if (p.size() == 5) {
    if (p[0] != 0x66) Panicf("unknown EmulateDiskRead param 0 (want 0x66): % 2x", p);
    if (p[1] != 0x80) Panicf("unknown EmulateDiskRead param 1 (want 0x80): % 2x", p);
    // These first 18 floppy reads ignore latch, track and sector and take LSNs 1224 to 1241 of
    // drive 0.
    if (DOS_HACK && dos_count < kDosHackSectors) {
      lsn = kDosHackLsn + dos_count;
      Logf("T_DISK_READ dev=%d. DOS_HACK(%d.)   lsn %d.", 0, dos_count, lsn);
      dos_count++;
    } else {
      int d = LatchDrive(p[2]);
      if (d < 0) Panicf("unknown EmulateDiskRead packet hnum: % 2x", p);
      drive = static_cast<uint32_t>(d);
      if (p[4] == 0) {
        // Sectors count from 1: sector 0 would wrap the LSN to 2^32 - 1.
        Logf("EmulateDiskRead: no sector 0 (dev=%d. track=%d.)", drive, p[3]);
        serve = false;
      } else {
        lsn = FloppyLsn(p[2], p[3], p[4], Files[drive].DoubleSided);
        Logf("T_DISK_READ dev=%d. latch=$%02x  track=%d. sect=%d.   lsn %d.", drive, p[2], p[3], p[4], lsn);
      }
    }
  } else {
    Panicf("unknown EmulateDiskRead packet % 2x", p);
  }

  const size_t n = p.size();
  const size_t len = n + Os9SectorSize;
  // Zero-filled, so a missing image or a short read still yields a full sector. The length is sent
  // in six-bit parts: 261 gives 0xC4 and 0x85.
  core::Bytes reply(3 + len, 0);
  reply[0] = T_DISK_READ;
  reply[1] = static_cast<uint8_t>(0xC0 + (len >> 6));
  reply[2] = static_cast<uint8_t>(0x80 + (len & 63));
  std::memcpy(reply.data() + 3, p.data(), n);
  if (serve) {
    const DiskFile* d = imageOf(drive);
    if (d == nullptr) {
      Logf("EmulateDiskRead: no image for drive %d", drive);
    } else {
      ssize_t r;
      do {
        r = pread(d->OsFile, reply.data() + 3 + n, Os9SectorSize, static_cast<off_t>(sectorOffset(*d, lsn)));
      } while (r < 0 && errno == EINTR);
      if (r <= 0) Logf("EmulateDiskRead: Cannot read");
    }
  }
  WriteBytes(toPico, std::move(reply));
}

void EmulateDiskWrite(const core::Bytes& p, ToPico&) {
  Logf("EmulateDiskWrite: disk_param = [%d] % 3x", p.size(), p);
  uint32_t drive = 0;
  uint32_t lsn = 0;
  const uint8_t* data = nullptr;
  if (p.size() == 4 + Os9SectorSize) {
    drive = p[0];
    lsn = lsn24(p);
    data = p.data() + 4;
  } else if (p.size() == 5 + Os9SectorSize) {
    int d = LatchDrive(p[2]);
    // Unlike a read, a write with no drive bit set goes to the first floppy drive.
    drive = d < 0 ? FloppyDeviceStart : static_cast<uint32_t>(d);
    if (p[4] == 0) {
      Logf("EmulateDiskWrite: no sector 0 (dev=%d. track=%d.); dropped", drive, p[3]);
      return;
    }
    lsn = FloppyLsn(p[2], p[3], p[4], Files[drive].DoubleSided);
    data = p.data() + 5;
  } else {
    Panicf("EmulateDiskWrite: bad len(disk_param) = %d", p.size());
  }
  Logf("C_DISK_WRITE num %x lsn %x", drive, lsn);
  const DiskFile* d = imageOf(drive);
  if (d == nullptr) {
    Logf("EmulateDiskWrite: no image for drive %d; dropped", drive);
    return;
  }
  ssize_t r;
  do {
    r = pwrite(d->OsFile, data, Os9SectorSize, static_cast<off_t>(sectorOffset(*d, lsn)));
  } while (r < 0 && errno == EINTR);
  // A short write is fatal too, since it would leave the sector half old and half new.
  if (r != static_cast<ssize_t>(Os9SectorSize)) Panicf("Cannot write");
}

/*
 * Runs the disk code on real image files in a temporary directory and checks the drive slots,
 * replies, log lines and file contents. Images within a test carry different seeds, so a sector
 * taken from the wrong image does not match the expected bytes. Files, dos_count and DOS_HACK are
 * shared by the whole process, and the fixture resets them before each of its tests. Fatal errors
 * arrive as PanicError, which the tests catch to compare the message.
 */
#include "services/disks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/panic.h"
#include "base/testing/log_capture.h"

namespace {

namespace fs = std::filesystem;

// Byte j of sector n of an image made with seed s.
uint8_t Pattern(uint8_t seed, uint32_t n, uint32_t j) { return static_cast<uint8_t>(seed ^ (n * 3 + j)); }

// Neighbouring sectors differ because each step of n moves the pattern by 3: with seed 0x30,
// sector 0 starts 0x30 0x31 and sector 1 starts 0x33 0x34.
core::Bytes Sector(uint8_t seed, uint32_t n) {
  core::Bytes b(256);
  for (uint32_t j = 0; j < 256; j++) b[j] = Pattern(seed, n, j);
  return b;
}

core::Bytes ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(f), {});
}

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

class DisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These globals outlive a test, so a leftover count or open image would change what the next
    // one reads.
    panicCount = 0;
    dos_count = 0;
    DOS_HACK = false;
    CloseAll();
    char tmpl[] = "/tmp/diskstestXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    CloseAll();
    DOS_HACK = false;
    fs::remove_all(dir_);
  }
  // Resetting the slot along with the close keeps a second call from closing a descriptor number
  // that may by then belong to another file.
  static void CloseAll() {
    for (auto& f : Files) {
      if (f.OsFile >= 0) close(f.OsFile);
      f = DiskFile{};
    }
  }

  // An image of n patterned sectors behind a header of 0xEE bytes.
  std::string Image(const std::string& name, uint8_t seed, uint32_t sectors, uint32_t header = 0) {
    core::Bytes b(header, 0xEE);
    for (uint32_t n = 0; n < sectors; n++) {
      core::Bytes s = Sector(seed, n);
      b.insert(b.end(), s.begin(), s.end());
    }
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    return path;
  }

  // The one reply to a read request.
  core::Bytes Read(const core::Bytes& request) {
    ToPico ch(4);
    EmulateDiskRead(request, ch);
    // The second receive must find nothing, so a duplicate reply fails here. With no reply at all
    // the caller gets empty bytes and goes on to its own comparison.
    auto reply = ch.TryRecv();
    EXPECT_TRUE(reply.has_value());
    EXPECT_FALSE(ch.TryRecv().has_value()) << "exactly one reply";
    return reply.value_or(core::Bytes{});
  }

  fs::path dir_;
};

// Files keeps descriptors and no paths, so identity is judged by inode and device number, which
// are the same for each open of one file.
bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

TEST_F(DisksTest, OpenDisksNamesDrivesByLetterAndPosition) {
  std::string a = Image("a.dsk", 1, 1), b = Image("b.dsk", 2, 1), c = Image("c.dsk", 3, 1);
  std::string e = Image("e.dsk", 4, 1), g = Image("g.dsk", 5, 1);
  LogCapture log;
  // Seven pieces, positions 0 to 6: D1 goes to 64 + 1 = 65 and f2 to 66 whatever their place, c
  // takes position 2, and the empty pieces at 3 and 5 push g to 6.
  OpenDisks("H0:" + a + ",D1:" + b + "," + c + ",,f2:" + e + ",," + g);
  EXPECT_TRUE(SameFile(Files[0].OsFile, a));
  EXPECT_FALSE(Files[0].DoubleSided);
  EXPECT_TRUE(SameFile(Files[65].OsFile, b));
  EXPECT_TRUE(Files[65].DoubleSided);
  EXPECT_TRUE(SameFile(Files[2].OsFile, c)) << "a bare path takes its position";
  EXPECT_TRUE(SameFile(Files[66].OsFile, e));
  EXPECT_FALSE(Files[66].DoubleSided);
  EXPECT_TRUE(SameFile(Files[6].OsFile, g)) << "empty pieces count as positions";
  int open = 0;
  for (const auto& f : Files) open += f.OsFile >= 0;
  EXPECT_EQ(open, 5);
  EXPECT_TRUE(HasLine(log.Lines(), Format("Mounted disk %d on %q", 65, b)));
  EXPECT_TRUE(HasLine(log.Lines(), Format("Mounted disk %d on %q", 6, g)));
}

TEST_F(DisksTest, OpenDisksLaterEntryReplacesAndHeaderIsReported) {
  std::string a = Image("a.dsk", 1, 2), b = Image("b.dsk", 2, 2, 2);
  LogCapture log;
  OpenDisks(a + ",H0:" + b);
  EXPECT_TRUE(SameFile(Files[0].OsFile, b));
  EXPECT_EQ(Files[0].Header, 2u);
  EXPECT_TRUE(HasLine(log.Lines(), Format("Mounted disk %d on %q (header of %d bytes)", 0, b, 2)));
}

TEST_F(DisksTest, OpenDisksFailuresAreFatal) {
  std::string a = Image("a.dsk", 1, 1);
  std::string missing = (dir_ / "none.dsk").string();
  std::string many;
  // 128 commas make 128 empty pieces, so the path lands at position 128, the first one past the
  // table.
  for (int i = 0; i < 128; i++) many += ",";
  std::string fifo = (dir_ / "fifo.dsk").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string value, message;
  } cases[] = {
      {a + "," + missing,
       Format("PANIC: Cannot open disk %d file %q: open %s: no such file or directory", 1, missing, missing)},
      {"F1:" + missing,
       Format("PANIC: Cannot open disk %d file %q: open %s: no such file or directory", 65, missing, missing)},
      {many + a, Format("PANIC: Cannot open disk %d file %q: drive numbers end at 127", 128, a)},
      // Neither waits for a writer nor serves a stream as sectors.
      {fifo, Format("PANIC: Cannot open disk %d file %q: open %s: not a regular file", 0, fifo, fifo)},
      {"/dev/null", "PANIC: Cannot open disk 0 file \"/dev/null\": open /dev/null: not a regular file"},
  };
  for (const auto& c : cases) {
    // A case can fail after mounting an earlier piece, as the first one does with a, so the slots
    // are emptied each time.
    CloseAll();
    try {
      OpenDisks(c.value);
      ADD_FAILURE() << "no failure for " << c.value;
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(missing)) << "an image is never created";
}

// Bits 0 to 2 select drives 64 to 66 and the lowest one set wins, so 0x06 gives 65. Other bits
// play no part: 0x41 is still 64, and 0xF8 selects none.
TEST(DiskGeometry, LatchChoosesLowestDriveBit) {
  struct Case {
    uint8_t latch;
    int drive;
  } cases[] = {{0x01, 64}, {0x02, 65}, {0x04, 66}, {0x06, 65}, {0x07, 64},
               {0x41, 64}, {0x00, -1}, {0x40, -1}, {0xF8, -1}};
  for (const auto& c : cases) EXPECT_EQ(LatchDrive(c.latch), c.drive) << "latch " << int(c.latch);
}

// Single-sided images step 18 sectors a track, double-sided ones 36, and latch bit 0x40 adds 18.
// The last case takes the largest byte values: 255 * 36 + 255 - 1 = 9434.
TEST(DiskGeometry, FloppyLsn) {
  struct Case {
    uint8_t latch;
    uint32_t track, sector;
    bool doubleSided;
    uint32_t lsn;
  } cases[] = {
      {0x01, 0, 1, false, 0},   {0x01, 0, 18, false, 17}, {0x01, 1, 1, false, 18},
      {0x41, 2, 1, false, 54},  {0x41, 2, 1, true, 90},   {0x01, 17, 3, false, 308},
      {0x01, 34, 18, false, 629}, {0x41, 34, 18, true, 1259}, {0x01, 255, 255, true, 9434},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FloppyLsn(c.latch, c.track, c.sector, c.doubleSided), c.lsn)
        << "latch " << int(c.latch) << " track " << c.track << " sector " << c.sector;
  }
}

// The same track and sector give LSN 54 on single-sided F0 (18 + 2 * 18) and 90 on double-sided D1
// (18 + 2 * 36). LSN 300 lies just past the 300-sector image, and drives 128 and 255 lie past the
// table; such requests still get a full reply, filled with zeros.
TEST_F(DisksTest, ReadsAnswerTheSectorTheRequestNames) {
  std::string d3 = Image("d3.dsk", 0x30, 300), f0 = Image("f0.dsk", 0x40, 100);
  std::string d1 = Image("d1.dsk", 0x41, 100), d2 = Image("d2.dsk", 0x42, 100, 2);
  OpenDisks("H3:" + d3 + ",F0:" + f0 + ",D1:" + d1 + ",D2:" + d2);
  const core::Bytes zeros(256, 0);
  struct Case {
    core::Bytes request;
    core::Bytes sector;
    std::string log;  // a line the read must log
  } cases[] = {
      {{0x03, 0x00, 0x01, 0x02}, Sector(0x30, 258), "EmulateDiskRead: disk_param 03 00 01 02"},
      {{0x66, 0x80, 0x41, 2, 1}, Sector(0x40, 54), "T_DISK_READ dev=64. latch=$41  track=2. sect=1.   lsn 54."},
      {{0x66, 0x80, 0x42, 2, 1}, Sector(0x41, 90), "T_DISK_READ dev=65. latch=$42  track=2. sect=1.   lsn 90."},
      {{0x66, 0x80, 0x06, 0, 5}, Sector(0x41, 4), "T_DISK_READ dev=65. latch=$06  track=0. sect=5.   lsn 4."},
      {{0x66, 0x80, 0x44, 2, 1}, Sector(0x42, 90), "T_DISK_READ dev=66. latch=$44  track=2. sect=1.   lsn 90."},
      {{0x03, 0x00, 0x01, 0x2C}, zeros, "EmulateDiskRead: Cannot read"},
      {{0x05, 0x00, 0x00, 0x00}, zeros, "EmulateDiskRead: no image for drive 5"},
      {{0x80, 0x00, 0x00, 0x00}, zeros, "EmulateDiskRead: no image for drive 128"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, zeros, "EmulateDiskRead: no image for drive 255"},
      {{0x66, 0x80, 0x01, 3, 0}, zeros, "EmulateDiskRead: no sector 0 (dev=64. track=3.)"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    core::Bytes reply = Read(c.request);
    const size_t n = c.request.size();
    // The prefix is the command byte and the length in two six-bit parts: 4 + 256 = 260 gives 0xC0
    // + 4 and 0x80 + 4. As 256 is a multiple of 64, the low part is simply n.
    core::Bytes want{0xAD, 0xC4, static_cast<uint8_t>(0x80 + n)};
    want.insert(want.end(), c.request.begin(), c.request.end());
    want.insert(want.end(), c.sector.begin(), c.sector.end());
    EXPECT_EQ(reply, want) << c.log;
    EXPECT_TRUE(HasLine(log.Lines(), c.log)) << c.log;
  }
}

// A wrong length, a wrong leading byte or a latch without a drive bit ends in a panic before
// anything is queued. 0x40 sets just the side bit, so it names no drive.
TEST_F(DisksTest, MalformedReadsStopWithoutReply) {
  std::string f0 = Image("f0.dsk", 0x40, 10);
  OpenDisks("F0:" + f0);
  struct Case {
    core::Bytes request;
    std::string message;
  } cases[] = {
      {{0x03, 0x00, 0x01}, "PANIC: unknown EmulateDiskRead packet 03 00 01"},
      {{0x03, 0x00, 0x01, 0x02, 0x03, 0x04}, "PANIC: unknown EmulateDiskRead packet 03 00 01 02 03 04"},
      {{0x65, 0x80, 0x01, 0, 1}, "PANIC: unknown EmulateDiskRead param 0 (want 0x66): 65 80 01 00 01"},
      {{0x66, 0x81, 0x01, 0, 1}, "PANIC: unknown EmulateDiskRead param 1 (want 0x80): 66 81 01 00 01"},
      {{0x66, 0x80, 0x40, 0, 1}, "PANIC: unknown EmulateDiskRead packet hnum: 66 80 40 00 01"},
  };
  for (const auto& c : cases) {
    ToPico ch(4);
    try {
      EmulateDiskRead(c.request, ch);
      ADD_FAILURE() << "no failure for " << c.message;
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_FALSE(ch.TryRecv().has_value());
  }
}

TEST_F(DisksTest, DosHackRedirectsTheFirstEighteenFloppyReads) {
  std::string d0 = Image("d0.dsk", 0x10, 1300), f0 = Image("f0.dsk", 0x40, 20);
  OpenDisks(d0 + ",F0:" + f0);
  DOS_HACK = true;
  LogCapture log;
  // The request names drive 64, yet the sectors come from drive 0, one LSN further each time, so
  // d0 needs at least 1242 sectors.
  for (uint32_t i = 0; i < 18; i++) {
    core::Bytes reply = Read({0x66, 0x80, 0x01, 0, 2});
    ASSERT_EQ(reply.size(), 264u);
    // The data follows 3 prefix bytes and the echoed request, so it starts at 8 after a five-byte
    // request and at 7 after a four-byte one.
    EXPECT_EQ(core::Bytes(reply.begin() + 8, reply.end()), Sector(0x10, 1224 + i)) << "read " << i;
  }
  core::Bytes direct = Read({0x00, 0x00, 0x00, 0x07});
  EXPECT_EQ(core::Bytes(direct.begin() + 7, direct.end()), Sector(0x10, 7)) << "direct reads are never redirected";
  // With the count used up, the latch is obeyed again: track 0, sector 2 is LSN 1 of f0.
  core::Bytes nineteenth = Read({0x66, 0x80, 0x01, 0, 2});
  EXPECT_EQ(core::Bytes(nineteenth.begin() + 8, nineteenth.end()), Sector(0x40, 1));
  EXPECT_EQ(dos_count, 18u);
  EXPECT_TRUE(HasLine(log.Lines(), "T_DISK_READ dev=0. DOS_HACK(0.)   lsn 1224."));
  EXPECT_TRUE(HasLine(log.Lines(), "T_DISK_READ dev=0. DOS_HACK(17.)   lsn 1241."));
  EXPECT_TRUE(HasLine(log.Lines(), "T_DISK_READ dev=64. latch=$01  track=0. sect=2.   lsn 1."));
}

core::Bytes WriteRequest(core::Bytes head, uint8_t fill) {
  for (int j = 0; j < 256; j++) head.push_back(static_cast<uint8_t>(fill + j));
  return head;
}

TEST_F(DisksTest, WritesLandAtTheSectorTheRequestNames) {
  // Each offset is the header plus LSN * 256, so d2 with its 2 header bytes expects 2 + 90 * 256.
  // The bytes 0x12 0x34 show that a write does not check the first two bytes of the floppy form.
  // The last two rows write just past and well past the end, which extends the file.
  struct Case {
    core::Bytes head;    // the request before its data
    std::string image;   // the image the write must change
    uint64_t offset;     // where its data must land
    std::string log;
  } cases[] = {
      {{0x03, 0x00, 0x01, 0x02}, "d3", 66048, "C_DISK_WRITE num 3 lsn 102"},
      {{0x00, 0x00, 0x00, 2, 1}, "f0", 36 * 256, "C_DISK_WRITE num 40 lsn 24"},  // no drive bit: drive 64
      {{0x00, 0x00, 0x02, 2, 1}, "d1", 72 * 256, "C_DISK_WRITE num 41 lsn 48"},
      {{0x12, 0x34, 0x44, 2, 1}, "d2", 2 + 90 * 256, "C_DISK_WRITE num 42 lsn 5a"},
      {{0x03, 0x00, 0x01, 0x2C}, "d3", 300 * 256, "C_DISK_WRITE num 3 lsn 12c"},
      {{0x03, 0x00, 0x01, 0x40}, "d3", 320 * 256, "C_DISK_WRITE num 3 lsn 140"},
  };
  for (const auto& c : cases) {
    CloseAll();
    std::map<std::string, std::string> paths{{"d3", Image("d3.dsk", 0x30, 300)},
                                             {"f0", Image("f0.dsk", 0x40, 100)},
                                             {"d1", Image("d1.dsk", 0x41, 100)},
                                             {"d2", Image("d2.dsk", 0x42, 100, 2)}};
    OpenDisks("H3:" + paths["d3"] + ",F0:" + paths["f0"] + ",D1:" + paths["d1"] + ",D2:" + paths["d2"]);
    std::map<std::string, core::Bytes> before;
    for (const auto& [k, p] : paths) before[k] = ReadAll(p);
    core::Bytes request = WriteRequest(c.head, 0x5A);
    LogCapture log;
    ToPico ch(4);
    EmulateDiskWrite(request, ch);
    EXPECT_FALSE(ch.TryRecv().has_value()) << "writes get no reply";
    EXPECT_TRUE(HasLine(log.Lines(), c.log)) << c.log;
    // All four images are compared, so a write that also reached a wrong file is caught.
    for (const auto& [k, p] : paths) {
      core::Bytes want = before[k];
      if (k == c.image) {
        // A write past the end leaves a gap that reads as zeros: LSN 320 on a 300-sector image
        // gives 20 zero sectors before the data.
        if (want.size() < c.offset + 256) want.resize(c.offset + 256, 0);
        std::copy(request.end() - 256, request.end(), want.begin() + static_cast<long>(c.offset));
      }
      EXPECT_EQ(ReadAll(p), want) << c.log << " on " << k;
    }
  }
}

TEST_F(DisksTest, WritesWithoutPlaceAreDroppedOrStop) {
  std::string f0 = Image("f0.dsk", 0x40, 10), d3 = Image("d3.dsk", 0x30, 10);
  OpenDisks("F0:" + f0 + ",H3:" + d3);
  const core::Bytes before0 = ReadAll(f0), before3 = ReadAll(d3);
  struct Case {
    core::Bytes head;
    std::string log;
  } dropped[] = {
      {{0x05, 0x00, 0x00, 0x01}, "EmulateDiskWrite: no image for drive 5; dropped"},
      {{0xC8, 0x00, 0x00, 0x01}, "EmulateDiskWrite: no image for drive 200; dropped"},
      {{0x00, 0x00, 0x01, 1, 0}, "EmulateDiskWrite: no sector 0 (dev=64. track=1.); dropped"},
  };
  for (const auto& c : dropped) {
    LogCapture log;
    ToPico ch(4);
    EmulateDiskWrite(WriteRequest(c.head, 1), ch);
    EXPECT_TRUE(HasLine(log.Lines(), c.log)) << c.log;
  }
  EXPECT_EQ(ReadAll(f0), before0);
  EXPECT_EQ(ReadAll(d3), before3);

  // The valid lengths are 260 and 261, so 259 and 262 sit just outside. The fill byte 3 names the
  // mounted drive H3, so a request accepted by mistake could alter d3, which is compared
  // afterwards.
  for (size_t len : {0, 4, 259, 262}) {
    ToPico ch(4);
    try {
      EmulateDiskWrite(core::Bytes(len, 0x03), ch);
      ADD_FAILURE() << "no failure for length " << len;
    } catch (const PanicError& e) {
      EXPECT_EQ(e.what(), Format("PANIC: EmulateDiskWrite: bad len(disk_param) = %d", len));
    }
  }
  EXPECT_EQ(ReadAll(d3), before3);
}

}  // namespace

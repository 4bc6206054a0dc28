/*
 * Sends hand-built messages to the lab handlers and checks what they print and what they leave in
 * the session. The first byte tells the message: 0xBA starts a session, 0xBB carries trace
 * records, 0xBC a fault and 0xBD a 256-byte piece of the memory image. The session and the
 * settings are global, so tests that need a fresh session send a start first, and the CoreDump
 * fixture puts paths and listings back afterwards. Output is caught at the file descriptor by
 * FdCapture.
 */
#include "quorlbench/quorlbench.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <re2/re2.h>

#include "base/options.h"
#include "mirror/coco1_ram.h"
#include "quorlbench/core_dump.h"
#include "trace/panic_report.h"

namespace {

namespace fs = std::filesystem;

// What the handlers write to a standard stream while alive.
class FdCapture {
 public:
  // The duplicate must be taken before dup2 points fd at the temporary file, or the real stream
  // would be lost.
  explicit FdCapture(int fd) : fd_(fd), saved_(dup(fd)) {
    char name[] = "/tmp/qbcapXXXXXX";
    file_ = mkstemp(name);
    // The file lives on through its descriptor and is gone once that is closed, so no name is left
    // behind.
    unlink(name);
    dup2(file_, fd_);
  }
  ~FdCapture() { restore(); }
  std::string Text() {
    // The first call ends the capture; whatever is written later goes to the real stream.
    restore();
    std::string s;
    char buf[4096];
    // The writes went through a duplicate of this descriptor and moved the shared offset to the
    // end.
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  void restore() {
    // A negative saved_ means that the stream is already back, which lets the destructor run after
    // Text().
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_, saved_, file_;
};

// The third byte is the number of watchpoints. Each takes three bytes: a letter, then the address,
// high byte first.
core::Bytes start(uint8_t bitmask, uint8_t n, core::Bytes watches = {}) {
  core::Bytes m{0xBA, bitmask, n};
  m.insert(m.end(), watches.begin(), watches.end());
  return m;
}

// A record is twelve bytes: the cycle in eight, low byte first, the address in two, high byte
// first, then data and kind.
void appendRecord(core::Bytes& m, uint64_t cycle, uint16_t addr, uint8_t data, uint8_t kind) {
  for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(cycle >> (8 * i)));
  m.push_back(addr >> 8);
  m.push_back(addr & 0xFF);
  m.push_back(data);
  m.push_back(kind);
}

std::shared_ptr<QuorlbenchSession> session() { return gQuorlbench.load(); }

TEST(LabStart, WatchpointsAndTheEstimator) {
  HandleQuorlbenchStart(start(0, 0));
  ASSERT_TRUE(session());
  // With no trace bits and no watchpoints the estimator stays off.
  EXPECT_FALSE(session()->Speed->Enabled());
  EXPECT_EQ(quorlbenchActive.load(), 1);

  auto before = session();
  // The count says three, but the last entry lacks a byte and is to be dropped. The other two
  // share address 0x1234 and become one map entry with both letters.
  HandleQuorlbenchStart(start(0, 3, {'r', 0x12, 0x34, 'w', 0x12, 0x34, 'x', 0x56}));
  EXPECT_NE(session(), before);
  EXPECT_TRUE(session()->Speed->Enabled());
  const auto& w = session()->TraceFmt.WatchedAddrs;
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w.at(0x1234), (std::vector<uint8_t>{'r', 'w'}));

  HandleQuorlbenchStart({0xBA, 0x01});  // too short: the session stays
  // The short message asked for bit 0, so a zero mask shows that it was not taken.
  EXPECT_EQ(session()->TraceFmt.TraceBitmask, 0);
}

TEST(LabTrace, RecordsAreFormattedAndACutRecordDropped) {
  HandleQuorlbenchStart(start(QB_TRACE_X | QB_TRACE_W, 0));
  // The count stays at three although the third record is cut below, so the handler has to go by
  // the length as well.
  core::Bytes m{0xBB, 3};
  appendRecord(m, 0x0102030405060708ull, 0xC000, 0x86, 0x01);
  appendRecord(m, 5, 0x0400, 0x41, 0x04);
  appendRecord(m, 6, 0x0401, 0x42, 0x04);
  m.resize(m.size() - 1);
  FdCapture err(2);
  HandleQuorlbenchTraceCycles(m);
  // A message that ends before its count must print nothing.
  HandleQuorlbenchTraceCycles({0xBB});
  EXPECT_EQ(err.Text(), "x C000 86 #72623859790382856; \nw 0400 41 #5; \n");
}

// The full message is 31 bytes: type, reason, cycle in eight bytes low first (40 42 0F is
// 1000000), address, data, two flags, then sixteen bytes of registers. The registers are PC, S, U,
// Y, X, DP, A, B, E, F and CC. Cutting it to len shows what the report does without the tail.
core::Bytes fault(uint8_t reason, size_t len, bool regs, bool native) {
  core::Bytes m{0xBC, reason, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0, 0x20, 0x13, 0x5A, regs, native};
  core::Bytes r{0x20, 0x13, 0x7E, 0xF0, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x0A, 0x0B, 0x0E, 0x0F, 0x85};
  m.insert(m.end(), r.begin(), r.end());
  m.resize(len);
  return m;
}

TEST(LabFault, ReportByLength) {
  const std::string head = "\n*** PICO FAULT: Red Page Access ($FF04..$FFEF) at Cycle #1000000 (Addr=$2013, Data=$5A) ***\n";
  const std::string regs6809 =
      "=== CPU Registers (SWI Capture, 6809 mode) ===\n"
      "  PC: $2013   S: $7EF0   U: $0100   X: $0300   Y: $0200\n"
      "   D: $0A0B (A=$0A B=$0B)\n"
      "  DP:   $00   CC:   $85 [E....Z.C]\n";
  // The lengths sit on the borders of the layout: 12 bytes lack the data byte, which then prints
  // as $00, 13 have it, 30 are one short of the registers, and 31 are complete.
  struct Case {
    const char* what;
    core::Bytes msg;
    std::string text;
  } cases[] = {
      {"12 bytes", fault(1, 12, true, false),
       "\n*** PICO FAULT: Red Page Access ($FF04..$FFEF) at Cycle #1000000 (Addr=$2013, Data=$00) ***\n"},
      {"30 bytes", fault(1, 30, true, false), head},
      {"31 bytes, no registers", fault(1, 31, false, false), head + "(CPU register dump not available)\n"},
      {"reason 9", fault(9, 13, true, false),
       "\n*** PICO FAULT: Unknown Fault ($09) at Cycle #1000000 (Addr=$2013, Data=$5A) ***\n"},
      {"6809", fault(1, 31, true, false), head + regs6809 + std::string(45, '=') + "\n"},
      {"6309 native", fault(8, 31, true, true),
       "\n*** PICO FAULT: Trace Count Limit Reached at Cycle #1000000 (Addr=$2013, Data=$5A) ***\n"
       "=== CPU Registers (SWI Capture, 6309 native mode) ===\n"
       "  PC: $2013   S: $7EF0   U: $0100   X: $0300   Y: $0200\n"
       "   D: $0A0B (A=$0A B=$0B)   W: $0E0F (E=$0E F=$0F)\n"
       "  DP:   $00   CC:   $85 [E....Z.C]\n" +
           std::string(45, '=') + "\n"},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that FaultSeen can't be left over from the one before.
    HandleQuorlbenchStart(start(0, 0));
    FdCapture err(2);
    HandleQuorlbenchFault(c.msg);
    EXPECT_EQ(err.Text(), c.text) << c.what;
    EXPECT_TRUE(session()->FaultSeen);
  }
  FdCapture err(2);
  // Eleven bytes end inside the address, and nothing is printed.
  HandleQuorlbenchFault(fault(1, 11, false, false));
  EXPECT_EQ(err.Text(), "");
}

TEST(LabFault, AtNamesTheModuleOffsetAndListingLine) {
  HandleQuorlbenchStart(start(0, 0));
  QbScannedModule m;
  m.Name = "Hello";
  m.FullName = "hello.0034b46f09";
  m.BaseAddr = 0x2000;
  m.Size = 0x34;
  // PC 0x2013 lies 0x13 past the base and below the size of 0x34, which gives the +$0013 in the
  // report.
  session()->TraceFmt.Modules = {m};
  FdCapture err(2);
  HandleQuorlbenchFault(fault(5, 31, true, false));
  EXPECT_NE(err.Text().find("  At: $2013: hello.0034b46f09+$0013\n"), std::string::npos);

  ListingSource l;
  // Listing lines are looked up by memory address, not by offset in the module.
  l.Src[0x2013] = "entry   leax    msg,pcr";
  session()->TraceFmt.Listings = {l};
  // The Text() call above has already put stderr back, so this capture saves the real stream and
  // not the earlier file.
  FdCapture err2(2);
  HandleQuorlbenchFault(fault(5, 31, true, false));
  EXPECT_NE(err2.Text().find("  At: $2013: hello.0034b46f09+$0013  entry   leax    msg,pcr\n"), std::string::npos);

  session()->TraceFmt.Modules.clear();
  FdCapture err3(2);
  HandleQuorlbenchFault(fault(5, 31, true, false));
  EXPECT_NE(err3.Text().find("  At: $2013: entry   leax    msg,pcr\n"), std::string::npos);
}

TEST(LabFault, WithoutAStartMakesASilentSession) {
  // Removes the session earlier tests left behind; the fault handler has to make one itself.
  gQuorlbench.store(nullptr);
  FdCapture err(2);
  HandleQuorlbenchFault(fault(7, 12, false, false));
  EXPECT_NE(err.Text().find("Host Interrupt (SIGINT)"), std::string::npos);
  ASSERT_TRUE(session());
  EXPECT_FALSE(session()->Speed->Enabled());
  EXPECT_EQ(session()->FaultReason, 7);
  EXPECT_EQ(session()->TraceFmt.TraceBitmask, 0);
}

class CoreDump : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("qbcore-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // These paths are globals, so the old one is kept for TearDown.
    savedFault_ = faultImagePath;
    quorlbenchFaultDir = dir_.string();
    faultImagePath = (dir_ / "fault.img").string();
    ram_ = std::make_shared<Coco1Ram>();
    std::ifstream f(CORDEL_FIXTURES_DIR "/asm/hellomod.mod", std::ios::binary);
    std::vector<uint8_t> mod{std::istreambuf_iterator<char>(f), {}};
    image_.assign(65536, 0);
    std::copy(mod.begin(), mod.end(), image_.begin() + 0x2000);
    // The I/O page gets 256 different values, so that a mirror which folds its addresses can't
    // match the image by chance.
    for (int i = 0; i < 256; ++i) image_[0xFF00 + i] = static_cast<uint8_t>(i ^ 0xA5);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    faultImagePath = savedFault_;
    quorlbenchFaultDir = "/tmp";
    LISTINGS.clear();
  }
  // The main loop's part: the chunk into the mirror, then the handler.
  void sendChunks(int from, int to) {
    for (int n = from; n <= to; ++n) {
      core::Bytes m{0xBD, static_cast<uint8_t>(n)};
      // Two bytes of header, then the 256 bytes of page n; the handler gets them without the
      // header.
      m.insert(m.end(), image_.begin() + n * 256, image_.begin() + n * 256 + 256);
      for (int i = 0; i < 256; ++i) ram_->Poke1(static_cast<uint32_t>(n * 256 + i), m[2 + i]);
      HandleQuorlbenchCoreChunk(n, std::span<const uint8_t>(m).subspan(2), ram_);
    }
  }
  std::vector<uint8_t> read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  fs::path dir_;
  std::string savedFault_;
  std::shared_ptr<Coco1Ram> ram_;
  std::vector<uint8_t> image_;
};

TEST_F(CoreDump, TheFirstImageFindsModulesAndLoadsListings) {
  // Besides the real listing, with spaces around it, the list has a blank entry and a file that
  // doesn't exist. Neither may add a line to the output.
  LISTINGS = " " CORDEL_FIXTURES_DIR "/asm/hellomod.list , ,/nonexistent.list";
  HandleQuorlbenchStart(start(QB_TRACE_I, 0));
  FdCapture err(2);
  sendChunks(0, 254);
  // All but the last chunk are in: they are counted, and nothing is loaded yet.
  EXPECT_EQ(session()->CoreChunks, 255);
  EXPECT_FALSE(session()->InitialLoaded);
  // Chunk 255 completes the image, which starts the module scan and sets the count back to zero.
  sendChunks(255, 255);
  EXPECT_EQ(err.Text(),
            "Found primordial module \"Hello\" at $2000-$2034 (size $0034, CRC B46F09)\n"
            "Loaded listing \"" CORDEL_FIXTURES_DIR "/asm/hellomod.list\" relocated to $2000 for module \"Hello\" (14 lines)\n");
  EXPECT_TRUE(session()->InitialLoaded);
  EXPECT_EQ(session()->CoreChunks, 0);
  EXPECT_TRUE(session()->TraceFmt.Os9);
  ASSERT_EQ(session()->TraceFmt.Listings.size(), 1u);
  EXPECT_TRUE(session()->TraceFmt.Listings[0].IsOs9Module);
  // No fault was seen, so the image is not to be written to a file.
  EXPECT_TRUE(fs::is_empty(dir_));

  FdCapture again(2);
  sendChunks(255, 255);  // once per session
  EXPECT_EQ(again.Text(), "");
}

TEST_F(CoreDump, AfterAFaultTheBoardsBytesGoToBothFiles) {
  HandleQuorlbenchStart(start(0, 0));
  // The fault comes before the image and changes what the last chunk does: the image is saved, and
  // InitialLoaded stays false.
  HandleQuorlbenchFault(fault(3, 12, false, false));
  FdCapture err(2);
  sendChunks(0, 255);
  std::string text = err.Text();
  std::string stamped;
  ASSERT_TRUE(RE2::FullMatch(text, "Saved 64KB core dump to (.*/quorlbench-fault-[0-9]{8}-[0-9]{6}\\.img) and (.*)\n",
                             &stamped, (std::string*)nullptr))
      << text;
  // The text after the last " and " is the second path; the 5 skips the separator itself.
  EXPECT_EQ(text.substr(text.rfind(" and ") + 5), faultImagePath + "\n");
  EXPECT_EQ(read(stamped), image_);
  EXPECT_EQ(read(faultImagePath), image_);
  EXPECT_FALSE(session()->InitialLoaded);
  // The mirror folds its I/O page; the files hold what the board sent.
  std::vector<uint8_t> mirror(65536);
  for (uint32_t a = 0; a < 65536; ++a) mirror[a] = ram_->Peek1(a);
  EXPECT_NE(mirror, image_);
}

TEST_F(CoreDump, AFailedWriteIsReportedInsteadOfTheSavedLine) {
  // The directory is never created, so the stamped file can't be opened. The other file must still
  // be written in full.
  quorlbenchFaultDir = (dir_ / "missing").string();
  HandleQuorlbenchStart(start(0, 0));
  HandleQuorlbenchFault(fault(3, 12, false, false));
  FdCapture err(2);
  // The last chunk alone is enough to start the dump; the pages not sent are why just the file
  // size is checked.
  sendChunks(255, 255);
  std::string text = err.Text();
  EXPECT_TRUE(RE2::FullMatch(text, "Warning: failed to write .*/missing/quorlbench-fault-[0-9-]+\\.img: .+\n")) << text;
  EXPECT_EQ(read(faultImagePath).size(), 65536u);
}

TEST_F(CoreDump, ADirectoryOfListingsByModuleId) {
  fs::path lists = dir_ / "lists";
  fs::create_directories(lists);
  // A listing in a directory is found by the module id with ".list" added.
  fs::copy_file(CORDEL_FIXTURES_DIR "/asm/hellomod.list", lists / "hello.0034b46f09.list");
  // A second copy of the module, and a module whose id is not a plain name.
  std::copy(image_.begin() + 0x2000, image_.begin() + 0x2034, image_.begin() + 0x3000);
  LISTINGS = lists.string();
  HandleQuorlbenchStart(start(0, 0));
  FdCapture err(2);
  sendChunks(0, 255);
  // Both copies have the same id, yet one line for the listing is expected, at the lower address.
  EXPECT_EQ(err.Text(),
            "Found primordial module \"Hello\" at $2000-$2034 (size $0034, CRC B46F09)\n"
            "Found primordial module \"Hello\" at $3000-$3034 (size $0034, CRC B46F09)\n"
            "Loaded listing \"hello.0034b46f09.list\" from " + lists.string() +
                " for module \"Hello\" at $2000 (14 lines)\n");
  // The start had no trace bits; in the earlier test, started with QB_TRACE_I, Os9 was set.
  EXPECT_FALSE(session()->TraceFmt.Os9);
}

TEST_F(CoreDump, ListingFilesAreNotReachedThroughLinksOrOtherDirectories) {
  fs::path lists = dir_ / "lists";
  fs::create_directories(lists);
  fs::create_symlink(CORDEL_FIXTURES_DIR "/asm/hellomod.list", lists / "hello.0034b46f09");
  // A module named "../x" would name a file outside the directory.
  std::vector<uint8_t> evil(image_.begin() + 0x2000, image_.begin() + 0x2034);
  const uint8_t name[] = {'.', '.', '/', 'X' | 0x80};
  // The name lies beyond the nine bytes of the header parity, so the changed module is still
  // found. Its size and CRC bytes stay the same too.
  std::copy(std::begin(name), std::end(name), evil.begin() + 0x0D);
  std::copy(evil.begin(), evil.end(), image_.begin() + 0x3000);
  // This is the file that the id "../x.0034b46f09" would reach from lists, so a lookup that
  // followed the name would print a Loaded line.
  std::ofstream(dir_ / "x.0034b46f09.list") << "0013 8601             (     x.asm):00011                 lda     #1\n";
  LISTINGS = lists.string();
  HandleQuorlbenchStart(start(0, 0));
  FdCapture err(2);
  sendChunks(0, 255);
  EXPECT_EQ(err.Text().find("Loaded"), std::string::npos) << err.Text();
  EXPECT_TRUE(session()->TraceFmt.Listings.empty());
}

TEST(LabDone, TheLatchClosesOnce) {
  // Nothing opens the channel again, so this holds just while no earlier test in the process has
  // marked the run finished.
  EXPECT_FALSE(quorlbenchDoneChan->Closed());
  NotifyQuorlbenchDone();
  // The second call must do nothing, as the channel is already closed.
  NotifyQuorlbenchDone();
  EXPECT_TRUE(quorlbenchDoneChan->Closed());
}

TEST(LabReport, PrintedOnceThroughTheSession) {
  HandleQuorlbenchStart(start(QB_TRACE_X, 0));
  core::Bytes m{0xBB, 1};
  // An idle cycle is enough to move the estimator to cycle 1000, the count the report shows.
  appendRecord(m, 1000, 0xC000, 0x12, 0x00);
  HandleQuorlbenchTraceCycles(m);
  // Lets some time pass, so that the rate is not worked out over an interval near zero.
  usleep(2000);
  ASSERT_TRUE(QuorlbenchHasSpeedEstimator());
  FdCapture out(1);
  FdCapture err(2);
  PrintReport();
  // The full match below allows one line, so it fails if the second call prints again.
  PrintReport();
  std::string e = err.Text(), o = out.Text();
  EXPECT_TRUE(RE2::FullMatch(e, "Estimated cycles per second: [0-9]+ \\([0-9.]+ MHz\\) \\[1000 cycles in [0-9.]+s\\]\n")) << e;
  // Standard output gets the same line in brackets, without its newline, which the substr cuts
  // off.
  EXPECT_EQ(o, "\n[" + e.substr(0, e.size() - 1) + "]\n");
}

}  // namespace

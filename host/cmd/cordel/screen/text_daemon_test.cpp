/*
 * Checks how screen bytes become characters, when a tick prints and that concurrent ticks print a
 * change once. The fixture installs a fresh 64K mirror as the_ram and fills the text page with
 * blanks; the tests poke bytes into it and capture what the daemon code writes to file descriptor
 * 1.
 */
#include "screen/text_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/options.h"
#include "mirror/coco1_ram.h"

namespace {

// What fn writes to stdout.
std::string Stdout(const std::function<void()>& fn) {
  int p[2];
  // The pipe is read after fn returns, so the output has to fit in its buffer. Non-blocking, a
  // write to a full pipe fails instead of hanging the test.
  EXPECT_EQ(pipe2(p, O_NONBLOCK), 0);
  const int saved = dup(1);
  dup2(p[1], 1);
  close(p[1]);
  fn();
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

class TextDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    the_ram = ram;
    SamBits = 1;  // a graphics scan empties the shared last screen
    ScanTextUpdate();
    SamBits = 0;
    for (uint32_t i = 0; i < 512; ++i) Put(i, 0x60);
  }
  void TearDown() override {
    the_ram.store(nullptr);
    SamBits = 0;
  }
  void Put(uint32_t i, uint8_t b) { StoreByte(ram->GetTrackRam()[0x0400 + i], b); }
  std::shared_ptr<Coco1Ram> ram = std::make_shared<Coco1Ram>();
};

TEST_F(TextDaemonTest, ScanMapsScreenBytes) {
  const uint8_t bytes[] = {0x80, 0x8F, 0x01, 0x60, 0x00, 0x30, 0x41, 0xF1, 0x1F};
  for (uint32_t i = 0; i < sizeof bytes; ++i) Put(i, bytes[i]);
  const std::string text = ScanTextContents();
  ASSERT_EQ(text.size(), 512u);
  // The first underscore is the empty cell 0x80, the last one the character 0x1F (0x1F + 0x40 =
  // 0x5F); the final blank is the 0x60 from SetUp.
  EXPECT_EQ(text.substr(0, 10), "_#A @0A#_ ");
}

TEST_F(TextDaemonTest, ScanReadsFixedRangeAndIsEmptyInGraphicsModes) {
  SamBits = 0x07 << 3;  // display offset $0E00: the daemon still reads $0400
  Put(0, 0x02);
  EXPECT_EQ(ScanTextContents()[0], 'B');
  SamBits = 0x06;
  EXPECT_EQ(ScanTextContents(), "");
}

TEST_F(TextDaemonTest, PrintsEachChangeOnce) {
  const char* hello = "HELLO";
  for (uint32_t i = 0; hello[i]; ++i) Put(32 + i, static_cast<uint8_t>(hello[i]));
  std::string want = "\n" + std::string(32, '_') + "\n";
  want += std::string(32, ' ') + "\n";
  want += "HELLO" + std::string(27, ' ') + "\n";
  for (int r = 2; r < 16; ++r) want += std::string(32, ' ') + "\n";
  want += std::string(32, '-') + "\n";
  EXPECT_EQ(Stdout(TextTick), want);
  EXPECT_EQ(Stdout(TextTick), "");  // unchanged

  Put(511, 0x21);  // one byte
  const std::string again = Stdout(TextTick);
  EXPECT_EQ(again.size(), want.size());
  // Behind cell 511 come its newline and the 33 bytes of the dashed line, so cell 510 is 36 bytes
  // from the end.
  EXPECT_EQ(again.substr(again.size() - 36, 2), " !");

  // A graphics mode prints nothing; the return to text prints the same screen again.
  SamBits = 0x03;
  EXPECT_EQ(Stdout(TextTick), "");
  SamBits = 0;
  EXPECT_EQ(Stdout(TextTick), again);
}

TEST_F(TextDaemonTest, ConcurrentDaemonsPrintAChangeOnce) {
  const std::string out = Stdout([] {
    std::vector<std::thread> daemons;
    for (int i = 0; i < 8; ++i) daemons.emplace_back(TextTick);
    for (auto& t : daemons) t.join();
  });
  // One print is 34 bytes of header, 16 rows of 33 and a 33-byte footer, 595 in all; a second
  // print would double it.
  EXPECT_EQ(out.size(), 34u + 16 * 33 + 33);
}

TEST_F(TextDaemonTest, ReturnsAtOnceWithoutVdgText) {
  VDG_TEXT = false;
  // If the option were ignored, the endless loop would hang here.
  EXPECT_EQ(Stdout(TextDaemon), "");
}

}  // namespace

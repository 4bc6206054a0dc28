/*
 * Runs the one-shot connection against a socket pair that plays the board, and the device watching
 * against plain files that play device nodes. The fixture shortens the waits and points
 * serialDevDir at a directory of its own, so no real port is touched. Replies are built as the
 * board would send them, with the serial number the next call will use, and must find their way
 * through the reader task to that call. WIRE, the timings and the device directory are
 * process-wide, so the fixture saves and restores them.
 */
#include "maintenance/connect_kit.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cobs/cobs.h"
#include "core/testing/wait.h"
#include "maintenance/just_modes.h"
#include "link/message_types.h"
#include "base/options.h"
#include "link/roderov.h"
#include "base/testing/log_capture.h"
#include "link/wire_serial.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short waits for every test here; restored afterwards.
class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = connectKitTimings;
    savedWire_ = WIRE;
    savedDir_ = serialDevDir;
    connectKitTimings.retryWait = 1ms;
    connectKitTimings.settle = 1ms;
    connectKitTimings.closeLimit = 200ms;
    connectKitTimings.afterRelease = 1ms;
    connectKitTimings.replacedLimit = 300ms;
    connectKitTimings.noInfoWait = 50ms;
    connectKitTimings.pollEvery = 10ms;
    connectKitTimings.afterReplaced = 1ms;
    // The process id and the test name keep runs that go on at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("kit" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "serial/by-id");
    serialDevDir = dir_.string();
  }
  void TearDown() override {
    connectKitTimings = saved_;
    WIRE = savedWire_;
    serialDevDir = savedDir_;
    fs::remove_all(dir_);
  }
  // A regular file is enough to stand for a device node, as the kit compares only device and inode
  // numbers.
  std::string Touch(const std::string& name) {
    std::ofstream(dir_ / name) << "x";
    return (dir_ / name).string();
  }
  ConnectKitTimings saved_;
  std::string savedWire_, savedDir_;
  fs::path dir_;
};

// The board's end of a socket pair: reads raw bytes, writes frames.
struct Peer {
  int fd;
  // Returns as soon as atLeast bytes are in, and may return more, since one read takes up to 512.
  // At the deadline or at the end of the stream it returns what it has. The short poll lets the
  // deadline be checked even when nothing arrives.
  core::Bytes ReadFor(std::chrono::milliseconds d, size_t atLeast) {
    core::Bytes got;
    auto deadline = std::chrono::steady_clock::now() + core::testing::Scaled(d);
    while (got.size() < atLeast && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }
  void Write(const core::Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
};

std::pair<StreamPtr, Peer> Pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // One end serves the stream for both reading and writing. The peer's descriptor has no owner, so
  // each test closes it itself.
  return {std::make_shared<FdStream>(sv[0], sv[0]), Peer{sv[1]}};
}

core::Bytes Reply(int32_t serial, core::Bytes data) {
  RpcResponse r;
  r.Serial = serial;
  r.Data = std::move(data);
  // The type byte goes ahead of the encoded record; the reader checks it and strips it again
  // before handling the reply.
  core::Bytes msg{T_PICO_RPC};
  core::Bytes rec = EncodeRpcResponse(r);
  msg.insert(msg.end(), rec.begin(), rec.end());
  return FrameMessage(msg);
}

// A reply whose checksum no longer matches.
core::Bytes CorruptReply(int32_t serial) {
  core::Bytes f = Reply(serial, {9});
  // The last byte is the delimiter that ends the frame, so the one before it is changed: the frame
  // still arrives whole but fails its check.
  f[f.size() - 2] ^= 0x55;
  return f;
}

// Foretells the serial number of the next call, which a reply must carry to be matched with it.
// This holds only while no other call is made in between.
int32_t NextSerial() {
  std::lock_guard<std::mutex> l(rodeRovMu);
  return rodeRovSerial + 1;
}

TEST_F(Kit, GreetsThenFramesQueuedMessages) {
  auto [stream, peer] = Pair();
  JustConnection c = startJustConnection(stream, "t");
  // A lone zero byte comes before the greeting frame; as the frame delimiter it ends any partial
  // frame a receiver still holds.
  core::Bytes want{0x00};
  core::Bytes hello = FrameMessage({0xB2, 0x81, 0x00});
  want.insert(want.end(), hello.begin(), hello.end());
  EXPECT_EQ(peer.ReadFor(5s, want.size()), want);

  c.toPico->Send({0x41, 0x00, 0x07});
  // The 5 is just a lower bound for ReadFor; the comparison is with the complete frame.
  EXPECT_EQ(peer.ReadFor(5s, 5), FrameMessage({0x41, 0x00, 0x07}));
  c.disconnect();
  ::close(peer.fd);
}

TEST_F(Kit, DeliversReplyFramesAndDropsEverythingElse) {
  struct Case {
    const char* name;
    std::function<core::Bytes(int32_t)> junk;  // sent before the real reply
    bool thenReply;                            // false: the call must time out
  };
  // Corrupt replies carry the right serial number, so nothing but the checksum can keep them from
  // the call. In the row that is not COBS, the leading 5 promises four more bytes, but only one
  // comes before the zero.
  const Case cases[] = {
      {"other type", [](int32_t) { return FrameMessage({0x41, 0x01}); }, true},
      {"bad checksum", CorruptReply, true},
      {"empty frames", [](int32_t) { return core::Bytes{0, 0, 0}; }, true},
      {"not cobs", [](int32_t) { return core::Bytes{0x05, 0x01, 0x00}; }, true},
      {"bad checksum alone", CorruptReply, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [stream, peer] = Pair();
    JustConnection c = startJustConnection(stream, "t");
    // The greeting is taken off first, so that the next bytes the board thread reads belong to the
    // request.
    peer.ReadFor(5s, 5);
    int32_t serial = NextSerial();
    std::thread board([&, &peer = peer, serial] {
      // The answer waits for the request, because a reply sent before the call is under way would
      // have nobody to go to.
      peer.ReadFor(5s, 4);
      peer.Write(tc.junk(serial));
      if (tc.thenReply) peer.Write(Reply(serial, {1, 2, 3}));
    });
    auto [resp, err] = RodeRovCall(*c.toPico, "x", {}, tc.thenReply ? 2s : 300ms);
    board.join();
    if (tc.thenReply) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(resp.Data, (core::Bytes{1, 2, 3}));
    } else {
      EXPECT_TRUE(err);
      // A time-out leaves status -1 besides the error, so it cannot be taken for a board's
      // success.
      EXPECT_EQ(resp.Status, -1);
    }
    c.disconnect();
    ::close(peer.fd);
  }
}

// A stream whose Close blocks until released.
class HangingStream : public Stream {
 public:
  // Read blocks as well, so the reader task stays inside this stream until Free is called.
  core::Result<size_t> Read(uint8_t*, size_t) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return free_; });
    return core::Error::New("closed");
  }
  core::Error Write(const uint8_t*, size_t n) override { return core::Error(); }
  core::Error Close() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return free_; });
    return core::Error();
  }
  void Free() {
    std::lock_guard<std::mutex> l(mu_);
    free_ = true;
    // Both a blocked Read and a blocked Close may be waiting, so one wake-up would not do.
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool free_ = false;
};

TEST_F(Kit, HangingCloseIsWaitedForAtMostTheLimit) {
  LogCapture logs;
  auto s = std::make_shared<HangingStream>();
  JustConnection c = startJustConnection(s, "just-x");
  auto t0 = std::chrono::steady_clock::now();
  c.disconnect();
  auto took = std::chrono::steady_clock::now() - t0;
  // The fixture's closeLimit is 200 ms; the lower bound allows a little less for timing, and the
  // upper one shows that the close was abandoned and not waited out.
  EXPECT_GE(took, 180ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"just-x: closing the serial port timed out; continuing"}));
  // Released: nothing more reaches the writer.
  EXPECT_FALSE(c.toPico->Send({1}));
  c.disconnect();  // a second release does nothing
  EXPECT_EQ(logs.Lines().size(), 1u);
  // Lets the pending close and the reader finish instead of staying blocked beyond the test.
  s->Free();
}

TEST_F(Kit, WaitForDeviceReplaced) {
  // Each change is made from the poller's own look at the node, so none can fall between two looks.
  struct Case {
    const char* name;
    bool withInfo;
    std::function<void(const fs::path&, bool present, int look)> during;
    bool want;
  };
  const Case cases[] = {
      {"no earlier information", false, nullptr, true},
      {"unchanged", true, nullptr, false},
      {"replaced by a new file", true,
       [](const fs::path& p, bool, int look) {
         if (look != 1) return;
         // The new file is made while the old one still exists, so the two cannot share an inode
         // number. Removing first and creating afterwards could hand out the same number again.
         std::ofstream(p.string() + ".new") << "y";
         fs::rename(p.string() + ".new", p);
       },
       true},
      {"gone and back", true,  // the same inode again: only the gap tells
       [](const fs::path& p, bool present, int look) {
         fs::path keep = p.string() + ".keep";
         // Look 1 finds the file and moves it away, look 2 finds nothing and moves it back, and
         // look 3 sees the old inode again, which counts as replaced because of the gap.
         if (look == 1) fs::rename(p, keep);
         if (!present) fs::rename(keep, p);
       },
       true},
      {"gone for good", true,
       [](const fs::path& p, bool, int look) {
         if (look == 1) fs::remove(p);
       },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path p = Touch("ttyACM0");
    auto earlier = tc.withInfo ? fileIdentity(p) : std::nullopt;
    int looks = 0;
    connectKitTimings.looked = [&](bool present) {
      if (tc.during) tc.during(p, present, ++looks);
    };
    // A change is found within a few looks; no change means waiting out the whole limit.
    EXPECT_EQ(waitForDeviceReplaced(p, earlier, tc.want ? core::testing::Scaled(5000ms) : 300ms), tc.want);
    // The callback refers to this round's local variables, so it must not outlive them.
    connectKitTimings.looked = nullptr;
    fs::remove(p);
  }
}

TEST_F(Kit, PinWireToById) {
  std::string acm0 = Touch("ttyACM0"), acm1 = Touch("ttyACM1");
  fs::path byId = dir_ / "serial/by-id";
  fs::create_symlink(acm1, byId / "usb-B-if00");
  fs::create_symlink(acm0, byId / "usb-C-if00");
  // The link that sorts first is created last, so picking the first one created would fail.
  fs::create_symlink(acm0, byId / "usb-A-if00");
  struct Case {
    std::string wire, want;
  };
  // A wire that is already a by-id link stays as it is, even though usb-A leads to the same device
  // and sorts earlier. A path or address that does not resolve is left alone too.
  const Case cases[] = {
      {acm0, (byId / "usb-A-if00").string()},  // first in sorted order
      {acm1, (byId / "usb-B-if00").string()},
      {(byId / "usb-C-if00").string(), (byId / "usb-C-if00").string()},
      {Touch("ttyUSB0"), (dir_ / "ttyUSB0").string()},  // no link to it
      {(dir_ / "missing").string(), (dir_ / "missing").string()},
      {"tcp://127.0.0.1:1", "tcp://127.0.0.1:1"},
  };
  for (const auto& tc : cases) {
    WIRE = tc.wire;
    pinWireToById();
    EXPECT_EQ(WIRE, tc.want) << tc.wire;
  }
}

TEST_F(Kit, ReconnectPicksTheOnlyAcmDeviceForAVanishedPlainPath) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> acm;  // present after the restart
    std::string want;
  };
  std::string d = dir_.string();
  // In the first four rows the wire's path does not exist, so there is no earlier identity and the
  // short fixed wait applies. In the last row the node never changes, the watch runs to its limit,
  // and the wire is kept because its node is still there.
  const Case cases[] = {
      {"one other device", d + "/ttyACM0", {"ttyACM3"}, d + "/ttyACM3"},
      {"two devices", d + "/ttyACM0", {"ttyACM3", "ttyACM4"}, d + "/ttyACM0"},
      {"by-id path missing", d + "/serial/by-id/usb-A-if00", {"ttyACM3"}, d + "/serial/by-id/usb-A-if00"},
      {"network wire", "tcp://127.0.0.1:9", {"ttyACM3"}, "tcp://127.0.0.1:9"},
      {"still there", d + "/ttyACM3", {"ttyACM3", "ttyACM5"}, d + "/ttyACM3"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& a : tc.acm) Touch(a);
    WIRE = tc.wire;
    bool released = false;
    reconnectWireAfterReboot("t", [&] { released = true; });
    EXPECT_TRUE(released);
    EXPECT_EQ(WIRE, tc.want);
    // The next row must find only its own devices, as their number decides the outcome.
    for (const auto& a : tc.acm) fs::remove(dir_ / a);
  }
}

TEST(OneShotData, BootModeBigEndianAndArgumentBlock) {
  EXPECT_EQ(BootModeData(27), (core::Bytes{0, 0, 0, 27}));
  // Four different bytes show the order, which a small value such as 27 would not do fully: the
  // highest byte goes first.
  EXPECT_EQ(BootModeData(0xA1B2C3D4), (core::Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(BootPakArgBlock({}), core::Bytes{});
  EXPECT_EQ(BootPakArgBlock({"a", "bc"}), (core::Bytes{'a', 0, 'b', 'c', 0}));
  // Each argument ends in a zero byte, so one empty argument gives a single zero and stays
  // distinct from no arguments, which give an empty block.
  EXPECT_EQ(BootPakArgBlock({""}), (core::Bytes{0}));
}

}  // namespace

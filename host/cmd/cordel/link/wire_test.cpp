/*
 * Exercises the wires against real kernel objects (ptys, sockets, FIFOs, child processes, loopback
 * addresses) and checks the functions that split commands, build line settings and judge
 * addresses. Tables of cases drive many of the tests. Refusals are checked by passing an error to
 * LastingOpenRefusal, where an empty expected reason means the failure is one to retry in silence.
 * What happens at program exit runs in a child process through EXPECT_EXIT, after which the parent
 * reads the pty's lock state for itself. Files and sockets go to the temporary directory under
 * names that carry the process id.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include "core/testing/thread_limit.h"
#include "core/testing/wait.h"
#include "link/wire_exec.h"
#include "link/wire_serial.h"
#include "core/exit.h"
#include "core/format.h"

namespace {

using namespace std::chrono_literals;

TEST(SplitCommandArgs, QuotingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Empty quotes still make an argument. A backslash at the very end is dropped, yet it counts as
  // the start of an argument: alone on the line it gives one empty argument, not the error for an
  // empty command.
  const Case cases[] = {
      {"prog -x 'a b > c'", {"prog", "-x", "a b > c"}},
      {R"(p "a\"b" "c\\d" "e\f")", {"p", "a\"b", "c\\d", "e\\f"}},
      {R"(p a\ b)", {"p", "a b"}},
      {"p '' \"\"", {"p", "", ""}},
      {"p 'x'\"y\"z", {"p", "xyz"}},
      {"p 'a\\b'", {"p", "a\\b"}},
      {"  p \t a\r\n", {"p", "a"}},
      {"p a\\", {"p", "a"}},
      {"\\", {""}},
  };
  for (const auto& c : cases) {
    auto r = splitCommandArgs(c.line);
    ASSERT_TRUE(r.ok()) << c.line << ": " << r.error().Message();
    EXPECT_EQ(r.value(), c.want) << c.line;
  }
  struct Bad {
    std::string line, want;
  };
  // Blanks alone count as no command. The unterminated-quote error repeats the line in quoted
  // form, so a double quote within it comes out escaped and a single quote does not.
  const Bad bad[] = {
      {"", "empty exec wire command"},
      {"   ", "empty exec wire command"},
      {"p \"open", "unterminated quote in exec wire command: \"p \\\"open\""},
      {"p 'open", "unterminated quote in exec wire command: \"p 'open\""},
  };
  for (const auto& b : bad) {
    auto r = splitCommandArgs(b.line);
    ASSERT_FALSE(r.ok()) << b.line;
    EXPECT_EQ(r.error().Message(), b.want);
  }
}

TEST(MakeTermios2, TimeoutsAndFlags) {
  struct Case {
    uint32_t timeout, minRead;
    int vtime;  // -1: refused
    const char* err;
  };
  // The timeout is rounded to the nearest 100 and stored in tenths of a second, which must fit one
  // byte. 149 gives floor(1.49 + 0.5) = 1 and 150 gives 2; 25549 gives 255, while 25550 rounds up
  // to 25600, past the limit of 25500. With a minimum read of 0 the rounded timeout must not be 0,
  // so 49 is refused and 50 passes as 1.
  const Case cases[] = {
      {0, 1, 0, nullptr},    {149, 1, 1, nullptr},  {150, 1, 2, nullptr},
      {25549, 1, 255, nullptr}, {25550, 1, -1, "invalid value for InterCharacterTimeout"},
      {49, 0, -1, "invalid values for InterCharacterTimeout and MinimumReadSize"}, {50, 0, 1, nullptr},
  };
  for (const auto& c : cases) {
    OpenSerialOptions o = SerialOptionsTemplate();
    o.InterCharacterTimeout = c.timeout;
    o.MinimumReadSize = c.minRead;
    auto t = makeTermios2(o);
    if (c.vtime < 0) {
      ASSERT_FALSE(t.ok()) << c.timeout;
      EXPECT_EQ(t.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(t.ok()) << c.timeout;
    EXPECT_EQ(t.value().c_cc[5], c.vtime) << c.timeout;
    EXPECT_EQ(t.value().c_cc[6], c.minRead);
  }
  OpenSerialOptions o = SerialOptionsTemplate();
  o.BaudRate = 250000;
  auto t = makeTermios2(o);
  ASSERT_TRUE(t.ok());
  // CLOCAL, CREAD, BOTHER and eight data bits. BOTHER makes the kernel take the speed from
  // c_ispeed and c_ospeed, which is how 250000, a rate without a B constant of its own, can be
  // set.
  EXPECT_EQ(t.value().c_cflag, 0x800u | 0x80u | 0x1000u | 0x30u);
  EXPECT_EQ(t.value().c_ispeed, 250000u);
  // With no input, output or local flags the line is raw: no echo, no line editing and no newline
  // translation touches the bytes.
  EXPECT_EQ(t.value().c_iflag | t.value().c_oflag | t.value().c_lflag, 0u);
  o.StopBits = 2;
  o.ParityMode = PARITY_ODD;
  o.DataBits = 7;
  o.RTSCTSFlowControl = true;
  // Two stop bits add 0x40, odd parity needs both the enable and the odd bit (0x300), seven data
  // bits give 0x20 in place of 0x30, and RTS/CTS is the top bit.
  EXPECT_EQ(makeTermios2(o).value().c_cflag, 0x800u | 0x80u | 0x1000u | 0x40u | 0x300u | 0x20u | 0x80000000u);
  struct Bad {
    std::function<void(OpenSerialOptions&)> set;
    const char* err;
  };
  // Each setter spoils one field of an otherwise valid template, so the message can come only from
  // that field's check.
  const Bad bad[] = {
      {[](OpenSerialOptions& x) { x.StopBits = 3; }, "invalid setting for StopBits"},
      {[](OpenSerialOptions& x) { x.ParityMode = 3; }, "invalid setting for ParityMode"},
      {[](OpenSerialOptions& x) { x.DataBits = 9; }, "invalid setting for DataBits"},
  };
  for (const auto& b : bad) {
    OpenSerialOptions x = SerialOptionsTemplate();
    b.set(x);
    EXPECT_EQ(makeTermios2(x).error().Message(), b.err);
  }
}

// Holds both ends of a pty for the life of a test. Because the slave stays open here, the terminal
// and its lock state outlive the wire under test, and the lock can be queried without opening the
// path again.
struct Pty {
  int master = -1, slave = -1;
  std::string path;
  Pty() {
    char name[256];
    EXPECT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
  }
  ~Pty() {
    close(master);
    close(slave);
  }
};

// Linux's TIOCGEXCL; not in every libc header.
constexpr unsigned long kTIOCGEXCL = 0x80045440;

// The wire opens the same terminal that pty.slave refers to, so settings and the lock made through
// one descriptor are visible through the other.
TEST(OpenSerial, PtyTakesTermios2AtAnyBaudAndTheExclusiveLock) {
  Pty pty;
  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = pty.path;
  o.BaudRate = 250000;
  auto s = OpenSerial(o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Termios2 t;
  ASSERT_EQ(ioctl(pty.slave, kTCGETS2, &t), 0);
  EXPECT_EQ(t.c_ospeed, 250000u);
  EXPECT_EQ(t.c_lflag, 0u);
  int excl = 0;
  ASSERT_EQ(ioctl(pty.slave, kTIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);

  const char msg[] = "hi";
  // A core::Error converts to true when it holds an error, so ASSERT_FALSE on a write or a close
  // means success.
  ASSERT_FALSE(s.value()->Write(reinterpret_cast<const uint8_t*>(msg), 2));
  char got[2];
  ASSERT_EQ(read(pty.master, got, 2), 2);
  ASSERT_EQ(write(pty.master, "ok", 2), 2);
  uint8_t buf[8];
  auto n = s.value()->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n.value()), "ok");

  EXPECT_FALSE(s.value()->Close());
  ASSERT_EQ(ioctl(pty.slave, kTIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);  // released on close
  EXPECT_FALSE(s.value()->Close());  // a second close is quiet

  // A non-exclusive open skips TakeLock altogether, so the flag must stay 0 while s2 is open, not
  // only after it closes.
  o.NonExclusive = true;
  auto s2 = OpenSerial(o);
  ASSERT_TRUE(s2.ok());
  ASSERT_EQ(ioctl(pty.slave, kTIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
}

// The fallback in openInternal needs three things: the open failed because the device is gone, the
// name is a ttyACM one in serialDevDir, and exactly one other such device exists. The steps below
// meet all three, then break the count, then the name.
TEST(OpenSerial, FallsBackToTheOnlyOtherAcmDeviceWhenTheNamedOneIsGone) {
  auto dir = std::filesystem::temp_directory_path() / ("cordel-dev-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string saved = serialDevDir;
  serialDevDir = dir.string();
  Pty a, b;
  // The link gives the pty a name that the ttyACM* pattern matches, and open follows it. ttyACM0
  // is never created, so opening it fails with ENOENT.
  std::filesystem::create_symlink(a.path, dir / "ttyACM1");
  OpenSerialOptions o = SerialOptionsTemplate();
  o.BaudRate = 115200;
  o.NonExclusive = true;
  o.PortName = (dir / "ttyACM0").string();
  auto s = OpenSerial(o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE(s.value()->Write(reinterpret_cast<const uint8_t*>("x"), 1));
  char c;
  // The byte arriving at a's master shows which device was really opened, though the options still
  // name ttyACM0.
  EXPECT_EQ(read(a.master, &c, 1), 1);

  // With two candidates nothing tells which board was meant, so neither is taken. The error names
  // the port asked for and carries the errno of that first open.
  std::filesystem::create_symlink(b.path, dir / "ttyACM2");
  auto none = OpenSerial(o);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "open " + o.PortName + ": No such file or directory");
  EXPECT_TRUE(IsGoneError(none.error()));
  EXPECT_FALSE(IsBusyError(none.error()));

  // Back to a single candidate, so the next failure can be due only to the name.
  std::filesystem::remove(dir / "ttyACM2");
  o.PortName = (dir / "ttyUSB0").string();  // not an ACM name: no fallback
  EXPECT_FALSE(OpenSerial(o).ok());
  serialDevDir = saved;
  std::filesystem::remove_all(dir);
}

// A Unix socket bound at path, listening or not; its descriptor.
int boundSocket(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated whatever its
  // length.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
  if (listening) {
    EXPECT_EQ(listen(fd, 1), 0);
  }
  return fd;
}

// Both ways of getting ENOTDIR from a socket path, a trailing slash and a file used as a
// directory, share this hint.
const char* const kNoDirectoryHint =
    "a socket is no directory: its path ends in no slash, and every name before the socket's is a directory";

TEST(OpenSerial, NamesOnlyTheFailuresThatNoWaitMends) {
  auto dir = std::filesystem::temp_directory_path() / ("cordel-refusal-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "a-directory");
  { std::ofstream((dir / "a-file").string()) << "x"; }
  // Opening a FIFO for reading and writing does not block on Linux, so the open succeeds and the
  // refusal has to come from the terminal ioctl.
  ASSERT_EQ(mkfifo((dir / "a-fifo").c_str(), 0600), 0);
  const int socketFile = boundSocket((dir / "a-socket").string(), true);
  // Bound but never listening: the path is a socket, and a connect to it is refused, as while a
  // server is still starting.
  const int deaf = boundSocket((dir / "deaf").string(), false);
  // A device node whose driver is not there, as one a board left behind.
  const bool nodes = mknod((dir / "no-device").c_str(), S_IFCHR | 0600, makedev(240, 7)) == 0;
  struct Case {
    std::string name;
    bool nonExclusive;
    std::string reason;  // empty: none to say
    std::string hint = "";
  };
  // The same reason is reached by different routes. A regular file, /dev/null and the FIFO open
  // normally and then fail TIOCEXCL with ENOTTY; the non-exclusive case skips that call and fails
  // at kTCSETS2. The Unix socket fails in open itself with ENXIO, which OpenError turns into
  // ENOTTY after a stat, since ENXIO otherwise stands for a device that is gone. The directory is
  // refused by open with EISDIR.
  std::vector<Case> cases = {
      {(dir / "a-file").string(), false, "not a serial device"},
      {(dir / "a-file").string(), true, "not a serial device"},  // the line set-up refuses it instead
      {"/dev/null", false, "not a serial device"},
      {(dir / "a-directory").string(), false, "Is a directory"},
      {(dir / "a-fifo").string(), false, "not a serial device"},
      {(dir / "a-socket").string(), false, "not a serial device"},
      {(dir / "absent").string(), false, ""},  // a board not plugged in yet
      {"tcp://127.0.0.1:1", false, ""},        // a peer not listening yet
      {"unix://" + (dir / "absent").string(), false, ""},
      {"unix://" + (dir / "deaf").string(), false, ""},  // refuses connections for now
      // No listener ever comes to a path that is no socket.
      {"unix://" + (dir / "a-directory").string(), false, "a directory, not a socket"},
      {"unix://" + (dir / "a-file").string(), false, "a regular file, not a socket"},
      {"unix://" + (dir / "a-fifo").string(), false, "a FIFO, not a socket"},
      // A trailing slash, or a file taken for a directory, fails the same way on every try.
      {"unix://" + (dir / "a-socket").string() + "/", false, "Not a directory", kNoDirectoryHint},
      {"unix://" + (dir / "a-file").string() + "/board.sock", false, "Not a directory", kNoDirectoryHint},
  };
  // Making a device node takes a privilege the test may not have, so the case joins only where
  // mknod worked. Such a failure counts as a device that is gone, hence no reason.
  if (nodes) cases.push_back({(dir / "no-device").string(), false, ""});
  // An immutable file refuses even root, and no group mends that.
  { std::ofstream((dir / "immutable").string()) << "x"; }
  if (int fd = open((dir / "immutable").c_str(), O_RDONLY); fd >= 0) {
    int flags = 0;
    // The comma expression adds the flag to those just read, then sets them all. Either ioctl may
    // fail, for want of support in the file system or of privilege, and the case is then left out.
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)) {
      cases.push_back({(dir / "immutable").string(), false, "Operation not permitted",
                       "the system forbids it whatever the user's groups: an immutable file, or a security policy"});
    }
    close(fd);
  }
  for (const auto& c : cases) {
    OpenSerialOptions o = SerialOptionsTemplate();
    o.PortName = c.name;
    o.BaudRate = 115200;
    o.NonExclusive = c.nonExclusive;
    auto s = OpenSerial(o);
    ASSERT_FALSE(s.ok()) << c.name;
    auto refusal = LastingOpenRefusal(s.error());
    // No refusal compares as an empty reason, so one check covers both kinds of case.
    EXPECT_EQ(refusal ? refusal->reason : "", c.reason) << c.name << ": " << s.error().Message();
    if (refusal) {
      EXPECT_EQ(refusal->hint, c.hint) << c.name;
    }
  }
  close(socketFile);
  close(deaf);
  // The flag has to come off first: not even root can remove an immutable file, and remove_all
  // would fail on it. Reading and setting flags works on a read-only descriptor, the only kind
  // such a file still gives.
  if (int fd = open((dir / "immutable").c_str(), O_RDONLY); fd >= 0) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    close(fd);
  }
  std::filesystem::remove_all(dir);
}

// A name the resolver does not know may be known later, and a resolver that
// did not answer may answer next time: each said as what it is, and tried
// again. Its other failures are not the name's.
TEST(HostNameRefusal, ANameNotKnownOrUnansweredIsARefusal) {
  struct Case {
    int gaiError;
    std::string reason;
  };
  // The expected text is only the start of the reason; the resolver's own wording from
  // gai_strerror is appended below, so the test does not depend on the libc's phrasing.
  const Case cases[] = {
      {EAI_NONAME, "the host name \"board\" is not known: "},
      {EAI_FAIL, "the host name \"board\" is not known: "},
      {EAI_NODATA, "the host name \"board\" is not known: "},
      {EAI_AGAIN, "the resolver did not answer for \"board\": "},
  };
  for (const Case& c : cases) {
    // The refusal is wrapped with %w as a dial would wrap it, which shows that LastingOpenRefusal
    // finds it through the outer error.
    auto refusal = LastingOpenRefusal(core::Errorf("dial tcp x:1: %w", HostNameRefusal("board", c.gaiError)));
    ASSERT_TRUE(refusal) << c.gaiError;
    EXPECT_EQ(refusal->reason, c.reason + gai_strerror(c.gaiError));
  }
  // Running out of memory says nothing about the host name, so the error is the plain resolver
  // text and carries no refusal.
  EXPECT_FALSE(LastingOpenRefusal(HostNameRefusal("board", EAI_MEMORY)));
  EXPECT_EQ(HostNameRefusal("board", EAI_MEMORY).Message(), gai_strerror(EAI_MEMORY));
}

// A refusal is said once it has lasted, each reason once until an open.
TEST(RefusalNotice, SaysWhatLastsOnceEach) {
  const OpenRefusal denied{"Permission denied", "hint"}, notDevice{"not a serial device", ""};
  struct Attempt {
    int atMs;
    std::optional<OpenRefusal> refusal;  // none: a silent failure
    bool opened = false;                 // the attempt opened the wire
    std::string device = "/dev/ttyACM0";
  };
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<int> saidAtMs;  // the attempts that say their refusal
  };
  // Builds attempts 200 ms apart with both ends included: every200(0, 400, r) fails at 0, 200 and
  // 400.
  auto every200 = [](int fromMs, int toMs, const std::optional<OpenRefusal>& r,
                     const std::string& device = "/dev/ttyACM0") {
    std::vector<Attempt> out;
    for (int t = fromMs; t <= toMs; t += 200) out.push_back({t, r, false, device});
    return out;
  };
  auto join = [](std::vector<Attempt> a, const std::vector<Attempt>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<Attempt> alternating;
  // Multiples of 400 get denied and the times between them notDevice, so no reason holds for two
  // attempts in a row even though the failures go on for 8 seconds.
  for (int t = 0; t <= 8000; t += 200) alternating.push_back({t, t % 400 ? notDevice : denied});
  // A refusal is said at the first attempt at least 2000 ms after its unbroken run began: attempts
  // from 0 say it at 2000, but at 0, 1500 and 2500 only the last is late enough. A change of
  // reason or device, or a silent failure, starts a new run, so one beginning at 2200 is said at
  // 4200. What has been said is remembered by reason and device together until an open clears it,
  // which is why denied from 4600 to 7000 stays quiet.
  const Case cases[] = {
      {"udev's moment before the group comes", join(every200(0, 400, denied), {{600, std::nullopt, true}}), {}},
      {"a refusal that lasts", every200(0, 5000, denied), {2000}},
      {"a slow pace still waits the time", {{0, denied}, {1500, denied}, {2500, denied}, {4000, denied}}, {2500}},
      {"reasons that alternate", alternating, {}},
      {"a silent failure breaks the run", join(every200(0, 1800, denied), every200(2000, 2000, std::nullopt)), {}},
      {"a new reason after one said", join(every200(0, 2000, denied), every200(2200, 4400, notDevice)), {2000, 4200}},
      {"a reason said is not said again",
       join(join(every200(0, 2000, denied), every200(2200, 4400, notDevice)), every200(4600, 7000, denied)),
       {2000, 4200}},
      {"an open lets it be said again", join(join(every200(0, 2000, denied), {{2200, std::nullopt, true}}),
                                             every200(2400, 4400, denied)),
       {2000, 4400}},
      // The board renumbered: the device now tried is named once its refusal lasts.
      {"the same reason on the device switched to",
       join(join(every200(0, 2000, denied), every200(2200, 2200, std::nullopt)),
            every200(2400, 4800, denied, "/dev/ttyACM1")),
       {2000, 4400}},
      {"a switch before it lasted starts the wait again",
       join(every200(0, 1600, denied), every200(1800, 4000, denied, "/dev/ttyACM1")), {3800}},
      {"a device said is not said again after a switch back",
       join(join(every200(0, 2000, denied), every200(2200, 4400, denied, "/dev/ttyACM1")), every200(4600, 7000, denied)),
       {2000, 4200}},
  };
  for (const Case& c : cases) {
    RefusalNotice notice;
    // Times are passed in as offsets from t0, so the cases cover seconds of failures without
    // sleeping.
    const auto t0 = RefusalNotice::Clock::now();
    std::vector<int> said;
    for (const Attempt& a : c.attempts) {
      if (a.opened) {
        notice.Opened();
        continue;
      }
      auto say = notice.Failed(a.device, a.refusal, t0 + std::chrono::milliseconds(a.atMs));
      if (say) {
        EXPECT_EQ(say->reason, a.refusal->reason) << c.name;
        said.push_back(a.atMs);
      }
    }
    EXPECT_EQ(said, c.saidAtMs) << c.name;
  }
}

TEST(ExecWire, RoundTripAndCloseRules) {
  bool handled = false;
  auto s = openNonSerialWire("exec:cat", handled);
  ASSERT_TRUE(handled);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_FALSE(s.value()->Write(reinterpret_cast<const uint8_t*>("abc"), 3));
  std::string got;
  uint8_t buf[8];
  // A pipe may hand the three bytes over in more than one read, so they are gathered until
  // complete.
  while (got.size() < 3) {
    auto n = s.value()->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    got.append(reinterpret_cast<char*>(buf), n.value());
  }
  EXPECT_EQ(got, "abc");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(s.value()->Close());  // cat ends at end of input
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(s.value()->Close());

  // sleep never reads its input, so closing the pipe does not end it. Close first waits for the
  // child and then kills it; the bounds below check that it neither kills at once nor waits the 30
  // seconds out, and the signal becomes Close's error.
  auto stubborn = openNonSerialWire("exec:sleep 30", handled);
  ASSERT_TRUE(stubborn.ok());
  t0 = std::chrono::steady_clock::now();
  core::Error err = stubborn.value()->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(err.Message(), "signal: Killed");

  // The open succeeds because the shell itself starts; a child's bad exit status comes out only as
  // the result of Close.
  auto failing = openNonSerialWire("exec:sh -c 'exit 3'", handled);
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing.value()->Close().Message(), "exit status 3");

  // A program that cannot be found fails the open itself, and the message names the program
  // without its arguments.
  auto missing = openNonSerialWire("exec:no-such-program-here -x", handled);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
  // A lone backslash splits into one empty argument, so there is a command but no program name to
  // run.
  EXPECT_FALSE(openNonSerialWire("exec:\\", handled).ok());
}

TEST(ExecWire, CloseWakesABlockedRead) {
  bool handled;
  auto s = openNonSerialWire("exec:sleep 30", handled);
  ASSERT_TRUE(s.ok());
  std::thread reader([&] {
    uint8_t b;
    EXPECT_FALSE(s.value()->Read(&b, 1).ok());
  });
  // Gives the reader time to block. Should Close still come first, Read fails because the wire is
  // closed, so the expectation holds either way.
  std::this_thread::sleep_for(50ms);
  s.value()->Close();
  // The join returns only once Read has, and it must come before s and the lambda's captures go
  // out of scope.
  reader.join();
}

// A stream whose close waits until the test lets it go.
class HeldClose : public Stream {
 public:
  explicit HeldClose(bool held) : held_(held) {}
  core::Result<size_t> Read(uint8_t*, size_t) override { return core::Error::New("closed"); }
  core::Error Write(const uint8_t*, size_t) override { return {}; }
  // Blocks until Release unless built with held false. closed_ is set only after that, so
  // WaitClosed tells a close that finished from one merely begun.
  core::Error Close() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !held_; });
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Returns false when the close has not ended within the limit, so a lost close fails the test
  // and does not hang it.
  bool WaitClosed() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, core::testing::Scaled(5s), [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_, as the test and the closing task touch them from different
  // threads.
  bool held_, closed_ = false;
};

TEST(CloseWithin, AHangingCloseIsLeftBehindAtTheLimit) {
  for (bool held : {false, true}) {
    auto s = std::make_shared<HeldClose>(held);
    const auto t0 = std::chrono::steady_clock::now();
    // Not held, the close ends at once and the answer is true long before the 5 s limit. Held, the
    // answer is false after about 100 ms, while the close is still waiting.
    EXPECT_EQ(CloseWithin(s, held ? 100ms : 5s), !held) << held;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, core::testing::Scaled(3s)) << held;
    // The task left behind shares ownership of s, so releasing it here is enough for it to run to
    // its end.
    s->Release();
    EXPECT_TRUE(s->WaitClosed()) << held;  // the close goes on to its end
  }
}

// Without a thread for the close it is done here, and done all the same.
TEST(CloseWithinDeathTest, WithoutAThreadTheCloseIsMadeHere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  // A process of its own, without the threads of the tests before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each step exits with a code of its own, so a failure tells how far the child got: 3 for the
  // pipe, 4 for the thread limit, 5 for a close not reported as done, 6 for a read that still
  // worked. The read at the end shows that the close was really made, not just reported.
  EXPECT_EXIT(
      {
        int p[2];
        if (pipe(p) != 0) _exit(3);
        StreamPtr s = std::make_shared<FdStream>(p[0], p[1]);
        if (!core::testing::ThreadLimit::Impose()) _exit(4);
        if (!CloseWithin(s, 5s)) _exit(5);
        uint8_t b;
        if (s->Read(&b, 1).ok()) _exit(6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SocketWires, TcpAndUnixConnect) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel pick a free one, and getsockname below reads back which.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);
  bool handled;
  auto s = openNonSerialWire("tcp://127.0.0.1:" + std::to_string(port), handled);
  ASSERT_TRUE(handled);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  int peer = accept(l, nullptr, nullptr);
  ASSERT_EQ(write(peer, "z", 1), 1);
  uint8_t b;
  ASSERT_TRUE(s.value()->Read(&b, 1).ok());
  EXPECT_EQ(b, 'z');
  close(peer);
  EXPECT_FALSE(s.value()->Read(&b, 1).ok());  // peer gone: end of input
  // With the listener gone the same port now refuses connections, which gives the refused dial a
  // port known to be unused a moment ago.
  close(l);
  auto refused = openNonSerialWire("tcp://127.0.0.1:" + std::to_string(port), handled);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("Connection refused"), std::string::npos);

  auto path = std::filesystem::temp_directory_path() / ("cordel-unix-" + std::to_string(getpid()));
  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  std::strncpy(su.sun_path, path.c_str(), sizeof su.sun_path - 1);
  ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);
  ASSERT_EQ(listen(u, 1), 0);
  auto us = openNonSerialWire("unix://" + path.string(), handled);
  ASSERT_TRUE(us.ok()) << us.error().Message();
  close(u);
  std::filesystem::remove(path);

  // A device path is no transport name: handled comes back false, and that is what sends
  // OpenSerial on to openInternal. The result itself means nothing then.
  EXPECT_FALSE(openNonSerialWire("/dev/ttyACM0", handled).ok() && handled);
  EXPECT_FALSE(handled);
}

// A zone names the interface of the dial, by its name or number, on any
// IPv6 address; one that names no interface there, by name or number, is
// said as that, and tried again, since the interface may come with the board.
TEST(SocketWires, AZoneIsTheInterfaceOfTheDial) {
  int l = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  // A machine may have IPv6 switched off, in which case the bind fails and the test is skipped.
  if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(l);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_EQ(listen(l, 2), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin6_port));
  bool handled;
  // The same interface is named once by name and once by index. ::1 needs no zone, yet one is
  // accepted on it.
  for (const std::string& zone : {std::string("lo"), std::to_string(if_nametoindex("lo"))}) {
    auto s = openNonSerialWire("tcp://[::1%" + zone + "]:" + port, handled);
    ASSERT_TRUE(s.ok()) << zone << ": " << s.error().Message();
    int peer = accept(l, nullptr, nullptr);
    EXPECT_GE(peer, 0) << zone;
    close(peer);
  }
  close(l);
  // Finds the largest index in use, so that one more names nothing. The list from if_nameindex
  // ends with an entry whose index is 0.
  unsigned highest = 0;
  if (struct if_nameindex* all = if_nameindex()) {
    for (const struct if_nameindex* i = all; i->if_index != 0; ++i) highest = std::max(highest, i->if_index);
    if_freenameindex(all);
  }
  const std::string missingZones[] = {
      "nosuchif",
      std::to_string(highest + 1),  // a number no interface has
      "0",                          // the scope of none
      "4294967297",                 // 2^32 + 1: interface 1 were it cut to 32 bits
  };
  for (const std::string& zone : missingZones) {
    // The dial fails on the zone before any connection is tried, so nothing has to answer at this
    // address or port.
    const std::string wire = "[fe80::1%" + zone + "]:6809";
    const std::string reason = "the network interface \"" + zone + "\" is not there";
    auto missing = openNonSerialWire("tcp://" + wire, handled);
    ASSERT_FALSE(missing.ok()) << zone;
    EXPECT_EQ(missing.error().Message(), "dial tcp " + wire + ": " + reason);
    auto refusal = LastingOpenRefusal(missing.error());
    ASSERT_TRUE(refusal) << zone;
    EXPECT_EQ(refusal->reason, reason);
  }
}

// A full listen queue refuses the connect for now: no session comes of it,
// and the dial goes through once the board takes the one waiting.
TEST(SocketWires, AConnectThatDidNotCompleteIsAFailedDial) {
  auto path = std::filesystem::temp_directory_path() / ("cordel-full-" + std::to_string(getpid()));
  int u = boundSocket(path.string(), false);
  // On Linux a backlog of 0 still lets one connection wait on a Unix socket, so a single connect
  // is enough to fill the queue.
  ASSERT_EQ(listen(u, 0), 0);
  int waiting = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  std::strncpy(su.sun_path, path.c_str(), sizeof su.sun_path - 1);
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);  // fills the queue
  bool handled;
  auto full = openNonSerialWire("unix://" + path.string(), handled);
  ASSERT_FALSE(full.ok());
  // A non-blocking connect to a full Unix socket fails with EAGAIN at once. It is not in progress,
  // so waiting for the descriptor to become writable would not complete it, and the dial has to
  // report a failure.
  EXPECT_EQ(full.error().Message(), "dial unix " + path.string() + ": Resource temporarily unavailable");
  EXPECT_FALSE(LastingOpenRefusal(full.error()));  // the queue drains: retried in silence
  // Accepting the waiting connection empties the queue, so the next dial has room.
  int taken = accept(u, nullptr, nullptr);
  ASSERT_GE(taken, 0);
  auto dialled = openNonSerialWire("unix://" + path.string(), handled);
  EXPECT_TRUE(dialled.ok()) << dialled.error().Message();
  close(taken);
  close(waiting);
  close(u);
  std::filesystem::remove(path);
}

TEST(WireAddressProblem, AddressesNoWaitMends) {
  // The array holds 108 bytes with the terminator, so 107 is the longest path. The substr(1) case
  // below drops the leading slash and just fits.
  const std::string longPath = "/tmp/" + std::string(103, 'p');  // 108 bytes: one past what sun_path holds
  struct Case {
    std::string name;
    std::string problem;  // empty: a wire to dial or wait for
  };
  // An empty problem means the address is well formed, not that anything answers there. Ports run
  // from 1 to 65535; leading zeros and a plus sign are read as a number, while 0x50 is looked up
  // as a service name. 18446744073709551696 is 2^64 + 80 and would pass as port 80 if it wrapped.
  // The last colon separates the port, so ::1:6809 has the host ::1. In the zone cases the literal
  // is split after \xa0 and \x85, because a hex escape would otherwise swallow the 0 that follows.
  const Case cases[] = {
      {"tcp://127.0.0.1", "missing port in address"},
      {"tcp://127.0.0.1:", "missing port in address"},
      {"tcp://[::1]", "missing port in address"},
      {"tcp://127.0.0.1:99999", "invalid port \"99999\""},
      {"tcp://127.0.0.1:65536", "invalid port \"65536\""},
      {"tcp://127.0.0.1:0", "invalid port \"0\""},
      {"tcp://127.0.0.1:no-such-service-here", "unknown port \"no-such-service-here\""},
      {"tcp://127.0.0.1:65535", ""},
      {"tcp://127.0.0.1:00080", ""},
      {"tcp://127.0.0.1:+80", ""},  // a number as the resolver reads one
      {"tcp://127.0.0.1:http", ""},
      {"tcp://127.0.0.1:-1", "invalid port \"-1\""},
      {"tcp://127.0.0.1:0x50", "unknown port \"0x50\""},
      {"tcp://127.0.0.1:18446744073709551696", "invalid port \"18446744073709551696\""},
      {"tcp://[::1]:6809", ""},
      {"tcp://:6809", ""},
      {"tcp://board.example:6809", ""},  // a name may resolve later
      {"tcp://localhost:6809", ""},
      {"tcp://::1:6809", ""},  // the host is "::1"
      {"tcp://[fe80::1%1]:6809", ""},
      // A zone is judged apart from the address: its interface may come later.
      {"tcp://[fe80::1%nosuchif]:6809", ""},
      {"tcp://[fe80::1%usb0]:6809", ""},
      {"tcp://[fe80::1%lo]:6809", ""},
      {"tcp://[::1%lo]:6809", ""},
      {"tcp://[fe80::1%]:6809", "host \"fe80::1%\" has no zone after its \"%\""},
      // A name the kernel gives no interface is never there.
      {"tcp://[fe80::1%abcdefghijklmno]:6809", ""},  // 15 bytes, as long as one can be
      {"tcp://[fe80::1%abcdefghijklmnop]:6809",
       "the zone \"abcdefghijklmnop\" of host \"fe80::1%abcdefghijklmnop\" is longer than an interface name can be "
       "(15 bytes)"},
      {"tcp://[fe80::1%0000000000000001]:6809", ""},  // a number, however long, is no name
      {"tcp://[fe80::1%0]:6809", ""},                 // a number too, said at the dial
      {"tcp://[fe80::1%.]:6809", "the zone \".\" of host \"fe80::1%.\" cannot be an interface name"},
      {"tcp://[fe80::1%..]:6809", "the zone \"..\" of host \"fe80::1%..\" cannot be an interface name"},
      {"tcp://[fe80::1%...]:6809", ""},
      {"tcp://[fe80::1%usb/0]:6809",
       "the zone \"usb/0\" of host \"fe80::1%usb/0\" holds \"/\", which no interface name can"},
      {"tcp://[fe80::1%usb:0]:6809",
       "the zone \"usb:0\" of host \"fe80::1%usb:0\" holds \":\", which no interface name can"},
      {"tcp://[fe80::1%usb\xa0" "0]:6809",  // a blank to the kernel
       "the zone \"usb\\xa00\" of host \"fe80::1%usb\\xa00\" holds \"\\xa0\", which no interface name can"},
      {"tcp://[fe80::1%usb\x85" "0]:6809", ""},  // no blank to the kernel
      {"tcp://[board%usb0]:6809", ""},  // no colon: a name, as the resolver is asked
      {"tcp://fe80::1%usb0", "missing port in address (an IPv6 address and a port are written [ADDRESS]:PORT)"},
      {"tcp://::1", "missing port in address (an IPv6 address and a port are written [ADDRESS]:PORT)"},
      {"tcp://127.0.0.1:80:90", "too many colons in address"},
      {"tcp://[127.0.0.1:80]:90", "too many colons in address"},
      {"tcp://user@127.0.0.1:6809", "host \"user@127.0.0.1\" holds an \"@\": a tcp:// address names no user"},
      {"tcp:// 127.0.0.1:6809", "host \" 127.0.0.1\" holds a blank"},
      {"tcp://127.0.0.1\t:6809", "host \"127.0.0.1\\t\" holds a blank"},
      {"tcp://[::1]x:6809", "unexpected \"x\" after \"]\" in address"},
      {"tcp://[::1]:80:90", "unexpected \":80\" after \"]\" in address"},
      {"unix://", "missing socket path"},
      {"unix://" + longPath, "socket path too long (108 bytes, at most 107)"},
      {"unix://" + longPath.substr(1), ""},
      {"/dev/ttyACM0", ""},
      {"exec:tcp://x", ""},
      {"id=ilvo", ""},
  };
  for (const Case& c : cases) {
    // Judges the text alone, without dialling; no error counts as an empty problem.
    core::Error err = WireAddressProblem(c.name);
    EXPECT_EQ(err ? err.Message() : "", c.problem) << c.name;
  }
  bool handled;
  // The dial makes the same check and puts the address in front of the same wording.
  auto dial = openNonSerialWire("tcp://127.0.0.1", handled);
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().Message(), "dial tcp 127.0.0.1: missing port in address");
}

// Every way out lets go of the lock: a pty keeps it while its other end is
// open, and then no one but root could open the board.
TEST(OpenSerialDeathTest, TheExitReleasesTheExclusiveLock) {
  // Forked where it stands, so the child locks this very pty.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Made in the parent and inherited by each child, so both ends stay open after the child dies.
  // That is the condition under which a lock left behind would last.
  Pty pty;
  // The pty is reused in each round, so a lock left by one child could also make the next child's
  // open fail.
  for (int status : {0, 1, 130}) {
    // Codes 99 and 98 mean that the open failed or that the lock was not held. Neither equals an
    // expected status, so the test cannot pass without a lock having been there to release. The
    // wire is still open when core::Exit runs, so the release comes from the exit and not from a
    // close.
    EXPECT_EXIT(
        {
          OpenSerialOptions o = SerialOptionsTemplate();
          o.PortName = pty.path;
          o.BaudRate = 115200;
          auto s = OpenSerial(o);
          if (!s.ok()) _exit(99);
          int excl = 0;
          if (ioctl(pty.slave, kTIOCGEXCL, &excl) != 0 || excl != 1) _exit(98);
          core::Exit(status);
        },
        ::testing::ExitedWithCode(status), "");
    // Starts at -1 so that a 0 can come only from the ioctl.
    int excl = -1;
    ASSERT_EQ(ioctl(pty.slave, kTIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0) << status;
  }
}

// An open that completes once the exit has begun, after its release of the
// locks, takes no lock: nothing would release it.
TEST(OpenSerialDeathTest, AnOpenAfterTheExitBeganLeavesTheDeviceUnlocked) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  // The child's first open makes TakeLock register the release hook, and the test's own hook is
  // added after it. The pattern is matched against the child's stderr and must cover all of it, so
  // an open that succeeds, printing "opened", fails the test.
  EXPECT_EXIT(
      {
        OpenSerialOptions o = SerialOptionsTemplate();
        o.PortName = pty.path;
        o.BaudRate = 115200;
        if (!OpenSerial(o).ok()) _exit(99);  // opened and closed: the release is among the exit's hooks
        core::AddExitHook([o] {
          // The exit has begun, so TakeLock returns ECANCELED before its ioctl, and openInternal
          // closes the descriptor and reports that the program is ending.
          auto late = OpenSerial(o);
          core::WriteAll(2, late.ok() ? "opened\n" : late.error().Message() + "\n");
          // Open to the end on purpose: its close would release a lock it took, which nothing else would.
          static StreamPtr kept;
          if (late.ok()) kept = late.value();
        });
        core::Exit(0);
      },
      ::testing::ExitedWithCode(0), "^open " + pty.path + ": the program is ending\n$");
  // Read in the parent once the child is gone: a lock taken by the late open would still show
  // here, since this pty's ends are open.
  int excl = -1;
  ASSERT_EQ(ioctl(pty.slave, kTIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
}

}  // namespace

#include "link/wire_serial.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/exit.h"
#include "base/test_seams.h"
#include "link/wire_exec.h"

std::string serialDevDir = TestDeviceRoot();

namespace {

// A device node on a file system mounted nodev: the kernel refuses it whatever its mode.
bool OnNodevMount(const std::string& path) {
  struct stat st;
  struct statvfs vfs;
  return ::stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) &&
         ::statvfs(path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NODEV);
}

// The devices this process holds exclusively. A pty keeps the lock while its
// other end is open, after we are gone: every way out releases them.
std::mutex lockedMu;
std::set<int>& Locked() {
  static std::set<int> fds;
  return fds;
}

}  // namespace

void ReleaseExclusiveLocks() {
  std::lock_guard<std::mutex> l(lockedMu);
  for (int fd : Locked()) ioctl(fd, TIOCNXCL);
}

namespace {

// Locks fd and enters it in the set in one step under the set's lock, so the
// exit's release either comes after and sees it, or came before and this
// takes no lock: an exit that has begun may have released them already.
// The errno of a failed lock, ECANCELED once the exit began, or 0.
int TakeLock(int fd) {
  static std::once_flag hook;
  std::call_once(hook, [] { core::AddExitHook(ReleaseExclusiveLocks); });
  std::lock_guard<std::mutex> l(lockedMu);
  if (core::ExitStarted()) return ECANCELED;
  if (ioctl(fd, TIOCEXCL) != 0) return errno;
  Locked().insert(fd);
  return 0;
}

// Before the descriptor closes, so the exit never touches a number reused.
void ReleaseLock(int fd) {
  std::lock_guard<std::mutex> l(lockedMu);
  if (Locked().erase(fd)) ioctl(fd, TIOCNXCL);
}

core::Error OpenError(const std::string& path, int e) {
  core::Error cause;
  if (e == EBUSY) {
    cause = ErrBusy();
  } else if (struct stat st; e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    // A socket opens as a device with nothing behind it would.
    cause = DeviceRefusalCause(ENOTTY, "not a serial device");
  } else if (e == ENOENT || e == ENODEV || e == ENXIO) {
    cause = ErrGone();
  } else {
    cause = DeviceRefusalCause(e, core::ErrnoText(e), e == EACCES && OnNodevMount(path));
  }
  return core::Error::New("open " + path + ": " + core::ErrnoText(e), cause);
}

class SerialFile : public FdStream {
 public:
  SerialFile(int fd, bool clearExcl) : FdStream(fd, fd), clearExcl_(clearExcl) {
    beforeClose_ = [this] {
      if (clearExcl_) ReleaseLock(readFd_);
      return core::Error();
    };
  }

  // The close hook reads this object's members: close while they exist.
  ~SerialFile() override { Close(); }

 private:
  bool clearExcl_;
};

struct SerialRs485 {
  uint32_t flags = 0;
  uint32_t delay_rts_before_send = 0;
  uint32_t delay_rts_after_send = 0;
  uint32_t padding[5] = {};
};

}  // namespace

OpenSerialOptions SerialOptionsTemplate() {
  OpenSerialOptions o;
  o.DataBits = 8;
  o.StopBits = 1;
  o.ParityMode = PARITY_NONE;
  o.MinimumReadSize = 1;
  return o;
}

std::vector<std::string> ListAcmDevices() {
  std::vector<std::string> out;
  glob_t g{};
  std::string pattern = serialDevDir + "/ttyACM*";
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

bool IsAcmName(const std::string& name) {
  std::string prefix = serialDevDir + "/ttyACM";
  return name.compare(0, prefix.size(), prefix) == 0;
}

core::Result<Termios2> makeTermios2(const OpenSerialOptions& o) {
  uint32_t vtime = static_cast<uint32_t>(std::floor(o.InterCharacterTimeout / 100.0 + 0.5)) * 100;
  if (o.MinimumReadSize == 0 && vtime < 100) {
    return core::Error::New("invalid values for InterCharacterTimeout and MinimumReadSize");
  }
  if (vtime > 25500) return core::Error::New("invalid value for InterCharacterTimeout");
  Termios2 t;
  t.c_cc[5] = static_cast<uint8_t>(vtime / 100);  // VTIME
  t.c_cc[6] = static_cast<uint8_t>(o.MinimumReadSize);  // VMIN
  t.c_cflag = 0x800 | 0x80 | kBOTHER;  // CLOCAL | CREAD | BOTHER
  t.c_ispeed = t.c_ospeed = o.BaudRate;
  switch (o.StopBits) {
    case 1: break;
    case 2: t.c_cflag |= 0x40; break;
    default: return core::Error::New("invalid setting for StopBits");
  }
  switch (o.ParityMode) {
    case PARITY_NONE: break;
    case PARITY_ODD: t.c_cflag |= 0x300; break;
    case PARITY_EVEN: t.c_cflag |= 0x100; break;
    default: return core::Error::New("invalid setting for ParityMode");
  }
  switch (o.DataBits) {
    case 5: break;
    case 6: t.c_cflag |= 0x10; break;
    case 7: t.c_cflag |= 0x20; break;
    case 8: t.c_cflag |= 0x30; break;
    default: return core::Error::New("invalid setting for DataBits");
  }
  if (o.RTSCTSFlowControl) t.c_cflag |= 0x80000000u;
  return t;
}

core::Result<StreamPtr> openInternal(const OpenSerialOptions& o) {
  auto openDev = [](const std::string& p) { return ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); };
  int fd = openDev(o.PortName);
  int openErrno = errno;
  if (fd < 0 && (openErrno == ENOENT || openErrno == ENODEV || openErrno == ENXIO) &&
      IsAcmName(o.PortName)) {
    // The named board is gone; take the only other one, if there is exactly one.
    auto devs = ListAcmDevices();
    if (devs.size() == 1 && devs[0] != o.PortName) fd = openDev(devs[0]);
  }
  if (fd < 0) return OpenError(o.PortName, openErrno);
  // A failure after the lock lets go of it first: a pty would keep it past our close.
  auto fail = [fd](const std::string& what, int e) {
    ReleaseLock(fd);
    ::close(fd);
    // ENOTTY: a file, a FIFO or a device that is no terminal at all.
    return core::Error::New(what + ": " + core::ErrnoText(e),
                            DeviceRefusalCause(e, e == ENOTTY ? "not a serial device" : core::ErrnoText(e)));
  };
  if (!o.NonExclusive) {
    if (int e = TakeLock(fd); e == ECANCELED) {
      ::close(fd);
      return core::Error::New("open " + o.PortName + ": the program is ending");
    } else if (e != 0) {
      return fail("SYS_IOCTL (TIOCEXCL)", e);
    }
  }
  auto t = makeTermios2(o);
  if (!t.ok()) {
    ReleaseLock(fd);
    ::close(fd);
    return t.error();
  }
  if (ioctl(fd, kTCSETS2, &t.value()) != 0) return fail("SYS_IOCTL", errno);
  if (o.Rs485Enable) {
    SerialRs485 rs;
    rs.flags = sER_RS485_ENABLED;
    if (o.Rs485RtsHighDuringSend) rs.flags |= sER_RS485_RTS_ON_SEND;
    if (o.Rs485RtsHighAfterSend) rs.flags |= sER_RS485_RTS_AFTER_SEND;
    if (o.Rs485RxDuringTx) rs.flags |= sER_RS485_RX_DURING_TX;
    rs.delay_rts_before_send = static_cast<uint32_t>(o.Rs485DelayRtsBeforeSend);
    rs.delay_rts_after_send = static_cast<uint32_t>(o.Rs485DelayRtsAfterSend);
    if (ioctl(fd, tIOCSRS485, &rs) != 0) return fail("SYS_IOCTL (RS485)", errno);
  }
  return StreamPtr(std::make_shared<SerialFile>(fd, !o.NonExclusive));
}

core::Result<StreamPtr> OpenSerial(const OpenSerialOptions& o) {
  bool handled = false;
  auto r = openNonSerialWire(o.PortName, handled);
  if (handled) return r;
  return openInternal(o);
}

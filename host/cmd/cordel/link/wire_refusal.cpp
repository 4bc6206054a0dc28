#include "link/wire_refusal.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

// A refusal's cause; the error wrapping it carries the reason to show.
const core::Error& ErrDeviceDenied() {
  static const core::Error e = core::Error::New("no access to the device");
  return e;
}
const core::Error& ErrDeviceForbidden() {
  static const core::Error e = core::Error::New("the device may not be opened");
  return e;
}
const core::Error& ErrDeviceNodev() {
  static const core::Error e = core::Error::New("the device is on a nodev mount");
  return e;
}
const core::Error& ErrSocketDenied() {
  static const core::Error e = core::Error::New("no access to the socket");
  return e;
}
const core::Error& ErrSocketForbidden() {
  static const core::Error e = core::Error::New("the socket may not be connected to");
  return e;
}
const core::Error& ErrNotASocket() {
  static const core::Error e = core::Error::New("not a socket");
  return e;
}

// What a path that is no socket is instead.
std::string NotASocket(mode_t m) {
  const char* what = S_ISDIR(m)    ? "a directory"
                     : S_ISREG(m)  ? "a regular file"
                     : S_ISFIFO(m) ? "a FIFO"
                     : S_ISCHR(m)  ? "a character device"
                     : S_ISBLK(m)  ? "a block device"
                                   : nullptr;
  return what ? std::string(what) + ", not a socket" : "not a socket";
}
const core::Error& ErrNotADevice() {
  static const core::Error e = core::Error::New("not a usable serial device");
  return e;
}

}  // namespace

const core::Error& ErrBusy() {
  static const core::Error e = core::Error::New("device or resource busy");
  return e;
}

const core::Error& ErrGone() {
  static const core::Error e = core::Error::New("no such device");
  return e;
}

core::Error DeviceRefusalCause(int e, const std::string& reason, bool onNodevMount) {
  switch (e) {
    // Absent, busy or in passing (as while it goes away).
    case EBUSY: case ENOENT: case ENODEV: case ENXIO: case EIO: case EINTR: case EAGAIN: return core::Error();
    case EACCES: return core::Error::New(reason, onNodevMount ? ErrDeviceNodev() : ErrDeviceDenied());
    // An immutable file or a security policy: no group mends it.
    case EPERM: return core::Error::New(reason, ErrDeviceForbidden());
    default: return core::Error::New(reason, ErrNotADevice());
  }
}

core::Error SocketRefusalCause(int e, const std::string& path) {
  if (e != EACCES && e != EPERM && e != ECONNREFUSED) return core::Error();
  // Said as what it is: no listener will ever come to a directory or a file.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return core::Error::New(NotASocket(st.st_mode), ErrNotASocket());
  }
  if (e == ECONNREFUSED) return core::Error();  // a socket nobody listens on yet
  return core::Error::New(core::ErrnoText(e), e == EACCES ? ErrSocketDenied() : ErrSocketForbidden());
}

bool IsBusyError(const core::Error& err) { return err.Is(ErrBusy()); }
bool IsGoneError(const core::Error& err) { return err.Is(ErrGone()); }

std::optional<OpenRefusal> LastingOpenRefusal(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    const core::Error cause = e.Unwrap();
    if (cause == ErrDeviceDenied()) {
      return OpenRefusal{e.Message(), "the user needs read and write access to the device, usually through its group"};
    }
    if (cause == ErrDeviceForbidden()) {
      return OpenRefusal{e.Message(),
                         "the system forbids it whatever the user's groups: an immutable file, or a security policy"};
    }
    if (cause == ErrDeviceNodev()) {
      return OpenRefusal{e.Message(), "its file system is mounted nodev, where no device can be opened"};
    }
    if (cause == ErrSocketDenied()) return OpenRefusal{e.Message(), "the user needs write access to the socket"};
    if (cause == ErrSocketForbidden()) return OpenRefusal{e.Message(), "a security policy forbids it"};
    if (cause == ErrNotADevice() || cause == ErrNotASocket()) return OpenRefusal{e.Message(), ""};
  }
  return std::nullopt;
}

std::optional<OpenRefusal> RefusalNotice::Failed(const std::string& device, const std::optional<OpenRefusal>& refusal,
                                                 Clock::time_point now) {
  if (!refusal) {
    streak_.reset();
    return std::nullopt;
  }
  // Another device is another streak: the line names the one tried now.
  Seen seen{device, refusal->reason};
  if (streak_ != seen) {
    streak_ = seen;
    since_ = now;
  }
  if (now - since_ < kLasting || !said_.insert(seen).second) return std::nullopt;
  return refusal;
}

void RefusalNotice::Opened() {
  streak_.reset();
  said_.clear();
}

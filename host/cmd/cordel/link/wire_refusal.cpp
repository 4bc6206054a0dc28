#include "link/wire_refusal.h"

#include <cerrno>

namespace {

// A refusal's cause; the error wrapping it carries the reason to show.
const core::Error& ErrDeviceDenied() {
  static const core::Error e = core::Error::New("no access to the device");
  return e;
}
const core::Error& ErrSocketDenied() {
  static const core::Error e = core::Error::New("no access to the socket");
  return e;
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

core::Error DeviceRefusalCause(int e, const std::string& reason) {
  switch (e) {
    // Absent, busy or in passing (as while it goes away).
    case EBUSY: case ENOENT: case ENODEV: case ENXIO: case EIO: case EINTR: case EAGAIN: return core::Error();
    case EACCES: case EPERM: return core::Error::New(reason, ErrDeviceDenied());
    default: return core::Error::New(reason, ErrNotADevice());
  }
}

core::Error SocketRefusalCause(int e) {
  if (e != EACCES && e != EPERM) return core::Error();
  return core::Error::New(core::ErrnoText(e), ErrSocketDenied());
}

bool IsBusyError(const core::Error& err) { return err.Is(ErrBusy()); }
bool IsGoneError(const core::Error& err) { return err.Is(ErrGone()); }

std::optional<OpenRefusal> LastingOpenRefusal(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    const core::Error cause = e.Unwrap();
    if (cause == ErrDeviceDenied()) {
      return OpenRefusal{e.Message(), "the user needs read and write access to the device, usually through its group"};
    }
    if (cause == ErrSocketDenied()) return OpenRefusal{e.Message(), "the user needs write access to the socket"};
    if (cause == ErrNotADevice()) return OpenRefusal{e.Message(), ""};
  }
  return std::nullopt;
}

std::optional<OpenRefusal> RefusalNotice::Failed(const std::optional<OpenRefusal>& refusal, Clock::time_point now) {
  if (!refusal) {
    streak_.reset();
    return std::nullopt;
  }
  if (streak_ != refusal->reason) {
    streak_ = refusal->reason;
    since_ = now;
  }
  if (now - since_ < kLasting || !said_.insert(refusal->reason).second) return std::nullopt;
  return refusal;
}

void RefusalNotice::Opened() {
  streak_.reset();
  said_.clear();
}

#include "link/wire_refusal.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/format.h"

namespace {

// The kinds of refusal no wait mends. Each is the cause an opener wraps in an
// error carrying the reason to show, and has the hint said with it.
enum Refusal { kDeviceDenied, kDeviceForbidden, kDeviceNodev, kNotADevice, kSocketDenied, kSocketForbidden,
               kNotASocket, kSocketPathNoDirectory, kNameUnknown, kResolverSilent, kNoInterface, kRefusals };

struct RefusalKind {
  core::Error cause;
  const char* hint;
};

const RefusalKind& Kind(Refusal r) {
  static const RefusalKind kinds[kRefusals] = {
      {core::Error::New("no access to the device"),
       "the user needs read and write access to the device, usually through its group"},
      // No group mends these two.
      {core::Error::New("the device may not be opened"),
       "the system forbids it whatever the user's groups: an immutable file, or a security policy"},
      {core::Error::New("the device is on a nodev mount"),
       "its file system is mounted nodev, where no device can be opened"},
      {core::Error::New("not a usable serial device"), ""},
      {core::Error::New("no access to the socket"), "the user needs write access to the socket"},
      {core::Error::New("the socket may not be connected to"), "a security policy forbids it"},
      {core::Error::New("not a socket"), ""},
      {core::Error::New("a socket path through a non-directory"),
       "a socket is no directory: its path ends in no slash, and every name before the socket's is a directory"},
      // A name may resolve later (a typo mended in /etc/hosts, a name server that comes up): retried all the same.
      {core::Error::New("a host name not known"), ""},
      {core::Error::New("no answer from the resolver"), ""},
      // A link-local address's interface comes with the board (a USB network link): retried too.
      {core::Error::New("a network interface not there"), ""},
  };
  return kinds[r];
}

core::Error Refused(const std::string& reason, Refusal r) { return core::Error::New(reason, Kind(r).cause); }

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
    case EACCES: return Refused(reason, onNodevMount ? kDeviceNodev : kDeviceDenied);
    case EPERM: return Refused(reason, kDeviceForbidden);  // an immutable file or a security policy
    default: return Refused(reason, kNotADevice);
  }
}

core::Error SocketRefusalCause(int e, const std::string& path) {
  if (e != EACCES && e != EPERM && e != ECONNREFUSED && e != ENOTDIR) return core::Error();
  // Said as what it is: no listener will ever come to a directory or a file.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
    return Refused(NotASocket(st.st_mode), kNotASocket);
  }
  if (e == ENOTDIR) return Refused(core::ErrnoText(e), kSocketPathNoDirectory);
  if (e == ECONNREFUSED) return core::Error();  // a socket nobody listens on yet
  return Refused(core::ErrnoText(e), e == EACCES ? kSocketDenied : kSocketForbidden);
}

core::Error HostNameRefusal(const std::string& host, int gaiError) {
  const std::string text = gai_strerror(gaiError);
  switch (gaiError) {
    case EAI_NONAME: case EAI_NODATA: case EAI_ADDRFAMILY: case EAI_FAIL:
      return Refused(core::Format("the host name %q is not known: %s", host, text), kNameUnknown);
    // The name may well be known: the resolver gave up before it said.
    case EAI_AGAIN: return Refused(core::Format("the resolver did not answer for %q: %s", host, text), kResolverSilent);
    default: return core::Error::New(text);
  }
}

core::Error MissingInterfaceRefusal(const std::string& zone) {
  return Refused(core::Format("the network interface %q is not there", zone), kNoInterface);
}

bool IsBusyError(const core::Error& err) { return err.Is(ErrBusy()); }
std::string BusyWords(bool nonExclusive) {
  // No holder is named: the lock can outlast whoever took it, as on a pty.
  return nonExclusive ? "is locked exclusively (TIOCEXCL), which --nonexclusive cannot override"
                      : "is busy (already open; pass --nonexclusive to override)";
}

bool IsGoneError(const core::Error& err) { return err.Is(ErrGone()); }

std::optional<OpenRefusal> LastingOpenRefusal(const core::Error& err) {
  for (core::Error e = err; e; e = e.Unwrap()) {
    const core::Error cause = e.Unwrap();
    for (int r = 0; r < kRefusals; ++r) {
      const RefusalKind& kind = Kind(static_cast<Refusal>(r));
      if (cause == kind.cause) return OpenRefusal{e.Message(), kind.hint};
    }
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

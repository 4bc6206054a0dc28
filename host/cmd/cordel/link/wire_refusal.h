// Why a wire could not be opened, as the retries see it: a board not there
// yet, a busy device, or a refusal that no wait mends; and when such a
// refusal is worth a line.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/error.h"

// The causes the openers wrap, so callers can tell failures apart.
const core::Error& ErrBusy();  // another program holds the device (EBUSY)
const core::Error& ErrGone();  // the device is not there (ENOENT, ENODEV, ENXIO)

// The cause of a device that cannot be opened or set up, for errno e: a
// refusal carrying reason when waiting cannot mend it (no right to the
// device, a path that is no serial device), else none. onNodevMount: the
// node sits on a file system mounted nodev, which refuses every device.
core::Error DeviceRefusalCause(int e, const std::string& reason, bool onNodevMount = false);
// The cause of a connect to the socket at path that failed with errno e: a
// socket the user may not connect to, a path that is no socket or leads
// through a file as if it were a directory; else none.
core::Error SocketRefusalCause(int e, const std::string& path);

// The error of a host name that getaddrinfo failed to look up with
// gaiError: a refusal when the name is not known (that lasts until the name
// service answers otherwise) or the resolver did not answer in time, else
// the resolver's words alone.
core::Error HostNameRefusal(const std::string& host, int gaiError);
// The error of an IPv6 address's zone that names no interface there is: a
// refusal, said once it lasts, until the interface comes.
core::Error MissingInterfaceRefusal(const std::string& zone);

// True when err comes from a device that another program holds (EBUSY).
bool IsBusyError(const core::Error& err);
// What a busy device is, said after its name: without nonExclusive the
// option that overrides the lock; with it, that the device is locked
// exclusively, which that option cannot override.
std::string BusyWords(bool nonExclusive);
// True when err means the device is not there (ENOENT, ENODEV, ENXIO).
bool IsGoneError(const core::Error& err);

// Why a wire could not be opened, when waiting for it cannot mend that, with
// a short hint where one fits.
struct OpenRefusal {
  std::string reason;  // "Permission denied", "not a serial device", ...
  std::string hint;    // or empty
};
// Nothing for a wire absent, busy or in passing, nor for a peer that is not
// listening yet.
std::optional<OpenRefusal> LastingOpenRefusal(const core::Error& err);

// Says a refusal once it has lasted: the same device and reason on every
// attempt for kLasting (udev gives a device its group a moment after it
// appears), and each reason of each device once until an open succeeds.
class RefusalNotice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kLasting{2000};

  // One failed attempt at device, with its refusal or none for a silent
  // failure: the refusal to say now, if any.
  std::optional<OpenRefusal> Failed(const std::string& device, const std::optional<OpenRefusal>& refusal,
                                    Clock::time_point now);
  // An open succeeded: every reason may be said again.
  void Opened();

 private:
  using Seen = std::pair<std::string, std::string>;  // device, reason
  std::optional<Seen> streak_;  // what every attempt since since_ met
  Clock::time_point since_;
  std::set<Seen> said_;
};

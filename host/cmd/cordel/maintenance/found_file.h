// Programs and images found by searching a list of places. Each candidate is
// opened by the walk that checks it, so what is used is what was checked, and
// one that another user could change, or that did not exist when looked at,
// is never taken.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/error.h"
#include "core/fd.h"

// Hears of each program or image found that another user could change: it
// is passed over as if absent.
using PassedOver = std::function<void(const std::string& path, const std::string& why)>;
// The one line of mode for each: "MODE: found PATH not used (WHY)" on standard error.
PassedOver passedOverLine(const std::string& mode);

// Whether what stands at a candidate place is of use to the search.
using Usable = bool (*)(const struct stat& st);

// One candidate as the search saw it: held, refused, or as absent.
struct Found {
  core::Fd fd;          // when held: an O_PATH descriptor of exactly what was checked
  std::string refused;  // when not held: why, if something usable stands at the path
  bool held() const { return fd.get() >= 0; }
};

// path walked by core::OpenOwnedPath and judged by usable. A part missing at
// the walk, or an end that is of no use, is as absent. A refusal names its
// reason only when a usable file stands at the path, so another user's
// directory holding nothing the search wants is no news.
Found findCandidate(const std::string& path, Usable usable);

// findCandidate's descriptor when held; a refusal is told to passedOver.
core::Fd heldOrPassedOver(const std::string& path, Usable usable, const PassedOver& passedOver);

// A held candidate, found at path, opened for reading by the walk of path
// again, never through /proc: only when it is still the file found. Errors
// read "open PATH: reason" (or the walk's refusal after "open ").
core::Result<int> openForReading(const core::Fd& found, const std::string& path);

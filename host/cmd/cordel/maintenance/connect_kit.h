// The short-lived board connection of the one-shot modes: open, greet, one
// writer and one reader task, and the wait for the board's USB device to come
// back after a firmware restart. Also the modes' shared result lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/active_wire.h"
#include "core/error.h"
#include "link/rpc_record.h"
#include "link/wire_stream.h"

// The waits of the kit. Tests shorten them; the program never changes them.
struct ConnectKitTimings {
  std::chrono::milliseconds retryWait{1000};      // between open attempts
  std::chrono::milliseconds settle{300};          // after the greeting
  std::chrono::milliseconds closeLimit{5000};     // for the stream to close
  std::chrono::milliseconds afterRelease{500};    // before watching the device node
  std::chrono::milliseconds replacedLimit{8000};  // for the device node to change
  std::chrono::milliseconds noInfoWait{3000};     // when the node could not be examined
  std::chrono::milliseconds pollEvery{200};
  std::chrono::milliseconds afterReplaced{300};
  // Tests: told after each look at the device node whether it was there, so a
  // test can change the node between two looks instead of guessing when they come.
  std::function<void(bool present)> looked;
};
extern ConnectKitTimings connectKitTimings;

inline constexpr size_t kJustQueueCapacity = 64;

struct JustConnection {
  std::shared_ptr<ToPico> toPico;  // whole messages, type byte first
  // Closes the stream, waiting at most closeLimit. Later calls do nothing,
  // and nothing queued afterwards reaches the board.
  std::function<void()> disconnect;
};

// Opens WIRE, greets the board and starts the tasks; ends the program with
// status 1 when the device cannot be opened.
JustConnection justConnect(const std::string& tag);

// Greets the board on an open stream and starts the writer and reader.
JustConnection startJustConnection(StreamPtr stream, const std::string& tag);

// After a verb that restarts the firmware: releases the connection and waits
// for the device to come back. May change WIRE; does not reopen.
void reconnectWireAfterReboot(const std::string& tag, const std::function<void()>& disconnect);

// Replaces a device path in WIRE by the by-id link to the same device, if any.
void pinWireToById();

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};
std::optional<FileIdentity> fileIdentity(const std::string& path);

// Whether the device node at path was replaced (or went away and came back)
// within limit.
bool waitForDeviceReplaced(const std::string& path, std::optional<FileIdentity> earlier,
                           std::chrono::milliseconds limit);

// The reply time-out of a one-shot call: shipped, unless the environment
// variable CORDEL_TEST_REPLY_TIMEOUT_MS gives a shorter wait for tests.
std::chrono::milliseconds oneShotReplyTimeout(std::chrono::milliseconds shipped);

// Prints the tag's failure line to stderr and returns true when the call
// failed (an error, or a non-zero board status).
bool reportCallFailure(const std::string& tag, const RpcResponse& resp, const core::Error& err);


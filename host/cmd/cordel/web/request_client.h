// The client of one HTTP request as a handler that waits sees it: a request
// whose client has gone stops at its next wait instead of holding its
// connection's place for the whole of a slow answer.
#pragma once

#include <chrono>
#include <functional>

class RequestClient {
 public:
  // No connection behind it (internal calls, tests): never gone.
  RequestClient() = default;
  // The request's connected socket; its owner keeps it open while the
  // request is answered.
  explicit RequestClient(int fd) : fd_(fd) {}

  // The peer closed its side of the connection, or the connection failed.
  // A client that only shut down its sending side looks the same.
  bool Gone() const;
  // Waits d, less when the client goes first; true when it has gone.
  bool PauseUnlessGone(std::chrono::nanoseconds d) const;
  // For a wait elsewhere that polls; empty when there is no connection.
  std::function<bool()> GoneCheck() const;

 private:
  int fd_ = -1;
};

// Internal errors, assertions and the one-time shutdown.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/task.h"
#include "logging.h"

using core::PanicError;

extern std::atomic<int32_t> panicCount;

// Counts the call, restores the terminal, and raises PanicError("PANIC: " + message);
// the 11th call ends the program with status 2 instead.
[[noreturn]] void PanicMessage(const std::string& message);

template <class... A>
[[noreturn]] void Panicf(std::string_view fmt, const A&... a) {
  PanicMessage(Format(fmt, a...));
}

// Restores the terminal, logs the message as one line and ends with status 1.
[[noreturn]] void FatalMessage(const std::string& message);

template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  FatalMessage(Format(fmt, a...));
}

// The failure path shared by the assertions.
[[noreturn]] void AssertFailed(const char* name, const core::Arg& a, const core::Arg& b);

template <class T>
void AssertEQ(T a, T b) {
  if (!(a == b)) AssertFailed("AssertEQ", a, b);
}
template <class T>
void AssertLT(T a, T b) {
  if (!(a < b)) AssertFailed("AssertLT", a, b);
}
template <class T>
void AssertGT(T a, T b) {
  if (!(a > b)) AssertFailed("AssertGT", a, b);
}

// The one-time shutdown: reports r (when given), closes the wire, restores
// the terminal, dumps the RAM mirror and ends with status 13 (0 without r).
[[noreturn]] void Shutdown(std::optional<std::string> r);

// Writes the calling task's stack to stderr.
void WriteStack();

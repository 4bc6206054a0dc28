// Internal errors and assertions.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/format.h"
#include "core/task.h"
#include "base/logging.h"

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

// Writes the calling task's stack to stderr.
void WriteStack();

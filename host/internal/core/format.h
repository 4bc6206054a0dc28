// Printf-style formatting with the verbs and flags of Go's fmt package:
// %v %q %w %d %x %X %o %b %c %s %t %f %e %g %% with flags (- + # 0 space),
// width and precision (also given as *).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace core {

using Bytes = std::vector<uint8_t>;

// Text that came from a board, a guest or a peer. Through %s and %v, also as
// an error's text or inside a list, it is shown as ShowOutside shows it, so
// it cannot drive the terminal a line is printed on; %q and %x are as for
// any text.
class Outside : public std::string {
 public:
  using std::string::operator=;
  Outside() = default;
  Outside(const char* s) : std::string(s) {}
  Outside(std::string s) : std::string(std::move(s)) {}
  Outside(std::string_view s) : std::string(s) {}
};

// s with C0 control bytes, DEL, C1 controls (raw or as UTF-8) and invalid
// UTF-8 as \xNN, one per byte; valid printable text, UTF-8 included, as it
// is. A backslash stays as it is, so showing shown text changes nothing.
std::string ShowOutside(std::string_view s);

// One formatting argument.
struct Arg {
  enum class Kind { Nil, Int, Uint, Float, Bool, Str, Bytes, Err, List };
  Kind kind = Kind::Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;      // Str
  Bytes bytes;        // Bytes
  Error err;          // Err
  std::vector<Arg> list;
  const char* type = "nil";  // type name used in %!verb(type=value) forms
  bool outside = false;      // text from outside: see Outside

  Arg() = default;
  Arg(std::nullptr_t) {}
  Arg(bool v) : kind(Kind::Bool), b(v), type("bool") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind = Kind::Int;
      i = v;
      type = sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
    } else {
      kind = Kind::Uint;
      u = v;
      type = sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
    }
  }
  template <class T>
    requires std::is_enum_v<T>
  Arg(T v) : Arg(static_cast<std::underlying_type_t<T>>(v)) {}
  Arg(double v) : kind(Kind::Float), f(v), type("float64") {}
  Arg(float v) : kind(Kind::Float), f(v), type("float32") {}
  Arg(const char* v) : kind(Kind::Str), s(v ? v : ""), type("string") {}
  Arg(std::string_view v) : kind(Kind::Str), s(v), type("string") {}
  Arg(const std::string& v) : kind(Kind::Str), s(v), type("string") {}
  Arg(const Outside& v) : kind(Kind::Str), s(v), type("string"), outside(true) {}
  Arg(const Bytes& v) : kind(Kind::Bytes), bytes(v), type("[]uint8") {}
  Arg(std::span<const uint8_t> v) : kind(Kind::Bytes), bytes(v.begin(), v.end()), type("[]uint8") {}
  template <size_t N>
  Arg(const std::array<uint8_t, N>& v) : kind(Kind::Bytes), bytes(v.begin(), v.end()), type("[]uint8") {}
  Arg(const Error& e) : kind(e ? Kind::Err : Kind::Nil), err(e), type("error") {}
  template <class T>
    requires(!std::is_same_v<T, uint8_t>)
  Arg(const std::vector<T>& v) : kind(Kind::List), type("list") {
    list.reserve(v.size());
    for (const auto& x : v) list.emplace_back(x);
  }
};

// a, its text shown as outside text (see Outside).
Arg AsOutside(Arg a);

// Formats fmt with args. When wrapped is given, it receives the argument of
// the first %w verb that is an error.
std::string FormatArgs(std::string_view fmt, std::span<const Arg> args, Error* wrapped = nullptr);

template <class... A>
std::string Format(std::string_view fmt, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg()};
  return FormatArgs(fmt, std::span<const Arg>(args, sizeof...(A)));
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// An error whose text is the formatted message; %w keeps its argument as the cause.
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  const Arg args[] = {Arg(a)..., Arg()};
  Error cause;
  std::string msg = FormatArgs(fmt, std::span<const Arg>(args, sizeof...(A)), &cause);
  return Error::New(std::move(msg), cause);
}

}  // namespace core

// Error values: a message and an optional wrapped cause. A default-constructed
// Error is "no error".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace core {

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

class Error {
 public:
  Error() = default;
  static Error New(std::string message, Error cause = Error());

  explicit operator bool() const { return d_ != nullptr; }
  bool ok() const { return d_ == nullptr; }
  // The full text; empty for no error.
  const std::string& Message() const;
  // The cause given with %w, or no error.
  Error Unwrap() const;
  // True when this error or one it wraps is the very same error as target.
  bool Is(const Error& target) const;
  bool operator==(const Error& o) const { return d_ == o.d_; }

 private:
  struct Data;
  std::shared_ptr<const Data> d_;
};

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_; }
  const Error& error() const { return e_; }
  T& value() { return *v_; }
  const T& value() const { return *v_; }
  T* operator->() { return &*v_; }
  T& operator*() { return *v_; }

 private:
  std::optional<T> v_;
  Error e_;
};

}  // namespace core

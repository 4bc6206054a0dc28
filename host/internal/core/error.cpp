/*
 * Keeps each error as an immutable shared node linked to its cause, so equality means the same
 * node, not the same text.
 */
#include "core/error.h"

#include <cstring>

namespace core {

struct Error::Data {
  std::string message;
  Error cause;
};

Error Error::New(std::string message, Error cause) {
  Error e;
  e.d_ = std::make_shared<const Data>(Data{std::move(message), std::move(cause)});
  return e;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return d_ ? d_->message : empty;
}

Error Error::Unwrap() const { return d_ ? d_->cause : Error(); }

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  // The loop never compares a null target, which therefore matches only a null error.
  return !target && !*this;
}

}  // namespace core

namespace core {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace core

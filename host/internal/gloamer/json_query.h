// JSON as the network units see it: one value parsed with its numbers kept
// as written, and path queries that select one scalar as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gloamer {

// Deeper nesting is refused: a hostile body must not exhaust the stack.
constexpr int jsonMaxDepth = 512;

struct JSONValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;               // a string's content, a number as written
  std::vector<std::string> keys;  // an object's keys, parallel to items
  std::vector<JSONValue> items;   // an array's elements or an object's values
};

// Surrounding white space and a leading UTF-8 byte-order mark are skipped;
// anything after the first value is ignored. A document whose tree would
// take more than maxBytes of memory is refused; *bytes gets what the tree
// takes (its nodes, strings and the slack of its lists).
core::Result<JSONValue> ParseJSON(std::string_view data, size_t maxBytes = SIZE_MAX, size_t* bytes = nullptr);

// Walks "/"-separated parts from the top ("" for the whole value): object
// members by exact key, else by key ignoring ASCII case; array elements by
// decimal index. Empty text when nothing matches.
std::string QueryJSON(const JSONValue& v, std::string_view query);

// Strings give their content, numbers their text, booleans "true"/"false";
// null, objects and arrays give the empty text.
std::string formatJSONScalar(const JSONValue& v);

}  // namespace gloamer

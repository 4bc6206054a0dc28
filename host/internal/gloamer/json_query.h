// JSON as the network units see it: one value parsed with its numbers kept
// as written, and path queries that select one scalar as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace gloamer {

// Deeper nesting is refused: a hostile body must not exhaust the stack.
constexpr int jsonMaxDepth = 512;
// Offsets and lengths in the tree are 32 bits wide; bodies are far smaller.
constexpr size_t jsonMaxText = size_t{128} << 20;

// One value in the tree: where its text or its children are, and its kind
// with its length or count.
struct jsonNode {
  uint32_t at = 0;   // offset of a string's or number's text; first child of a list
  uint32_t tag = 0;  // kind in the top 3 bits, length or count below
};

class JSONDoc;

// A value of a parsed document; valid while the document stays where it is.
class JSONValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind() const;
  bool boolean() const;
  // A string's content or a number as written; empty for other kinds.
  std::string_view text() const;
  // Elements of an array, members of an object; 0 for other kinds.
  size_t size() const;
  // The k-th element of an array or the value of an object's k-th member.
  JSONValue item(size_t k) const;
  std::string_view key(size_t k) const;

 private:
  friend class JSONDoc;
  JSONValue(const JSONDoc* doc, jsonNode n) : doc_(doc), node_(n) {}
  const JSONDoc* doc_;
  jsonNode node_;
};

// A parsed document: its text (strings decoded in place), the strings that
// grew when decoded, and the tree as fixed-size nodes in which the children
// of an array or object (key, value, key, value ...) lie side by side.
class JSONDoc {
 public:
  JSONDoc() = default;
  JSONValue root() const { return {this, root_}; }
  // The memory the document holds.
  size_t bytes() const { return bytes_; }

 private:
  friend class JSONValue;
  friend class jsonParser;
  static constexpr unsigned blockBits = 12;
  static constexpr size_t blockNodes = size_t{1} << blockBits;
  const jsonNode& node(size_t i) const { return blocks_[i >> blockBits][i & (blockNodes - 1)]; }
  std::string_view chars(const jsonNode& n) const;

  std::unique_ptr<char[]> text_;
  size_t textLen_ = 0;
  std::vector<char> extra_;  // at offsets from textLen_ on
  std::vector<std::unique_ptr<jsonNode[]>> blocks_;
  jsonNode root_;
  size_t bytes_ = 0;
};

// Surrounding white space and a leading UTF-8 byte-order mark are skipped;
// anything after the first value is ignored. A parse that would at any
// moment take more than maxBytes of memory is refused; *bytes gets what the
// document holds afterwards, *peak the most the parse took at once.
core::Result<JSONDoc> ParseJSON(std::string_view data, size_t maxBytes = SIZE_MAX, size_t* bytes = nullptr,
                                size_t* peak = nullptr);

// Walks "/"-separated parts from the top ("" for the whole value): object
// members by exact key, else by key ignoring ASCII case; array elements by
// decimal index. Empty text when nothing matches.
std::string QueryJSON(const JSONDoc& doc, std::string_view query);

// Strings give their content, numbers their text, booleans "true"/"false";
// null, objects and arrays give the empty text.
std::string formatJSONScalar(const JSONValue& v);

}  // namespace gloamer

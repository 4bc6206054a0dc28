// A file written under a temporary name beside its target and renamed over
// it only once every write and the close succeeded: a failure never leaves a
// truncated file, and a link planted at the target is replaced, not followed.
// An exit (a signal) before the rename removes the temporary file; the rename
// itself claims the program's end for the mode (core::ClaimEnd).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "core/error.h"

class ReplacingFile {
 public:
  // Errors read like those of creating the target itself ("open SHOWN: reason"),
  // with shown, when given, as the name the user knows the target by.
  static core::Result<ReplacingFile> Create(const std::string& target, const std::string& shown = {});
  ReplacingFile(ReplacingFile&& o) noexcept;
  ReplacingFile& operator=(ReplacingFile&&) = delete;
  ~ReplacingFile();  // drops the temporary file unless committed

  core::Error Write(std::span<const uint8_t> data);
  // Flushes and closes the temporary file and renames it onto the target.
  core::Error Commit();

 private:
  ReplacingFile(std::string target, std::string shown, std::string temp, int fd);
  std::string target_, shown_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole of data as the new target, through a ReplacingFile. atCreate, when
// given, tells whether the error came from creating the file.
core::Error WriteReplacing(const std::string& target, std::span<const uint8_t> data, bool* atCreate = nullptr,
                           const std::string& shown = {});

// Half-made files: an exit removes every name on this list. make creates a
// file and gives back its name (empty for none), with the list held, so that
// no exit comes between the making and the name going on the list; once an
// exit has begun, this waits for the end instead.
std::string MakeHalfMade(const std::function<std::string()>& make);
// The file at name is whole, or gone: no exit removes it.
void DoneWithHalfMade(const std::string& name);

// Every byte of data to fd, across short writes; errors read "write SHOWN: reason".
core::Error WriteFully(int fd, const std::string& shown, std::span<const uint8_t> data);

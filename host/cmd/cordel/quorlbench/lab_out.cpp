/*
 * Writes the gathered text out in one call and empties the buffer; with a negative descriptor the
 * text stays.
 */
#include "quorlbench/lab_out.h"

#include "core/exit.h"

void LabOut::Flush() {
  if (fd_ < 0 || buf_.empty()) return;
  core::WriteAll(fd_, buf_.data(), buf_.size());
  buf_.clear();
}

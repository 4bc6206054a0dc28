#include "session/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/exit.h"
#include "core/strings.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"
#include "core/regular_file.h"
#include "maintenance/uf2_image.h"

std::string tmpDirToClean;

namespace {

// Held while a file is made in the upload directory and while the directory
// is removed, so an exit on another thread (a signal's) never leaves a file
// made meanwhile behind. Nothing that exits runs while it is held.
std::mutex stagingMu;

// The messages of one staging: open, create and copy. With quoteSource the
// file named comes first, quoted, and the reason alone after it; otherwise
// the file is named in the error, as "op file: reason".
struct StageMessages {
  const char* open;
  const char* create;
  const char* copy;
  bool quoteSource;

  std::string say(const char* fmt, const std::string& quoted, const char* op, const std::string& file,
                  const std::string& why) const {
    return quoteSource ? Format(fmt, quoted, why) : Format(fmt, Format("%s %s: %s", op, file, why));
  }
};

// Writes data to a new file at dst (0666 before the umask), unless the upload
// directory is gone. Returns the failing step's message, or empty.
std::string writeStaged(const core::Bytes& data, const std::string& src, const std::string& dst,
                        const StageMessages& m) {
  std::lock_guard<std::mutex> l(stagingMu);
  if (tmpDirToClean.empty()) return m.say(m.create, dst, "open", dst, core::ErrnoText(ENOENT));
  int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) return m.say(m.create, dst, "open", dst, core::ErrnoText(errno));
  std::string failure;
  for (size_t off = 0; off < data.size() && failure.empty();) {
    ssize_t w = write(out, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) failure = m.say(m.copy, src, "write", dst, core::ErrnoText(errno));
    else off += static_cast<size_t>(w);
  }
  if (close(out) != 0 && failure.empty()) failure = m.say(m.copy, src, "close", dst, core::ErrnoText(errno));
  return failure;
}

// Copies the file at src into a new file at dst. The source is read whole
// first, as a regular file that fits the board's flash: a FIFO or a device is
// refused unread, and nothing larger is staged. What opens but cannot be read
// whole (a directory too) fails the copy, not the open. Returns the failing
// step's message, or empty.
std::string CopyInto(const std::string& src, const std::string& dst, const StageMessages& m) {
  // Non-blocking, so a FIFO without a writer cannot hold the open.
  int in = open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return m.say(m.open, src, "open", src, core::ErrnoText(errno));
  auto data = core::ReadRegularFile(in, kBoardFlashBytes, src);
  if (!data.ok()) return m.say(m.copy, src, "read", src, data.error().Unwrap().Message());
  return writeStaged(data.value(), src, dst, m);
}

}  // namespace

// The upload pre-step: stage the files in a fresh temporary directory that
// becomes /pc, and turn the run into a just-inject run that installs them.
void UploadPreStep() {
  // Every way out removes the directory, a signal's too, from before it exists.
  core::AddExitHook(RemoveUploadDir);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/just-upload-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int made = 0;
  {
    std::lock_guard<std::mutex> l(stagingMu);
    if (mkdtemp(buf.data())) tmpDirToClean = buf.data();
    else made = errno;
  }
  if (made != 0) Fatalf("FAILED TO CREATE TEMP DIR: %v", core::ErrnoText(made));
  std::string dir(buf.data());
  if (JUST_UPLOAD.find('=') == std::string::npos) {
    std::string failure = CopyInto(JUST_UPLOAD, dir + "/update.zip",
                                   {"FAILED TO OPEN UPDATE ZIP: %v", "FAILED TO CREATE TEMP ZIP: %v",
                                    "FAILED TO COPY ZIP: %v", false});
    if (!failure.empty()) Fatalf("%s", failure);
    JUST_INJECT = "rsync-a /pc/update.zip! /";
  } else {
    std::vector<std::string> cmds;
    std::vector<std::string> pairs = core::Split(JUST_UPLOAD, ',');
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& pair = pairs[i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos) Fatalf("INVALID JUST_UPLOAD SYNTAX (expected target=source): %q", pair);
      std::string target = pair.substr(0, eq), source = pair.substr(eq + 1);
      std::string name = Format("tmp%d", i);
      std::string failure = CopyInto(source, dir + "/" + name,
                                     {"FAILED TO OPEN SOURCE FILE %q: %v", "FAILED TO CREATE TEMP FILE %q: %v",
                                      "FAILED TO COPY FILE %q: %v", true});
      if (!failure.empty()) Fatalf("%s", failure);
      cmds.push_back(Format("cp /pc/%s %s", name, TclQuote(target)));
    }
    std::string joined;
    for (size_t i = 0; i < cmds.size(); ++i) joined += (i ? " ; " : "") + cmds[i];
    JUST_INJECT = joined;
  }
  PC_DIR = dir;
}

void RemoveUploadDir() {
  std::lock_guard<std::mutex> l(stagingMu);
  if (tmpDirToClean.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tmpDirToClean, ec);
  tmpDirToClean.clear();
}

std::string TclQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '$' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

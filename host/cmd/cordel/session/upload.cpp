#include "session/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/strings.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"

std::string tmpDirToClean;

namespace {

std::string SysErr(int err) { return std::strerror(err); }

// Copies the file at src into a new file at dst (0666 before the umask).
// Returns the failing step's message, or empty.
std::string CopyInto(const std::string& src, const std::string& dst, const char* openFmt, const char* createFmt,
                     const char* copyFmt, bool quoteSource) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return quoteSource ? Format(openFmt, src, SysErr(errno)) : Format(openFmt, SysErr(errno));
  }
  int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    int e = errno;
    close(in);
    return quoteSource ? Format(createFmt, dst, SysErr(e)) : Format(createFmt, SysErr(e));
  }
  char buf[65536];
  std::string failure;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
        break;
      }
      off += w;
    }
    if (!failure.empty()) break;
  }
  close(in);
  if (close(out) != 0 && failure.empty()) {
    failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
  }
  return failure;
}

}  // namespace

// The upload pre-step: stage the files in a fresh temporary directory that
// becomes /pc, and turn the run into a just-inject run that installs them.
void UploadPreStep() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/just-upload-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Fatalf("FAILED TO CREATE TEMP DIR: %v", SysErr(errno));
  std::string dir(buf.data());
  tmpDirToClean = dir;
  // A failed staging leaves nothing behind.
  auto fail = [&dir](const std::string& msg) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Fatalf("%s", msg);
  };
  if (JUST_UPLOAD.find('=') == std::string::npos) {
    std::string failure = CopyInto(JUST_UPLOAD, dir + "/update.zip", "FAILED TO OPEN UPDATE ZIP: %v",
                                   "FAILED TO CREATE TEMP ZIP: %v", "FAILED TO COPY ZIP: %v", false);
    if (!failure.empty()) fail(failure);
    JUST_INJECT = "rsync-a /pc/update.zip! /";
  } else {
    std::vector<std::string> cmds;
    std::vector<std::string> pairs = core::Split(JUST_UPLOAD, ',');
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& pair = pairs[i];
      size_t eq = pair.find('=');
      if (eq == std::string::npos) fail(Format("INVALID JUST_UPLOAD SYNTAX (expected target=source): %q", pair));
      std::string target = pair.substr(0, eq), source = pair.substr(eq + 1);
      std::string name = Format("tmp%d", i);
      std::string failure = CopyInto(source, dir + "/" + name, "FAILED TO OPEN SOURCE FILE %q: %v",
                                     "FAILED TO CREATE TEMP FILE %q: %v", "FAILED TO COPY FILE %q: %v", true);
      if (!failure.empty()) fail(failure);
      cmds.push_back(Format("cp /pc/%s %s", name, TclQuote(target)));
    }
    std::string joined;
    for (size_t i = 0; i < cmds.size(); ++i) joined += (i ? " ; " : "") + cmds[i];
    JUST_INJECT = joined;
  }
  PC_DIR = dir;
}

void RemoveUploadDir() {
  if (tmpDirToClean.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(tmpDirToClean, ec);
}

std::string TclQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '$' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

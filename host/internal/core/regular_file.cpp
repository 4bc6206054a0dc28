/*
 * Opens and reads files by descriptor, checking the type with fstat on the open descriptor, so the
 * check and the later reads concern the same file even if the path is replaced. Sizes from fstat
 * are only a snapshot, so both read functions also cope with a file that changes while they run.
 */
#include "core/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace core {

namespace {

// Builds two layers: the inner error holds the reason and wraps kind, and the outer one adds the
// operation and the name.
Error failed(const char* op, const std::string& shown, std::string why, Error kind = {}) {
  return Errorf("%s %s: %w", op, shown, Error::New(std::move(why), std::move(kind)));
}

Error tooLarge(const std::string& shown, uint64_t limit) {
  return failed("read", shown, Format("larger than %d bytes", limit), ErrFileTooLarge());
}

Result<uint64_t> regularSize(int fd, const std::string& shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) return failed("stat", shown, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return failed("open", shown, "not a regular file", ErrNotRegularFile());
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

const Error& ErrNotRegularFile() {
  static const Error e = Error::New("not a regular file");
  return e;
}

const Error& ErrFileTooLarge() {
  static const Error e = Error::New("too large");
  return e;
}

Result<int> OpenRegularFile(int dirfd, const std::string& path, int flags, const std::string& shown,
                                  mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer before its type could
  // be checked.
  int fd = openat(dirfd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return failed("open", shown, ErrnoText(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed("open", shown, "not a regular file");
  }
  int fl = fcntl(fd, F_GETFL);
  // Starts from the flags read back, so others such as O_APPEND survive.
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<Bytes> ReadRegularFile(int fd, uint64_t limit, const std::string& shown) {
  // Closes fd on every return path below, errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto size = regularSize(fd, shown);
  if (!size.ok()) return size.error();
  if (*size > limit) return tooLarge(shown, limit);
  Bytes out;
  out.reserve(static_cast<size_t>(*size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed("read", shown, ErrnoText(errno));
    if (r == 0) return out;
    // Checked before appending: with limit 10 and 8 bytes held, a read of 3 is refused.
    if (out.size() + static_cast<uint64_t>(r) > limit) return tooLarge(shown, limit);  // it grew meanwhile
    out.insert(out.end(), buf, buf + r);
  }
}

Result<FileTail> ReadRegularFileTail(int fd, uint64_t limit, const std::string& shown) {
  auto size = regularSize(fd, shown);
  if (!size.ok()) return size.error();
  FileTail tail;
  // A size of 100 with limit 30 starts at 70; a size of 20 starts at 0.
  tail.from = *size > limit ? *size - limit : 0;
  tail.bytes.resize(static_cast<size_t>(*size - tail.from));
  size_t got = 0;
  while (got < tail.bytes.size()) {
    ssize_t r = pread(fd, tail.bytes.data() + got, tail.bytes.size() - got, static_cast<off_t>(tail.from + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed("read", shown, ErrnoText(errno));
    if (r == 0) break;  // cut short meanwhile
    got += static_cast<size_t>(r);
  }
  // Drops the unfilled end if the file shrank.
  tail.bytes.resize(got);
  return tail;
}

}  // namespace core

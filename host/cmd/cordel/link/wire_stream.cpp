/*
 * Moves bytes over a non-blocking descriptor pair so that a close can interrupt blocked calls.
 * Read and Write register through Enter and try the system call first; on EAGAIN they poll the
 * descriptor together with an eventfd. Close sets closing_, which turns new calls away, writes the
 * eventfd and gives the calls inside up to two seconds to leave before it runs the hooks and
 * closes the descriptors. CloseWithin puts such a close on a task of its own and bounds the wait.
 */
#include "link/wire_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/chan.h"
#include "core/task.h"

namespace {
void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}
const core::Error& ErrClosed() {
  static const core::Error e = core::Error::New("use of closed wire");
  return e;
}
}  // namespace

FdStream::FdStream(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  SetNonBlocking(readFd_);
  if (writeFd_ != readFd_) SetNonBlocking(writeFd_);
}

FdStream::~FdStream() {
  Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool FdStream::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  if (closing_) return false;
  ++inside_;
  return true;
}

void FdStream::Leave() {
  std::lock_guard<std::mutex> l(mu_);
  if (--inside_ == 0) idle_.notify_all();
}

core::Result<size_t> FdStream::Read(uint8_t* buf, size_t n) {
  if (!Enter()) return ErrClosed();
  struct Leaver {
    FdStream* s;
    ~Leaver() { s->Leave(); }
  } leaver{this};
  for (;;) {
    ssize_t r = ::read(readFd_, buf, n);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return core::Error::New("EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return core::Error::New("read: " + core::ErrnoText(errno));
    // An interrupted poll leaves both revents at 0, so the loop simply tries the read again.
    pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return core::Error::New("poll: " + core::ErrnoText(errno));
    if (fds[1].revents) return ErrClosed();  // woken by Close
  }
}

core::Error FdStream::Write(const uint8_t* p, size_t n) {
  if (!Enter()) return ErrClosed();
  core::Error err;
  while (n > 0) {
    ssize_t w = ::write(writeFd_, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) {
      err = core::Error::New("write: " + core::ErrnoText(errno));
      break;
    }
    pollfd fds[2] = {{writeFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      err = core::Error::New("poll: " + core::ErrnoText(errno));
      break;
    }
    // Nothing drains the eventfd, so Close's single write stays readable and wakes each waiting
    // caller.
    if (fds[1].revents) {
      err = ErrClosed();
      break;
    }
  }
  Leave();
  return err;
}

core::Error FdStream::Close() {
  std::unique_lock<std::mutex> l(mu_);
  // A second caller waits until the first has finished and gets no error, whatever the first one
  // got.
  if (closing_) {
    idle_.wait(l, [&] { return closed_; });
    return core::Error();
  }
  closing_ = true;
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
  }
  // Blocked reads and writes see the wake-up and leave; wait for them.
  idle_.wait_for(l, std::chrono::seconds(2), [&] { return inside_ == 0; });
  // The hooks and closes may block, so they run without mu_; closing_ already keeps other callers
  // out of this part.
  l.unlock();
  core::Error err;
  if (beforeClose_) err = beforeClose_();
  if (writeFd_ != readFd_ && writeFd_ >= 0) ::close(writeFd_);
  if (readFd_ >= 0 && ::close(readFd_) != 0 && !err) err = core::Error::New("close: " + core::ErrnoText(errno));
  if (afterClose_) {
    core::Error e = afterClose_();
    if (!err) err = e;
  }
  l.lock();
  closed_ = true;
  closeResult_ = err;
  idle_.notify_all();
  return err;
}

bool CloseWithin(const StreamPtr& s, std::chrono::milliseconds limit) {
  // The task shares ownership of s and done, so both outlive this call when the close runs past
  // limit.
  auto done = std::make_shared<core::Chan<int>>(1);
  if (core::Go("wire-close", [s, done] {
        (void)s->Close();
        done->Close();
      })) {
    (void)s->Close();
    return true;
  }
  done->RecvFor(limit);
  return done->Closed();
}
